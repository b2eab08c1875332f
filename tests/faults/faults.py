"""Runs kivo under the fault injector and judges what each faulty run did.

A form is one way of running an operation: its arguments, its standard
input, the files it finds, and what it writes. Its clean run, with the
injector counting, numbers every call the run makes; each (function, N,
error) is then one fault point, run on its own in a fresh copy of the files
and checked against the clean run.
"""
import concurrent.futures
import errno
import os
import re
import shutil
import signal
import subprocess
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
KIVO = os.environ.get("KIVO") or str(ROOT / "build" / "kivo")
INJECTOR = os.environ.get("KIVO_INJECTOR") or str(ROOT / "build" / "tests" / "faults" / "kivo_faults.so")
FULL = os.environ.get("KIVO_FAULTS") == "full"
JOBS = int(os.environ.get("KIVO_FAULT_JOBS") or max(2, (os.cpu_count() or 2) // 2))
SEED = "20260101"
TIMEOUT = 60

USAGE = (
    b"usage:\tkivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    b"\tkivo -D [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    b"\tkivo -E [-1b] [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    b"\tkivo -S [-e] [-x sigfile] -s seckey -m message\n"
    b"\tkivo -V [-eq] [-x sigfile] -p pubkey -m message\n"
)

# The errors made at each function's calls: the main ones in every run of
# the tests, all of them under `make faults`. "short" is a transfer of half
# what was asked.
MAIN_ERRORS = {
    "open": ["EACCES", "EINTR"], "read": ["EIO", "EINTR", "short"], "write": ["ENOSPC", "EINTR", "short"],
    "close": ["EIO", "EINTR"], "fstat": ["EIO"], "stat": ["EACCES"], "dup": ["EMFILE"], "mkdir": ["EACCES"],
    "link": ["EIO", "EPERM"], "rename": ["EIO", "EBUSY"], "fsync": ["EIO", "EINVAL"], "unlink": ["EIO"],
    "fchmod": ["EPERM"], "fchown": ["EPERM"], "xattr": ["EIO", "EPERM", "ENOTSUP"],
    "malloc": ["ENOMEM"], "calloc": ["ENOMEM"], "realloc": ["ENOMEM"], "getrandom": ["EIO", "EINTR"],
    "puts": ["EIO"], "fflush": ["EIO"], "mmap": ["ENOMEM"], "mprotect": ["ENOMEM"], "mlock": ["ENOMEM"],
    "madvise": ["EINVAL"], "setrlimit": ["EPERM"], "sigaction": ["EINVAL"],
}
ALL_ERRORS = {
    "open": ["EACCES", "EINTR", "EIO", "ENOSPC", "ENOMEM", "EMFILE", "ENFILE", "EROFS", "ENOENT", "ELOOP",
             "EDQUOT", "EEXIST", "EPERM"],
    "read": ["EIO", "EINTR", "EAGAIN", "EBADF", "short"],
    "write": ["ENOSPC", "EINTR", "EIO", "EDQUOT", "EFBIG", "EAGAIN", "short"],
    "close": ["EIO", "EINTR", "ENOSPC", "EDQUOT"],
    "fstat": ["EIO", "ENOMEM", "EOVERFLOW", "EACCES"],
    "stat": ["EACCES", "EIO", "ENOENT", "ENOMEM", "ELOOP", "ENAMETOOLONG"],
    "dup": ["EMFILE", "EINTR"],
    "mkdir": ["EACCES", "EIO", "ENOSPC", "EROFS", "EEXIST", "EDQUOT", "ENOENT"],
    "link": ["EIO", "EPERM", "EOPNOTSUPP", "EEXIST", "ENOSPC", "EACCES", "EMLINK", "EXDEV", "EDQUOT"],
    "rename": ["EIO", "ENOSPC", "EACCES", "EXDEV", "EROFS", "EDQUOT", "EBUSY"],
    "fsync": ["EIO", "ENOSPC", "EINTR", "EDQUOT", "EROFS", "EINVAL"],
    "unlink": ["EIO", "EACCES", "EROFS", "ENOENT"],
    "fchmod": ["EPERM", "EIO", "EROFS"],
    "fchown": ["EPERM", "EIO", "EROFS", "EINVAL"],
    "xattr": ["EIO", "EPERM", "ENOTSUP", "ENOSPC", "EDQUOT"],
    "malloc": ["ENOMEM"], "calloc": ["ENOMEM"], "realloc": ["ENOMEM"],
    "getrandom": ["EIO", "EINTR", "EAGAIN", "ENOSYS", "short"],
    "puts": ["EIO", "ENOSPC"], "fflush": ["EIO", "ENOSPC"],
    "mmap": ["ENOMEM", "EAGAIN"], "mprotect": ["ENOMEM", "EACCES"], "mlock": ["ENOMEM", "EPERM", "EAGAIN"],
    "madvise": ["EINVAL", "ENOMEM"],
    "setrlimit": ["EPERM", "EINVAL"], "sigaction": ["EINVAL"],
}
ERRORS = ALL_ERRORS if FULL else MAIN_ERRORS


@dataclass
class Form:
    """One way of running an operation.

    files: what the run directory holds before the run (paths relative to it;
    HOME is its "home"). outputs: what the run writes, by path ("-" is
    standard output), each of one kind:
      "new"      a file that is not there before the run;
      "existing" a file that is there before, emptied and rewritten;
      "key"      a key file of -G, there whole or not at all;
      "in place" an output that is also an input of the run.
    secrets: byte strings that no report may show. machine: what the machine
    lacks, as KIVO_FAULT_ALWAYS ("link:EPERM": no hard links). prepare: run
    on the run directory once its files are there."""
    name: str
    args: list
    files: dict
    outputs: dict
    stdin: bytes = b""
    secrets: list = field(default_factory=list)
    clean_status: int = 0
    machine: str = None
    prepare: object = None


@dataclass
class Outcome:
    status: int  # the exit status, or minus the signal
    stdout: bytes
    stderr: bytes
    files: dict  # path -> (bytes, mode)
    fired: bool
    hung: bool = False
    trace: list = None


def snapshot(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = Path(directory) / name
            rel = str(path.relative_to(root))
            files[rel] = (path.read_bytes(), path.lstat().st_mode & 0o7777)
    return files


def parse_trace(text, work):
    """The calls of a trace, paths in the run directory made relative to it."""
    calls = []
    for line in text.replace(f"{work}/", "").splitlines():
        if line == "truncated":
            raise AssertionError("the injector's trace overflowed")
        function, n, detail = line.split("\t")
        calls.append((function, int(n), detail))
    return calls


def run(form, function=None, at=None, error=None, trace=False):
    """One run of the form, the injector making the given fault (if any)."""
    top = Path(tempfile.mkdtemp(prefix="kivo-fault-"))
    try:
        work = top / "run"
        (work / "home").mkdir(parents=True)
        for rel, data in form.files.items():
            path = work / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
            if rel.endswith((".sec", "seckey")):
                path.chmod(0o600)
        if form.prepare:
            form.prepare(work)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work / "home"), "USER": "tester",
               "LD_PRELOAD": INJECTOR, "KIVO_FAULT_RANDOM": SEED, "KIVO_FAULT_FIRED": str(top / "fired")}
        if function:
            env.update(KIVO_FAULT_FUNC=function, KIVO_FAULT_AT=str(at), KIVO_FAULT_ERRNO=error)
        if trace:
            env["KIVO_FAULT_TRACE"] = str(top / "trace")
        if form.machine:
            env["KIVO_FAULT_ALWAYS"] = form.machine
        hung = False
        try:
            proc = subprocess.run([KIVO, *form.args], input=form.stdin, capture_output=True, cwd=work, env=env,
                                  timeout=TIMEOUT, start_new_session=True)
            status, stdout, stderr = proc.returncode, proc.stdout, proc.stderr
        except subprocess.TimeoutExpired as e:
            status, stdout, stderr, hung = -signal.SIGKILL, e.stdout or b"", e.stderr or b"", True
        calls = None
        if trace:
            calls = parse_trace((top / "trace").read_text(), work) if (top / "trace").exists() else []
        return Outcome(status, stdout, stderr, snapshot(work), (top / "fired").exists(), hung, calls)
    finally:
        shutil.rmtree(top, ignore_errors=True)


def in_parallel(tasks):
    """Runs (callable, args) pairs on a pool; their results in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
        return list(pool.map(lambda task: task[0](*task[1]), tasks))


# Reports ---------------------------------------------------------------------

def _literal(text):
    return bytes(text, "utf-8").decode("unicode_escape").encode("latin-1")


def message_patterns(sources=ROOT / "src"):
    """Every report kivo can make, from its sources: (plain, system, usage)
    lists of compiled patterns for the message part."""
    found = {"fail": [], "fail_sys": [], "usage": []}
    # fail and fail_sys take the failure's status first.
    call = re.compile(r'\b(fail|fail_sys|usage)\(\s*(?:KIVO_\w+,\s*)?"((?:[^"\\]|\\.)*)"')
    # A usage error raised outside the command line's parser, as a failure of that form.
    thrown = re.compile(r'\bfailure\{failure_form::usage_error,\s*KIVO_\w+,\s*"((?:[^"\\]|\\.)*)"')
    for source in sorted(sources.rglob("*.cpp")):
        text_of_source = source.read_text()
        calls = call.findall(text_of_source) + [("usage", text) for text in thrown.findall(text_of_source)]
        for kind, text in calls:
            pattern = re.escape(_literal(text))
            pattern = pattern.replace(re.escape(b"%s"), rb".*").replace(re.escape(b"%zu"), rb"[0-9]+")
            found[kind].append(re.compile(pattern))
    # main's own report for an allocation that fails inside the library.
    found["fail"].append(re.compile(re.escape(b"out of memory")))
    return found["fail"], found["fail_sys"], found["usage"]


PLAIN, SYSTEM, USAGE_MESSAGES = message_patterns()


def report_problems(stderr, injected):
    """What is wrong with the standard error of a failed run: it must be one
    of kivo's reports, and a system-error report names the injected error."""
    if stderr == USAGE:
        return []
    if stderr.endswith(USAGE):
        line = stderr[:-len(USAGE)]
        if line.count(b"\n") == 1 and any(p.fullmatch(line[:-1]) for p in USAGE_MESSAGES):
            return []
        return [f"not a usage error: {stderr!r}"]
    if not (stderr.startswith(b"kivo: ") and stderr.endswith(b"\n") and stderr.count(b"\n") == 1):
        return [f"not one report line: {stderr!r}"]
    body = stderr[len(b"kivo: "):-1]
    if any(p.fullmatch(body) for p in PLAIN):
        return []
    for p in SYSTEM:
        for cut in [m.start() for m in re.finditer(b": ", body)]:
            if p.fullmatch(body[:cut]):
                text = body[cut + 2:].decode("utf-8", "replace")
                if injected is not None and text != os.strerror(injected):
                    return [f"system error text {text!r} is not that of the injected error: {stderr!r}"]
                return []
    return [f"not one of kivo's messages: {stderr!r}"]


# Judging a faulty run -------------------------------------------------------

@dataclass
class Clean:
    """A form's clean run: its outcome, and where its calls stand."""
    form: Form
    outcome: Outcome
    position: dict  # (function, n) -> index in the trace
    opened_at: int  # index of the first call that may create or change an output
    output_closes: set  # numbers of the close calls that end an output

    @staticmethod
    def of(form):
        first = run(form, trace=True)
        again = run(form, trace=True)
        assert first.status == form.clean_status, (form.name, first.status, first.stderr)
        assert (again.trace, again.files, again.stdout) == (first.trace, first.files, first.stdout), \
            f"{form.name}: two clean runs differ"
        position = {(f, n): i for i, (f, n, _) in enumerate(first.trace)}
        opened_at = len(first.trace)
        for i, (f, _, detail) in enumerate(first.trace):
            if (f == "open" and detail.endswith(" w")) or f in ("link", "rename", "puts", "fchmod") \
                    or (f in ("dup", "write") and detail.startswith("<stdout>")):
                opened_at = i
                break
        # The closes of descriptors that were written, from their opening on.
        written, output_closes = {}, set()
        for f, n, detail in first.trace:
            if f == "open":
                written[detail.rsplit(" ", 1)[0]] = False
            elif f == "write":
                written[detail.rsplit(" ", 1)[0]] = True
            elif f == "close" and written.pop(detail, False):
                output_closes.add(n)
        return Clean(form, first, position, opened_at, output_closes)

    def points(self, errors=None):
        """Every (function, n, error) of the clean run."""
        errors = errors or ERRORS
        out = []
        for f, n, detail in self.outcome.trace:
            for e in errors.get(f, []):
                if e == "short" and f in ("read", "write") and int(detail.rsplit(" ", 1)[1]) < 2:
                    continue  # one byte cannot come in fewer
                out.append((f, n, e))
        return out

    def detail(self, function, n):
        return self.outcome.trace[self.position[(function, n)]][2]


def secrets_of(form, clean_files):
    """The form's secrets and the base64 lines of every secret key file."""
    secrets = list(form.secrets)
    blobs = list(form.files.values()) + [data for data, _ in clean_files.values()]
    for data in blobs:
        if data.startswith(b"-----BEGIN KIVO SECRET KEY-----"):
            secrets += [line for line in data.split(b"\n")[2:] if len(line) >= 16 and not line.startswith(b"-")]
    return secrets


def placed_as(clean, temporary):
    """The name that a temporary file of the clean run was put under."""
    for f, _, detail in clean.outcome.trace:
        if f in ("rename", "link") and detail.split(" ")[0] == temporary:
            return detail.split(" ")[1]
    return None


def is_temporary(path):
    return Path(path).name.startswith(".kivo-") and path.endswith(".tmp")


def must_succeed(clean, function, n, error):
    """Whether a fault at this call has its way around, so that the run must
    end as the clean run did: "same" files, or the same but for an output
    left with its "owner's bits" alone. A file system without hard links
    takes a key file's copy; a directory that takes no temporary file, or a
    name that cannot be renamed over (a bind mount), an output written in
    place unless it is an input; a directory that cannot be synced has
    nothing to sync; a group or an ACL that cannot be passed on leaves the
    owner's bits alone."""
    if error == "short":
        return None
    detail = clean.detail(function, n)
    if function == "link" and error in ("EPERM", "EOPNOTSUPP"):
        return "same"
    if function == "open" and error in ("EACCES", "EPERM", "EROFS") and detail.endswith(" w"):
        path = detail.rsplit(" ", 1)[0]
        if is_temporary(path) and clean.form.outputs.get(placed_as(clean, path)) in ("new", "existing"):
            return "same"
    if function == "rename" and error == "EBUSY":
        if clean.form.outputs.get(detail.split(" ")[1]) in ("new", "existing"):
            return "same"
    if function == "fsync" and error == "EINVAL" and (detail == "." or detail.endswith("/")):
        return "same"
    if function == "fchown" and error in ("EPERM", "EINVAL"):
        return "owner's bits"
    if function == "xattr" and error == "ENOTSUP" and " set " not in detail:
        return "same"  # a file system without ACLs: none to pass on, none taken from the directory
    if function == "xattr" and error in ("EPERM", "ENOTSUP") and " get " not in detail:
        return "owner's bits"
    return None


def owners_bits(files, outputs):
    return {rel: (data, mode & 0o700 if rel in outputs else mode) for rel, (data, mode) in files.items()}


def must_fail(clean, function, n, error):
    """Whether a fault at this call must end the run with status 1: every
    failing read, write and open, and every failing close, sync, link or
    rename of what the run writes (a close interrupted counts as done; a
    temporary file whose name is taken is made under another name), but for
    the faults that have their way around (must_succeed)."""
    if error == "short" or must_succeed(clean, function, n, error):
        return False
    detail = clean.detail(function, n)
    name = detail.rsplit(" ", 1)[0] if function in ("read", "write") else detail
    if function == "read":
        return not name.startswith("/dev/urandom")
    if function == "write":
        return name != "<stderr>"
    if function == "open":
        # A temporary name that is taken already is given up for another.
        path = detail.rsplit(" ", 1)[0]
        temporary = path not in clean.form.outputs and path not in clean.form.files
        return not path.startswith("/dev/") and not (temporary and error == "EEXIST")
    if function == "close":
        return n in clean.output_closes and error != "EINTR"
    if function in ("fsync", "link"):
        return True
    return function == "rename"


def judge(clean, function, at, error, out, killed=False, signalled=0):
    """Everything wrong with one faulty run, as lines for the failure list.
    `at` is the number of the call, or "N+" for that call and all after it.
    `signalled`: the signal sent just before the call, which must end the
    run after its cleanup."""
    form = clean.form
    n = int(str(at).rstrip("+"))
    where = f"{form.name}: {function} #{at} ({clean.detail(function, n)}) {error}"
    problems = []
    before = {rel: (data, None) for rel, data in form.files.items()}
    random_fault = function == "getrandom" or (function == "read" and clean.detail(function, n).startswith(
        "/dev/urandom"))

    if out.hung:
        return [f"{where}: hung"]
    if not out.fired:
        problems.append("the fault point was not reached")
    if killed:
        if out.status != -signal.SIGKILL:
            problems.append(f"status {out.status}, not killed")
    elif signalled:
        if out.status != -signalled:
            problems.append(f"status {out.status}, not ended by the signal")
    elif out.status < 0:
        if not (random_fault and out.status == -signal.SIGABRT):
            problems.append(f"killed by signal {-out.status}")
    elif out.status not in (0, 1):
        problems.append(f"status {out.status}")

    secrets = secrets_of(form, clean.outcome.files)
    for s in secrets:
        if s in out.stderr:
            problems.append(f"standard error shows a secret: {out.stderr!r}")
    if out.status == 0 and form.clean_status != 0:
        problems.append("a run that must fail succeeded")
    same = (out.status, out.stdout, out.stderr, out.files) == (clean.outcome.status, clean.outcome.stdout,
                                                               clean.outcome.stderr, clean.outcome.files)
    if out.status == 0 and form.clean_status == 0 and must_fail(clean, function, n, error):
        problems.append("status 0 after a failure that must be reported")
    way_around = None if killed else must_succeed(clean, function, n, error)
    if way_around:
        files = [owners_bits(clean.outcome.files, form.outputs) if way_around == "owner's bits"
                 else clean.outcome.files]
        if (out.status, out.stdout, out.stderr) != (clean.outcome.status, clean.outcome.stdout,
                                                    clean.outcome.stderr) or out.files not in files:
            problems.append(f"not the clean run's result, though the fault has its way around ({way_around}):"
                            f" status {out.status}, {out.stderr!r}")
        same = True
    if same:
        pass
    elif out.status == 0 and random_fault:
        # The library fell back to another source, or drew again: the fixed
        # stream is then consumed otherwise, so only the shape can agree.
        if shape(out) != shape(clean.outcome):
            problems.append("status 0 but other files or sizes than the clean run's")
    elif out.status == 0:
        if (out.stdout, out.stderr) != (clean.outcome.stdout, clean.outcome.stderr):
            problems.append(f"status 0 but other output: {out.stdout[:80]!r} {out.stderr!r}")
        if out.files != clean.outcome.files:
            problems.append("status 0 but the files differ from the clean run's")
    else:
        reporting = function == "write" and clean.detail(function, n).startswith("<stderr>")
        if out.status == 1 and not (reporting and out.stderr == b""):
            injected = None if error == "short" else getattr(errno, error)
            problems += report_problems(out.stderr, injected)
        elif not killed and out.stderr:
            problems.append(f"aborted with a report: {out.stderr!r}")
        if error == "short" and not random_fault:
            problems.append("a short transfer changed the result")
        if function == "close" and error == "EINTR" and not killed:
            problems.append("an interrupted close changed the result")
        if out.status < 0 and not (killed or signalled):
            # The library aborts where it can draw no random bytes; nothing
            # may stand under a final name that a failing run would not leave.
            problems += [f"after an abort: {p}" for p in file_problems(clean, out, -1, False, before)]
        else:
            problems += file_problems(clean, out, clean.position[(function, n)], killed, before,
                                      bool(signalled))

    return [f"{where}: {p}" for p in problems]


def shape(outcome):
    return (outcome.status, len(outcome.stdout), outcome.stderr,
            {rel: (len(data), mode) for rel, (data, mode) in outcome.files.items()})


def is_prefix(data, of):
    return of.startswith(data)


def file_problems(clean, out, at, died, before, signalled=False):
    """What a failed run left that it must not: an output changed by a fault
    before outputs are opened, more than a prefix of an output, a key file
    that is not whole, an input changed, a stray file. A run that died
    (SIGKILL) may leave a temporary file, and a key file if it is whole; one
    ended by a signal that it handles leaves no temporary file, and a key
    pair only whole, both files (the signal came while the pair was
    committed)."""
    form = clean.form
    problems = []
    final = clean.outcome.files
    early = at < clean.opened_at
    for rel, (data, _) in before.items():
        if rel in form.outputs:
            continue
        if out.files.get(rel, (None,))[0] != data:
            problems.append(f"input {rel} changed")
    for rel, kind in form.outputs.items():
        old = before.get(rel, (None,))[0]
        if rel == "-":
            old, now, wanted = b"", out.stdout, clean.outcome.stdout
        else:
            now, wanted = out.files.get(rel, (None,))[0], final.get(rel, (None,))[0]
        if now == old:
            continue
        if at < 0:
            problems.append(f"output {rel} left under its final name")
        elif early:
            problems.append(f"output {rel} changed by a fault before any output was opened")
        elif kind == "key":
            if (died or signalled) and now == wanted:
                continue  # a key file may be there, whole
            problems.append(f"key file {rel} left {'partial' if now != wanted else 'behind'}"
                            f" ({0 if now is None else len(now)} of {len(wanted)} bytes)")
        elif kind == "in place":
            if now != wanted:
                problems.append(f"in-place output {rel} neither the input nor the whole output"
                                f" ({0 if now is None else len(now)} bytes)")
        elif now is None:
            if kind == "existing":
                problems.append(f"existing output {rel} removed")
        elif wanted is None or not is_prefix(now, wanted):
            problems.append(f"output {rel} is not a prefix of the clean run's")
    if signalled:
        keys = [rel for rel, kind in form.outputs.items() if kind == "key"]
        left = [rel for rel in keys if rel in out.files]
        if left and len(left) != len(keys):
            problems.append(f"key file {left} left without the rest of its pair")
    strays = sorted(set(out.files) - set(before) - set(form.outputs))
    if strays and not died:
        problems.append(f"files left behind: {strays}")
    if form.outputs.get("-") is None and out.stdout and out.status != 0:
        problems.append(f"output on standard output from a failed run: {out.stdout[:80]!r}")
    return problems


def sweep(clean, points, killed=False, signalled=False):
    """Runs and judges every point; the list of problems, and the runs made.
    `signalled`: each point's error is the name of the signal it sends."""
    def one(function, at, error):
        out = run(clean.form, function, at, error)
        return judge(clean, function, at, error, out, killed, getattr(signal, error) if signalled else 0)

    results = in_parallel([(one, p) for p in points])
    return [line for lines in results for line in lines]
