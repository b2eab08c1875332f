"""The library under the fault injector: every call of libkivo made on
memory by library_calls.c, then its two file helpers on a scratch
directory, with HOME unset.

The program marks each of its steps in the injector's trace ("step NAME"
just before the call), so every traced call belongs to the step it was made
in: the trace itself says where each call came from, with no second run to
compare against. The clean run must touch files only in the steps of the
two helpers, and there only the scratch directory; it must read no
environment variable (HOME or any other), no password database, no
terminal. A run without the scratch directory touches no file at all.

Then every allocation, every draw of random bytes and every file call of
the helpers fails in turn, one run per fault point:

- the program never crashes, hangs or aborts, except in libsodium's own
  abort on a random source that fails (sodium_misuse, seen on the abort's
  stack);
- every step before the faulty one ends as in the clean run, and the faulty
  one fails with its proper status: KIVO_E_NOMEM for an allocation (or, in a
  step that fails anyway, that failure without a message, when the faulty
  allocation was the message's), KIVO_E_SYSTEM with the injected errno for
  a file call; a call that the helpers take again (an interrupted or short
  read or write) or have no need of (the look at the name before writing)
  ends as in the clean run;
- no file is left behind: the scratch directory holds no temporary file,
  and the written file holds what the last write that succeeded put there.

`make test` makes the main error at each point; `make faults`
(KIVO_FAULTS=full) adds more error kinds and the memory mappings, locks and
advice under libsodium's secure memory, which it does without when they fail.
"""
import collections
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import faults

PROGRAM = os.environ.get("KIVO_LIBRARY_CALLS") or str(
    faults.ROOT / "build" / "tests" / "faults" / "kivo_library_calls")
SEED = "20260101"

# What the program writes with kivo_file_write, by step.
WRITES = {"file write new": b"the first file\n", "file write replacing": b"what replaces it, a little longer\n"}

# The calls that look at or change a file.
FILE_CALLS = {"open", "read", "write", "close", "fstat", "stat", "lstat", "dup", "mkdir", "link", "rename",
              "fsync", "unlink", "fchmod", "fchown", "xattr", "fopen", "access", "readlink"}
MEMORY_CALLS = ("malloc", "calloc", "realloc")

# The errors made at each call of the sweep, and under `make faults` also at
# the calls of libsodium's secure memory.
MAIN_ERRORS = {
    "malloc": ["ENOMEM"], "calloc": ["ENOMEM"], "realloc": ["ENOMEM"], "getrandom": ["EIO"],
    "open": ["EACCES", "EINTR"], "read": ["EIO", "EINTR", "short"], "write": ["ENOSPC", "EINTR", "short"],
    "close": ["EIO", "EINTR"], "fstat": ["EIO"], "lstat": ["EIO"], "fsync": ["EIO"], "rename": ["EIO"],
    "unlink": ["EIO"],
}
FULL_ERRORS = {
    **MAIN_ERRORS,
    "getrandom": ["EIO", "ENOSYS", "EINTR", "short"],
    "open": ["EACCES", "EINTR", "ENOSPC", "EMFILE", "EROFS", "ENOENT"],
    "read": ["EIO", "EINTR", "EAGAIN", "short"], "write": ["ENOSPC", "EINTR", "EIO", "EDQUOT", "short"],
    "close": ["EIO", "EINTR", "ENOSPC"], "fsync": ["EIO", "EINVAL", "ENOSPC"], "rename": ["EIO", "EXDEV", "EBUSY"],
    "mmap": ["ENOMEM"], "mprotect": ["ENOMEM"], "mlock": ["ENOMEM", "EPERM"], "madvise": ["EINVAL"],
}
ERRORS = FULL_ERRORS if faults.FULL else MAIN_ERRORS
# Failures that libsodium's secure memory takes in its stride: a page it
# cannot lock, protect or advise is used all the same.
ABSORBED = {"mprotect", "mlock", "madvise"}


@dataclass
class Run:
    status: int     # exit status, or minus the signal
    lines: list     # the program's step lines, split at tabs
    stderr: bytes
    files: dict     # name in the scratch directory -> bytes
    trace: list     # (function, n, detail, step)
    scratch: str


