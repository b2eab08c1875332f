"""Every operation of kivo, in every form, with every call that can fail made
to fail in turn, one run per fault point; then killed at every point.

For each form its clean run is made twice under the injector (counting, with
fixed random bytes: the two must agree), then every fault point of the
clean run is run in a fresh copy of the files and judged (faults.judge):

- the status is 0 or 1 (a failing source of random bytes may abort: libsodium
  does so by design), never another signal or a hang;
- a failed run prints exactly one of kivo's reports (or the usage form), a
  system-error report names the error that was made, and no report shows a
  passphrase, a plaintext or a secret key;
- a run that ends with status 0 did exactly what the clean run did, byte for
  byte; a short transfer always ends so; a failing read, write or open, or a
  failing close or sync of an output, never does (an interrupted close counts
  as done, and must);
- a fault before the first output is opened leaves every file as it was and
  writes nothing to standard output; after that, an output is absent, as it
  was, or a prefix of the clean run's; a key file is whole or absent (absent
  after a failed -G); an in-place output is the input or the whole output;
  no other file is left behind; inputs never change.

`make test` makes the main errors of each function at every point;
`make faults` (KIVO_FAULTS=full) makes every error kind at every point.
"""
import dataclasses
import os
import signal
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import faults
from faults import Clean, Form

sys.path.insert(0, str(faults.ROOT / "tests" / "e2e"))
import crypt_support  # noqa: E402

MESSAGE = b"attack at dawn; the papers are under the third stone\n"
CAROL = b"carol's long passphrase"
NEW = b"a passphrase for the new key"
OLD = b"what stood at the output path before\n"
# Large enough for the huge-page hints and for writes in several pieces.
LARGE = bytes(range(256)) * (9 << 12)
# Enough keys for the keyring's entries to leave the heap for a mapping.
RING_KEYS = 20000


def kivo_plain(args, cwd, home, stdin=b""):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}
    r = subprocess.run([faults.KIVO, *map(str, args)], input=stdin, capture_output=True, cwd=cwd, env=env,
                       start_new_session=True)
    assert r.returncode == 0, (args, r.stderr)
    return r


@pytest.fixture(scope="session")
def material(tmp_path_factory):
    """Keys, signatures and containers made once by kivo itself (and the
    anonymous kind, which kivo never writes, made here)."""
    d = tmp_path_factory.mktemp("material")
    home = d / "home"
    home.mkdir()
    run = lambda *args, stdin=b"": kivo_plain(args, d, home, stdin)  # noqa: E731
    run("-G", "-n", "-i", "alice", "-p", "alice.pub", "-s", "alice.sec")
    run("-G", "-n", "-i", "bob", "-p", "bob.pub", "-s", "bob.sec")
    run("-G", "-i", "carol", "-p", "carol.pub", "-s", "carol.sec", stdin=CAROL + b"\n")
    (d / "msg").write_bytes(MESSAGE)
    run("-S", "-s", "alice.sec", "-m", "msg")
    run("-S", "-e", "-s", "alice.sec", "-m", "msg", "-x", "msg.signed")
    for suffix, extra in (("enc", []), ("bin", ["-b"])):
        run("-E", "-n", *extra, "-m", "msg", "-x", f"sym.{suffix}")
        run("-E", *extra, "-m", "msg", "-x", f"sympass.{suffix}", stdin=CAROL + b"\n")
        run("-E", "-1", *extra, "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", f"static.{suffix}")
        run("-E", *extra, "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", f"eph.{suffix}")
        bob = crypt_support.Party("bob", d / "bob.pub", d / "bob.sec")
        header, data = crypt_support.anonymous_message(bob, MESSAGE)
        (d / f"anon.{suffix}").write_bytes(crypt_support.write_container(header, "anyone", data, bool(extra)))
    (d / "large").write_bytes(LARGE)
    run("-E", "-n", "-m", "large", "-x", "large.enc")
    m = {p.name: p.read_bytes() for p in d.iterdir() if p.is_file()}
    m["pubkeyring"] = m["alice.pub"] + m["bob.pub"] + m["carol.pub"]
    # Others first, alice last: the whole keyring is read to find her.
    bob_block = m["bob.pub"].split(b"\n")
    m["large ring"] = b"".join(b"\n".join([bob_block[0], b"ident:k%05d" % i, *bob_block[2:]])
                               for i in range(RING_KEYS)) + m["alice.pub"]
    tampered = bytearray(m["eph.bin"])
    tampered[-3] ^= 0x20
    m["tampered.bin"] = bytes(tampered)
    return m