def run(function=None, at=None, error=None, trace=False, scratch=True):
    top = Path(tempfile.mkdtemp(prefix="kivo-lib-fault-"))
    try:
        work = top / "scratch"
        work.mkdir()
        # No HOME, and nothing else the library could look at.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LD_PRELOAD": faults.INJECTOR,
               "KIVO_FAULT_WATCH": "1", "KIVO_FAULT_RANDOM": SEED}
        if function:
            env.update(KIVO_FAULT_FUNC=function, KIVO_FAULT_AT=str(at), KIVO_FAULT_ERRNO=error)
        if trace:
            env["KIVO_FAULT_TRACE"] = str(top / "trace")
        args = [PROGRAM, str(work)] if scratch else [PROGRAM]
        try:
            proc = subprocess.run(args, capture_output=True, env=env, timeout=faults.TIMEOUT, cwd=top)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"hung: {function} {at} {error}")
        calls = []
        if trace:
            step = "before the first step"
            for line in (top / "trace").read_text().splitlines():
                assert line != "truncated", "the injector's trace overflowed"
                f, n, detail = line.split("\t")
                if f == "mark":
                    step = detail[len("step "):] if detail.startswith("step ") else detail
                else:
                    calls.append((f, int(n), detail, step))
        files = {p.name: p.read_bytes() for p in work.iterdir()}
        # Reports name the scratch directory, which differs from run to run.
        out = proc.stdout.decode("utf-8", "replace").replace(str(work), "SCRATCH")
        lines = [line.split("\t") for line in out.splitlines()]
        return Run(proc.returncode, lines, proc.stderr, files, calls, str(work))
    finally:
        shutil.rmtree(top, ignore_errors=True)


@pytest.fixture(scope="module")
def clean():
    first, again = run(trace=True), run(trace=True)
    assert first.status == 0 and first.stderr == b"", (first.status, first.lines, first.stderr)
    # The scratch directory's name differs from run to run; the calls do not.
    strip = lambda r: [(f, n, d.replace(r.scratch, "SCRATCH"), s) for f, n, d, s in r.trace]  # noqa: E731
    assert strip(first) == strip(again), "two clean runs differ"
    return first


def is_file_step(step):
    return step.startswith("file ")


def test_the_clean_run_makes_every_call(clean):
    steps = [line[0] for line in clean.lines]
    assert all(len(line) == 4 for line in clean.lines), clean.lines
    for wanted in ("init", "generate alice", "generate under a passphrase", "keyring_parse", "sign embedded",
                   "verify_signed", "seckey_unlock", "decrypt static, binary", "encrypt under a passphrase",
                   "file write replacing", "file read missing", "release"):
        assert wanted in steps
    assert clean.files == {"out": WRITES["file write replacing"]}


def test_files_are_touched_only_by_the_two_helpers(clean):
    outside = [c for c in clean.trace if c[0] in FILE_CALLS and not is_file_step(c[3])]
    assert outside == []
    inside = [c for c in clean.trace if c[0] in FILE_CALLS and is_file_step(c[3])]
    assert {c[0] for c in inside} >= {"open", "read", "write", "fstat", "lstat", "fsync", "rename", "close"}
    # And there, only the scratch directory that the program named.
    assert [c for c in inside if not c[2].startswith(clean.scratch + "/")] == []


def test_no_environment_password_database_or_terminal(clean):
    assert [c for c in clean.trace if c[0] in ("getenv", "passwd")] == []
    assert [c for c in clean.trace if "/dev/tty" in c[2]] == []


def test_memory_alone_touches_no_file():
    r = run(trace=True, scratch=False)
    assert r.status == 0, (r.lines, r.stderr)
    assert not any(line[0].startswith("file ") for line in r.lines)
    assert [c for c in r.trace if c[0] in FILE_CALLS] == []


def points(clean):
    """Every (function, n, error, step) of the sweep: the allocations and
    random draws of every step, the file calls of the helpers' steps."""
    out = []
    for f, n, detail, step in clean.trace:
        if step in ("before the first step", "start", "end"):
            continue
        if f in FILE_CALLS and not is_file_step(step):
            continue
        for e in ERRORS.get(f, []):
            if e == "short" and int(detail.rsplit(" ", 1)[-1]) < 2:
                continue
            out.append((f, n, e, step))
    return out


def after_rename(clean, function, n, step):
    """Whether the call comes after the step's rename: the file is in place."""
    calls = [(f, m) for f, m, _, s in clean.trace if s == step]
    names = [f for f, _ in calls]
    return "rename" in names and calls.index((function, n)) > names.index("rename")


def clean_detail(clean, function, n):
    return next(d for f, m, d, _ in clean.trace if (f, m) == (function, n))


def thrown_size(clean):
    """The size of a thrown failure's allocation: the one size that every
    step which fails allocates."""
    failing = {line[0] for line in clean.lines if line[1] != "KIVO_OK"}
    sizes = [{d for f, _, d, s in clean.trace if f == "malloc" and s == step} for step in failing]
    common = set.intersection(*sizes)
    assert len(common) == 1, common
    return common.pop()