def form_table(m):
    """Every form: name -> Form."""
    ring = {"home/.kivo/pubkeyring": m["pubkeyring"]}
    alice = {"alice.sec": m["alice.sec"], "msg": MESSAGE}
    sender = {"bob.pub": m["bob.pub"], "alice.sec": m["alice.sec"], "msg": MESSAGE}
    keys = {"alice.pub": m["alice.pub"], "bob.sec": m["bob.sec"]}
    new_keys = {"new.pub": "key", "new.sec": "key"}
    verified = {"-": "new"}
    forms = [
        Form("G -n", ["-G", "-n", "-i", "tester", "-p", "new.pub", "-s", "new.sec"], {}, new_keys),
        Form("G passphrase", ["-G", "-i", "tester", "-p", "new.pub", "-s", "new.sec"], {}, new_keys,
             stdin=NEW + b"\n", secrets=[NEW]),
        Form("G key directory", ["-G", "-n", "-i", "tester"], {},
             {"home/.kivo/seckey": "key", "home/.kivo/pubkey": "key"}),
        Form("G public key to stdout", ["-G", "-n", "-i", "tester", "-p", "-", "-s", "new.sec"], {},
             {"-": "new", "new.sec": "key"}),

        Form("S detached", ["-S", "-s", "alice.sec", "-m", "msg"], alice, {"msg.sig": "new"}),
        Form("S detached over existing", ["-S", "-s", "alice.sec", "-m", "msg"], {**alice, "msg.sig": OLD},
             {"msg.sig": "existing"}),
        Form("S embedded", ["-S", "-e", "-s", "alice.sec", "-m", "msg", "-x", "msg.signed"], alice,
             {"msg.signed": "new"}),
        Form("S stdin", ["-S", "-s", "alice.sec", "-m", "-", "-x", "msg.sig"], {"alice.sec": m["alice.sec"]},
             {"msg.sig": "new"}, stdin=MESSAGE),
        Form("S to stdout", ["-S", "-s", "alice.sec", "-m", "msg", "-x", "-"], alice, {"-": "new"}),
        Form("S passphrase", ["-S", "-s", "carol.sec", "-m", "msg"], {"carol.sec": m["carol.sec"], "msg": MESSAGE},
             {"msg.sig": "new"}, stdin=CAROL + b"\n", secrets=[CAROL]),
        Form("S embedded in place", ["-S", "-e", "-s", "alice.sec", "-m", "msg", "-x", "msg"], alice,
             {"msg": "in place"}),

        Form("V detached -p", ["-V", "-p", "alice.pub", "-m", "msg"],
             {"alice.pub": m["alice.pub"], "msg": MESSAGE, "msg.sig": m["msg.sig"]}, verified),
        Form("V detached keyring", ["-V", "-m", "msg"], {**ring, "msg": MESSAGE, "msg.sig": m["msg.sig"]}, verified),
        Form("V embedded -p", ["-V", "-p", "alice.pub", "-x", "msg.signed"],
             {"alice.pub": m["alice.pub"], "msg.signed": m["msg.signed"]}, verified),
        Form("V embedded keyring", ["-V", "-x", "msg.signed"], {**ring, "msg.signed": m["msg.signed"]}, verified),
        Form("V named signer", ["-V", "-i", "alice", "-m", "msg"], {**ring, "msg": MESSAGE, "msg.sig": m["msg.sig"]},
             verified),
        Form("V message stdin", ["-V", "-p", "alice.pub", "-m", "-", "-x", "msg.sig"],
             {"alice.pub": m["alice.pub"], "msg.sig": m["msg.sig"]}, verified, stdin=MESSAGE),
        Form("V embedded stdin", ["-V", "-p", "alice.pub", "-x", "-"], {"alice.pub": m["alice.pub"]}, verified,
             stdin=m["msg.signed"]),

        Form("E passphrase", ["-E", "-m", "msg", "-x", "msg.enc"], {"msg": MESSAGE}, {"msg.enc": "new"},
             stdin=NEW + b"\n", secrets=[NEW, MESSAGE]),
        Form("E -n", ["-E", "-n", "-m", "msg"], {"msg": MESSAGE}, {"msg.enc": "new"}, secrets=[MESSAGE]),
        Form("E -n binary", ["-E", "-n", "-b", "-m", "msg"], {"msg": MESSAGE}, {"msg.enc": "new"},
             secrets=[MESSAGE]),
        Form("E static", ["-E", "-1", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg"], sender,
             {"msg.enc": "new"}, secrets=[MESSAGE]),
        Form("E static binary", ["-E", "-1", "-b", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg"], sender,
             {"msg.enc": "new"}, secrets=[MESSAGE]),
        Form("E ephemeral", ["-E", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg"], sender, {"msg.enc": "new"},
             secrets=[MESSAGE]),
        Form("E ephemeral binary", ["-E", "-b", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg"], sender,
             {"msg.enc": "new"}, secrets=[MESSAGE]),
        Form("E ephemeral keyring", ["-E", "-i", "bob", "-s", "alice.sec", "-m", "msg"], {**ring, **alice},
             {"msg.enc": "new"}, secrets=[MESSAGE]),
        Form("E default secret key", ["-E", "-i", "bob", "-m", "msg"],
             {**ring, "home/.kivo/seckey": m["alice.sec"], "msg": MESSAGE}, {"msg.enc": "new"},
             secrets=[MESSAGE]),
        Form("E stdin", ["-E", "-p", "bob.pub", "-s", "alice.sec", "-m", "-", "-x", "msg.enc"],
             {"bob.pub": m["bob.pub"], "alice.sec": m["alice.sec"]}, {"msg.enc": "new"}, stdin=MESSAGE,
             secrets=[MESSAGE]),
        Form("E to stdout", ["-E", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", "-"], sender,
             {"-": "new"}, secrets=[MESSAGE]),
        Form("E over existing", ["-E", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg"],
             {**sender, "msg.enc": OLD}, {"msg.enc": "existing"}, secrets=[MESSAGE]),
        Form("E in place", ["-E", "-n", "-m", "msg", "-x", "msg"], {"msg": MESSAGE}, {"msg": "in place"},
             secrets=[MESSAGE]),
        Form("E large", ["-E", "-n", "-m", "large"], {"large": LARGE}, {"large.enc": "new"}),
        Form("V large keyring", ["-V", "-x", "msg.signed"],
             {"home/.kivo/pubkeyring": m["large ring"], "msg.signed": m["msg.signed"]}, verified),
    ]
    for suffix, form in (("enc", "armored"), ("bin", "binary")):
        forms += [
            Form(f"D passphrase-less {form}", ["-D", "-x", "c", "-m", "out"], {"c": m[f"sym.{suffix}"]},
                 {"out": "new"}, secrets=[MESSAGE]),
            Form(f"D passphrase {form}", ["-D", "-x", "c", "-m", "out"], {"c": m[f"sympass.{suffix}"]},
                 {"out": "new"}, stdin=CAROL + b"\n", secrets=[MESSAGE, CAROL]),
            Form(f"D static {form}", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "out"],
                 {**keys, "c": m[f"static.{suffix}"]}, {"out": "new"}, secrets=[MESSAGE]),
            Form(f"D ephemeral {form}", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "out"],
                 {**keys, "c": m[f"eph.{suffix}"]}, {"out": "new"}, secrets=[MESSAGE]),
            Form(f"D anonymous {form}", ["-D", "-s", "bob.sec", "-x", "c", "-m", "out"],
                 {"bob.sec": m["bob.sec"], "c": m[f"anon.{suffix}"]}, {"out": "new"}, secrets=[MESSAGE]),
        ]
    forms += [
        Form("D ephemeral keyring", ["-D", "-x", "c", "-m", "out"],
             {**ring, "home/.kivo/seckey": m["bob.sec"], "c": m["eph.enc"]}, {"out": "new"}, secrets=[MESSAGE]),
        Form("D stdin", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "-", "-m", "out"], keys, {"out": "new"},
             stdin=m["eph.enc"], secrets=[MESSAGE]),
        Form("D to stdout", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "-"],
             {**keys, "c": m["eph.enc"]}, {"-": "new"}),
        Form("D over existing", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "out"],
             {**keys, "c": m["eph.enc"], "out": OLD}, {"out": "existing"}),
        Form("D in place", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "c"],
             {**keys, "c": m["eph.bin"]}, {"c": "in place"}),
        Form("D large", ["-D", "-x", "large.enc", "-m", "out"], {"large.enc": m["large.enc"]}, {"out": "new"}),
        Form("D tampered", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "out"],
             {**keys, "c": m["tampered.bin"]}, {"out": "new"}, clean_status=1, secrets=[MESSAGE]),
        # A file system without hard links: the key files are copied into
        # names created exclusively, with the same result.
        Form("G -n without hard links", ["-G", "-n", "-i", "tester", "-p", "new.pub", "-s", "new.sec"], {}, new_keys,
             machine="link:EPERM"),
        Form("G key directory without hard links", ["-G", "-n", "-i", "tester"], {},
             {"home/.kivo/seckey": "key", "home/.kivo/pubkey": "key"}, machine="link:EOPNOTSUPP"),
    ]
    if os.geteuid() == 0:
        # A replaced file of another group, with an ACL: both passed on.
        forms += [
            Form("D over existing, group and ACL", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "out"],
                 {**keys, "c": m["eph.enc"], "out": OLD}, {"out": "existing"}, prepare=group_and_acl("out")),
            Form("D in place, group and ACL", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "c", "-m", "c"],
                 {**keys, "c": m["eph.bin"]}, {"c": "in place"}, prepare=group_and_acl("c")),
        ]
    return {f.name: f for f in forms}


# An ACL that lets user 1 read, as the system stores it (version 2; entries
# of tag, permissions, id: user_obj rw, user 1 r, group_obj r, mask r, other).
READER_ACL = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in [
    (0x01, 6, 0xFFFFFFFF), (0x02, 4, 1), (0x04, 4, 0xFFFFFFFF), (0x10, 4, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)])


def group_and_acl(name):
    def prepare(work):
        os.chown(work / name, -1, 1)
        os.setxattr(work / name, "system.posix_acl_access", READER_ACL)
    return prepare


FORMS = list(form_table({k: b"" for k in (
    "alice.pub", "alice.sec", "bob.pub", "bob.sec", "carol.pub", "carol.sec", "msg.sig", "msg.signed",
    "pubkeyring", "tampered.bin", "large.enc", "large ring", *(f"{k}.{s}" for k in ("sym", "sympass", "static", "eph", "anon")
                                    for s in ("enc", "bin")))}))

# The forms killed at every point of their run.
CRASH_FORMS = ["G -n", "G key directory", "S detached", "S embedded in place", "E ephemeral", "E in place",
               "D ephemeral binary", "D in place", "D to stdout", "D tampered"]


@pytest.fixture(scope="session")
def cleans(material):
    table = form_table(material)
    cache = {}

    def get(name):
        if name not in cache:
            cache[name] = Clean.of(table[name])
        return cache[name]
    return get