def judge(clean, function, n, error, step, r):
    """What is wrong with the faulty run r."""
    where = f"{function} {n} {error} in {step!r}"
    if r.status == -signal.SIGABRT and function == "getrandom":
        # The stack of the abort: abort called from within libsodium.
        frames = r.stderr.decode("utf-8", "replace").splitlines()
        caller = next((frames[i + 1] for i, f in enumerate(frames[:-1]) if "(abort+" in f), "")
        if "/libsodium.so" not in caller:
            return [f"{where}: an abort that is not libsodium's: {r.stderr[-800:]!r}"]
        return []
    if r.status not in (0, 3) or r.stderr:
        return [f"{where}: status {r.status}, {r.lines[-3:]}, {r.stderr[-800:]!r}"]
    names = [line[0] for line in clean.lines]
    k = names.index(step)
    problems = []
    if r.lines[:k] != clean.lines[:k]:
        problems.append(f"{where}: an earlier step changed: {r.lines[:k]}")
    got = r.lines[k] if len(r.lines) > k else None
    want = clean.lines[k]
    if function in MEMORY_CALLS or function == "mmap":
        nomem = r.status == 3 and got and got[1] == "KIVO_E_NOMEM" and got[3] != "<null>"
        # A step that fails anyway: the allocation of its report, or that
        # of the thrown failure itself, which the C++ runtime then takes
        # from its emergency pool.
        no_message = r.status == 0 and want[1] != "KIVO_OK" and r.lines == clean.lines[:k] + [
            want[:3] + ["<null>"]] + clean.lines[k + 1:]
        pooled = (r.status, r.lines) == (0, clean.lines) and want[1] != "KIVO_OK" \
            and clean_detail(clean, function, n) == thrown_size(clean)
        if not (nomem or no_message or pooled):
            problems.append(f"{where}: {got} where KIVO_E_NOMEM is due (clean: {want})")
    elif function in ABSORBED or function == "getrandom" or error in ("EINTR", "short") or function == "lstat" \
            or (function == "close" and (not step.startswith("file write") or after_rename(clean, function, n, step))) \
            or (function == "fsync" and error == "EINVAL" and after_rename(clean, function, n, step)):
        # Taken again, or not needed: the run ends as the clean one did.
        if (r.status, r.lines) != (0, clean.lines):
            problems.append(f"{where}: {got} where the clean run's {want} is due")
    else:
        code = getattr(errno, error)
        # An fstat that fails is "not a valid file", a report without the system's error.
        message_end = "" if function == "fstat" else ": " + os.strerror(code)
        # The run goes on after a step that fails as it does in the clean run.
        if not (r.status == (0 if want[1] == "KIVO_E_SYSTEM" else 3) and got and got[1] == "KIVO_E_SYSTEM"
                and got[2] == str(0 if function == "fstat" else code) and got[3].endswith(message_end)):
            problems.append(f"{where}: {got} where KIVO_E_SYSTEM with {error} is due")
    # The files: no temporary, and the output as the last write that succeeded left it.
    done = [line[0] for line in r.lines if len(line) == 4 and line[1] == "KIVO_OK"]
    written = [WRITES[s] for s in done if s in WRITES]
    if step in WRITES and step not in done and function in FILE_CALLS and after_rename(clean, function, n, step):
        written.append(WRITES[step])  # in place before the directory's sync failed
    want_files = {"out": written[-1]} if written else {}
    if r.files != want_files:
        problems.append(f"{where}: files {sorted(r.files)} where {sorted(want_files)} are due")
    return problems


def test_every_fault_point_fails_its_call_properly(clean):
    sweep = points(clean)
    assert len({p[0] for p in sweep}) >= 8 and any(p[0] == "getrandom" for p in sweep)
    started = time.monotonic()
    results = faults.in_parallel([(lambda p: judge(clean, *p, run(*p[:3])), (p,)) for p in sweep])
    problems = [line for lines in results for line in lines]
    if os.environ.get("KIVO_BUILD"):
        by_function = collections.Counter(p[0] for p in sweep)
        with open(Path(os.environ["KIVO_BUILD"]) / "faults-library-summary.txt", "w") as summary:
            print(f"library calls: {len(clean.trace)} traced calls, {len(sweep)} fault runs "
                  f"({', '.join(f'{f} {c}' for f, c in sorted(by_function.items()))}) in "
                  f"{time.monotonic() - started:.1f} s, {len(problems)} problems", file=summary)
    assert not problems, "\n".join(problems[:40])