FIGURES = []


@pytest.fixture(scope="session", autouse=True)
def summary():
    """The figures of the session, written to the build directory at its end:
    calls of each clean run (each a fault point), runs made, problems found."""
    yield
    build = os.environ.get("KIVO_BUILD")
    if not build or not FIGURES:
        return
    lines = [f"{'form':<28} {'test':<7} {'points':>6} {'runs':>6} {'problems':>8}"]
    for name, kind, points, runs, problems in sorted(FIGURES):
        lines.append(f"{name:<28} {kind:<7} {points:>6} {runs:>6} {problems:>8}")
    total = sum(f[3] for f in FIGURES)
    lines.append(f"{'all':<28} {'':<7} {'':>6} {total:>6} {sum(f[4] for f in FIGURES):>8}")
    mode = "every error kind" if faults.FULL else "the main errors"
    (Path(build) / "faults-summary.txt").write_text(f"Fault points, {mode}:\n" + "\n".join(lines) + "\n")


def record(name, kind, points, runs, problems):
    FIGURES.append((name, kind, points, runs, len(problems)))


def failing_list(problems, limit=40):
    return "\n".join(problems[:limit] + ([f"... and {len(problems) - limit} more"] if len(problems) > limit else []))


@pytest.mark.parametrize("name", FORMS)
def test_every_fault_point(cleans, name):
    clean = cleans(name)
    points = clean.points()
    problems = faults.sweep(clean, points)
    record(name, "faults", len(clean.outcome.trace), len(points), problems)
    assert not problems, failing_list(problems)


@pytest.mark.parametrize("name", FORMS)
def test_every_transfer_short(cleans, name):
    """Every read, or every write, of the run cut to half: the same result."""
    clean = cleans(name)
    problems = []
    for function in ("read", "write"):
        out = faults.run(clean.form, function, "every", "short")
        if (out.status, out.stdout, out.stderr, out.files) != (clean.outcome.status, clean.outcome.stdout,
                                                                clean.outcome.stderr, clean.outcome.files):
            problems.append(f"{name}: every {function} short: status {out.status}, {out.stderr!r}")
    assert not problems, failing_list(problems)


@pytest.mark.parametrize("name", FORMS)
def test_memory_that_does_not_come_back(cleans, name):
    """Every allocation from the Nth on fails, for each N: the run still ends
    with one of kivo's reports, its report included."""
    clean = cleans(name)
    points = [(f, f"{n}+", "ENOMEM") for f, n, _ in clean.outcome.trace if f in ("malloc", "calloc", "realloc")]
    problems = faults.sweep(clean, points)
    record(name, "memory", len(clean.outcome.trace), len(points), problems)
    assert not problems, failing_list(problems)


@pytest.mark.parametrize("name", CRASH_FORMS)
def test_killed_at_every_point(cleans, name):
    """SIGKILL just before each call of the run: no partial key file under
    its final name, no output of a decryption not yet authenticated, an
    in-place output whole or the input."""
    clean = cleans(name)
    points = [(f, n, "kill") for f, n, _ in clean.outcome.trace]
    problems = faults.sweep(clean, points, killed=True)
    record(name, "kills", len(points), len(points), problems)
    assert not problems, failing_list(problems)


# The signals that a run handles: each removes what the run must not leave
# and then ends it.
ENDING_SIGNALS = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM",
                  "SIGPROF", "SIGXCPU", "SIGPIPE", "SIGABRT"]
SIGNAL_FORMS = ["G -n", "G public key to stdout", "S detached", "E in place", "D in place", "D over existing"]


@pytest.mark.parametrize("name", SIGNAL_FORMS)
def test_signal_at_every_point(cleans, name):
    """One of the ending signals, in turn, just before each call of the run:
    the run ends by it, leaving no temporary file, no key file of a pair
    without the other, an in-place output whole or the input."""
    clean = cleans(name)
    points = [(f, n, ENDING_SIGNALS[i % len(ENDING_SIGNALS)]) for i, (f, n, _) in enumerate(clean.outcome.trace)]
    problems = faults.sweep(clean, points, signalled=True)
    record(name, "signals", len(points), len(points), problems)
    assert not problems, failing_list(problems)


def test_signal_while_the_pair_is_committed_waits_for_both(cleans):
    """The public key's link starts the commit of the pair, which holds the
    signals off until both files stand for good: a signal from there on ends
    the run with the whole pair in place, never with one key file alone."""
    clean = cleans("G -n")
    n = next(n for f, n, d in clean.outcome.trace if f == "link" and d.endswith(" new.pub"))
    for sig in ENDING_SIGNALS:
        out = faults.run(clean.form, "link", n, sig)
        assert (out.status, out.files) == (-getattr(signal, sig), clean.outcome.files), sig


# Faults the driver found, each kept at its point: the form, the function,
# the detail of the call in the clean trace (None: any), which of those
# calls (1 the first, -1 the last), the error.
REGRESSIONS = [
    # The report of a failure could not be put together: main's handler
    # threw std::bad_alloc and the run ended in std::terminate.
    ("D tampered", "malloc", None, -1, "ENOMEM"),
    # A new passphrase read from standard input went on after an
    # interrupted read, where every other read of the program fails.
    ("E passphrase", "read", "<stdin> 1", 1, "EINTR"),
    # The public key's temporary name is drawn once the secret key file is
    # placed; with no random bytes to be had, libsodium aborted the run and
    # the secret key file stayed, alone.
    ("G -n", "getrandom", None, -1, "EIO"),
]


@pytest.mark.parametrize("name, function, detail, which, error", REGRESSIONS)
def test_found_faults_stay_fixed(cleans, name, function, detail, which, error):
    clean = cleans(name)
    calls = [n for f, n, d in clean.outcome.trace if f == function and detail in (None, d)]
    assert len(calls) >= abs(which), f"no call {function} {detail!r} #{which} in the clean run"
    n = calls[which - 1 if which > 0 else which]
    out = faults.run(clean.form, function, n, error)
    assert faults.judge(clean, function, n, error, out) == []


def steps(trace):
    """The calls that give a temporary file its access, sync it and put it
    under its name, in order, temporary names written TMP."""
    out = []
    for f, _, detail in trace:
        words = ["TMP" if faults.is_temporary(w) else w for w in detail.split(" ")]
        if f == "xattr" and words[1] != "get":
            out.append(f"xattr {words[0]} {words[1]}")
        elif f in ("fchown", "fchmod", "fsync", "rename", "link", "unlink") or (f == "close" and words[0] == "TMP"):
            out.append(" ".join([f, *words]))
    return out


def keys_put(name):
    # Synced, linked, and the directory synced: whole under its name, or absent.
    return ["fsync TMP", f"link TMP {name}", "close TMP", "unlink TMP", "fsync ."]


def replaced(name, synced, group_and_acl=False):
    # An inherited ACL goes first; the group, the bits, the ACL in that
    # order; an input of the run synced before the rename, and its directory
    # after. Other outputs are not synced.
    passed = ["fchown TMP", "fchmod TMP", "xattr TMP set"] if group_and_acl else ["fchmod TMP"]
    return (["xattr TMP remove", *passed] + (["fsync TMP"] if synced else []) + ["close TMP", f"rename TMP {name}"]
            + (["fsync ."] if synced else []))


PUTTING_IN_PLACE = [
    ("G -n", keys_put("new.sec") + keys_put("new.pub")),
    ("G -n without hard links", ["fsync TMP", "link TMP new.sec", "fsync new.sec", "close TMP", "unlink TMP", "fsync .",
                                 "fsync TMP", "link TMP new.pub", "fsync new.pub", "close TMP", "unlink TMP", "fsync ."]),
    ("D in place", replaced("c", True)),
    ("E in place", replaced("msg", True)),
    ("S embedded in place", replaced("msg", True)),
    ("D over existing", replaced("out", False)),
    ("E -n", ["fchmod TMP", "close TMP", "rename TMP msg.enc"]),
] + ([("D in place, group and ACL", replaced("c", True, True)),
      ("D over existing, group and ACL", replaced("out", False, True))] if os.geteuid() == 0 else [])


@pytest.mark.parametrize("name, wanted", PUTTING_IN_PLACE, ids=[n for n, _ in PUTTING_IN_PLACE])
def test_the_steps_that_put_an_output_under_its_name(cleans, name, wanted):
    assert steps(cleans(name).outcome.trace) == wanted


@pytest.mark.parametrize("name, like", [("G -n without hard links", "G -n"),
                                        ("G key directory without hard links", "G key directory")])
def test_without_hard_links_the_key_files_are_the_same(cleans, name, like):
    a, b = cleans(name).outcome, cleans(like).outcome
    assert (a.status, a.stdout, a.stderr, a.files) == (b.status, b.stdout, b.stderr, b.files)


@pytest.mark.parametrize("name", ["G -n", "E in place", "D over existing", "E -n"])
def test_a_temporary_name_that_is_taken_is_drawn_again(cleans, name):
    """The fixed random bytes draw the clean run's first temporary name
    again: a file there is left alone, and the run goes on under another."""
    clean = cleans(name)
    taken = next(d.rsplit(" ", 1)[0] for f, _, d in clean.outcome.trace
                 if f == "open" and faults.is_temporary(d.rsplit(" ", 1)[0]))
    planted = b"somebody else's file\n"
    out = faults.run(dataclasses.replace(clean.form, files={**clean.form.files, taken: planted}))
    assert (out.status, out.stdout, out.stderr) == (clean.outcome.status, clean.outcome.stdout, clean.outcome.stderr)
    assert out.files.pop(taken)[0] == planted
    assert out.files == clean.outcome.files
