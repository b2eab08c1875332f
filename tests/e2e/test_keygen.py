"""kivo -G: key pairs into the key directory or named files, and what a
refused run leaves behind (nothing new, existing files untouched)."""
import contextlib
import fcntl
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import ENDING_SIGNALS, KIVO, USAGE, reachable_dir, signal_name
from crypt_support import kivo_tty
from keyfiles import check_pair, read_pubkey, read_seckey, snapshot, split_blocks


@contextlib.contextmanager
def umask(mask):
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o000])
def test_default_files_in_new_key_directory(kivo, home, mask):
    with umask(mask):
        r = kivo("-G", "-n")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    keydir = home / ".kivo"
    assert sorted(os.listdir(keydir)) == ["pubkey", "seckey"]
    assert mode(keydir) == 0o700 & ~mask
    assert mode(keydir / "seckey") == 0o600 & ~mask
    assert mode(keydir / "pubkey") == 0o666 & ~mask
    ident, _, _ = check_pair((keydir / "pubkey").read_bytes(), (keydir / "seckey").read_bytes())
    assert ident == "tester"


@pytest.mark.parametrize(
    "args, user, ident",
    [
        (["-i", "alice"], "tester", "alice"),
        ([], "bob", "bob"),
        ([], None, "unknown"),
        (["-i", "x" * 63], None, "x" * 63),
        (["-i", "zo\u00eb@example.org"], "tester", "zo\u00eb@example.org"),
        # UTF-8 beyond the C1 controls, though its bytes hold 0x80 to 0x9F.
        (["-i", "J\u00fcrgen"], "tester", "J\u00fcrgen"),
        (["-i", "\u201cq\u201d\u00a0\u65e5"], "tester", "\u201cq\u201d\u00a0\u65e5"),
        ([], "J\u00fcrgen", "J\u00fcrgen"),
    ],
)
def test_identity(kivo, tmp_path, args, user, ident):
    r = kivo("-G", "-n", *args, "-p", "k.pub", "-s", "k.sec", env={"USER": user})
    assert (r.status, r.stderr) == (0, b"")
    got, _, _ = check_pair((tmp_path / "k.pub").read_bytes(), (tmp_path / "k.sec").read_bytes())
    assert got == ident


def test_named_files_need_no_home(kivo, tmp_path, home):
    r = kivo("-G", "-n", "-p", "k.pub", "-s", "k.sec", env={"HOME": None})
    assert (r.status, r.stderr) == (0, b"")
    assert mode(tmp_path / "k.sec") & 0o077 == 0
    check_pair((tmp_path / "k.pub").read_bytes(), (tmp_path / "k.sec").read_bytes())
    assert list(home.iterdir()) == []


def test_both_to_standard_output_secret_first(kivo, tmp_path):
    r = kivo("-G", "-n", "-p", "-", "-s", "-")
    assert (r.status, r.stderr) == (0, b"")
    blocks = split_blocks(r.stdout)
    assert len(blocks) == 2
    check_pair(blocks[1], blocks[0])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


def test_pairs_are_fresh(kivo, tmp_path):
    for name in ("a", "b"):
        assert kivo("-G", "-n", "-p", name + ".pub", "-s", name + ".sec").status == 0
    _, a = read_seckey((tmp_path / "a.sec").read_bytes())
    _, b = read_seckey((tmp_path / "b.sec").read_bytes())
    _, pa = read_pubkey((tmp_path / "a.pub").read_bytes())
    _, pb = read_pubkey((tmp_path / "b.pub").read_bytes())
    for field in ("fingerprint", "salt", "nonce", "sealed"):
        assert a[field] != b[field]
    assert pa["sigkey"] != pb["sigkey"] and pa["enckey"] != pb["enckey"]


@pytest.mark.parametrize(
    "args, env, bad",
    [
        (["-i", ""], {}, ""),
        (["-i", "two words"], {}, "two words"),
        (["-i", "tab\there"], {}, "tab\\x09here"),
        (["-i", "line\nend"], {}, "line\\x0aend"),
        (["-i", "x" * 64], {}, "x" * 64),
        (["-i", "\x1b[31m red"], {}, "\\x1b[31m red"),
        ([], {"USER": ""}, ""),
        ([], {"USER": "first last"}, "first last"),
        (["-p", "k.pub", "-s", "k.sec"], {"USER": "a\x0bb"}, "a\\x0bb"),
    ],
)
def test_identity_that_cannot_read_back_is_refused(kivo, tmp_path, args, env, bad):
    # Without -n: the refusal comes before any passphrase is read.
    r = kivo("-G", *args, input=b"passphrase\n", env=env)
    assert r.status == 1
    assert r.err == f'kivo: invalid ident "{bad}": it must be 1 to 63 bytes without white space\n'
    assert r.stdout == b""
    assert snapshot(tmp_path) == {"home": None}


@pytest.mark.parametrize(
    "ident, shown",
    [
        ("a\x1bb", "a\\x1bb"),
        ("alice\x7f", "alice\\x7f"),
        ("\x01x", "\\x01x"),
        # C1 controls, which a terminal in 8-bit mode obeys: bytes 0x80 to
        # 0x9F outside UTF-8 (a str's surrogates stand for raw bytes), and
        # U+0080 to U+009F in UTF-8.
        ("alice\udc9b", "alice\\x9b"),
        ("alice\udc9b6D\udc9bKmallory", "alice\\x9b6D\\x9bKmallory"),
        ("\udc8aimon", "\\x8aimon"),
        ("\udc80x", "\\x80x"),
        ("alice\u009b6D", "alice\\xc2\\x9b6D"),
        ("x\u0080", "x\\xc2\\x80"),
    ],
)
def test_identity_with_a_control_byte_is_refused(tmp_path, home, ident, shown):
    # Every reader refuses a C0 control or DEL on an ident line: the keys,
    # and all made with them, would never open. A C1 control reads back, but
    # shows on a terminal as a name other than the one it is filed under.
    # Refused before the prompt, with nothing written.
    r = kivo_tty(home, tmp_path, ["-G", "-i", ident, "-p", "k.pub", "-s", "k.sec"], answers=["pw", "pw"])
    assert (r.status, r.stdout, r.tty) == (1, b"", "")
    assert r.err == f'kivo: invalid ident "{shown}": it must not hold control characters\n'
    assert snapshot(tmp_path) == {"home": None}


def test_key_with_a_legacy_8bit_identity_still_reads(kivo, tmp_path, home):
    # Keys made before -G refused C1 bytes may carry one in a legacy 8-bit
    # identity: "\x8aimon", Simon in a Latin code page. Readers take it as
    # before, by key file and in the keyring, and such an entry does not
    # stop lookups of the others.
    legacy = "\udc8aimon"  # the raw byte 0x8A as an argument
    for name in ("legacy", "bob"):
        ident = "Ximon" if name == "legacy" else "bob"
        assert kivo("-G", "-n", "-i", ident, "-p", f"{name}.pub", "-s", f"{name}.sec").status == 0
    for f in ("legacy.pub", "legacy.sec"):
        data = (tmp_path / f).read_bytes()
        (tmp_path / f).write_bytes(data.replace(b"ident:Ximon\n", b"ident:\x8aimon\n"))
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_bytes((tmp_path / "legacy.pub").read_bytes() +
                                                (tmp_path / "bob.pub").read_bytes())
    (tmp_path / "msg").write_bytes(b"from the old key\n")
    steps = [
        # Signed under the legacy identity, verified by its keyring entry.
        (["-S", "-s", "legacy.sec", "-m", "msg", "-x", "msg.sig"], b""),
        (["-V", "-m", "msg", "-x", "msg.sig"], b"Signature Verified\n"),
        (["-V", "-i", legacy, "-m", "msg", "-x", "msg.sig"], b"Signature Verified\n"),
        # To bob past the legacy entry, and opened by the sender's.
        (["-E", "-i", "bob", "-s", "legacy.sec", "-m", "msg", "-x", "to-bob"], b""),
        (["-D", "-s", "bob.sec", "-x", "to-bob", "-m", "-"], b"from the old key\n"),
        # To the legacy identity by name, and opened with its secret key.
        (["-E", "-i", legacy, "-s", "bob.sec", "-m", "msg", "-x", "to-legacy"], b""),
        (["-D", "-s", "legacy.sec", "-x", "to-legacy", "-m", "-"], b"from the old key\n"),
    ]
    for args, out in steps:
        r = kivo(*args)
        assert (r.status, r.stdout, r.err) == (0, out, ""), args
    assert b"ident:\x8aimon\n" in (tmp_path / "to-bob").read_bytes()


def test_no_home(kivo, tmp_path):
    r = kivo("-G", "-n", env={"HOME": None})
    assert (r.status, r.err) == (1, "kivo: can't find HOME\n")
    assert snapshot(tmp_path) == {"home": None}


def test_key_directory_cannot_be_made(kivo, tmp_path):
    r = kivo("-G", "-n", env={"HOME": str(tmp_path / "missing")})
    assert (r.status, r.err) == (1, "kivo: Unable to create ~/.kivo: No such file or directory\n")
    assert snapshot(tmp_path) == {"home": None}


def test_plain_file_in_place_of_key_directory(kivo, tmp_path, home):
    (home / ".kivo").write_bytes(b"not a directory\n")
    r = kivo("-G", "-n")
    assert (r.status, r.err) == (1, "Can't use default files without ~/.kivo\n" + USAGE)
    assert snapshot(tmp_path) == {"home": None, "home/.kivo": b"not a directory\n"}


def test_existing_secret_key_file_is_kept(kivo, tmp_path, home):
    keydir = home / ".kivo"
    keydir.mkdir(mode=0o700)
    (keydir / "seckey").write_bytes(b"old secret\n")
    (tmp_path / "named.sec").write_bytes(b"old named secret\n")
    before = snapshot(tmp_path)
    path = str(keydir / "seckey")
    r = kivo("-G", "-n")
    assert (r.status, r.err) == (1, f"kivo: can't open {path} for writing: File exists\n")
    r = kivo("-G", "-n", "-p", "named.pub", "-s", "named.sec")
    assert (r.status, r.err) == (1, "kivo: can't open named.sec for writing: File exists\n")
    assert snapshot(tmp_path) == before


def test_link_at_secret_key_path_is_not_followed(kivo, tmp_path):
    os.symlink("target", tmp_path / "k.sec")
    r = kivo("-G", "-n", "-p", "k.pub", "-s", "k.sec")
    assert (r.status, r.err) == (1, "kivo: can't open k.sec for writing: File exists\n")
    assert snapshot(tmp_path) == {"home": None, "k.sec": ("link", "target")}


@pytest.mark.parametrize(
    "args, setup, report",
    [
        ([], lambda t, h: (h / ".kivo" / "pubkey").write_bytes(b"old public\n"),
         "can't open {home}/.kivo/pubkey for writing: File exists"),
        (["-p", "same", "-s", "same"], None, "can't open same for writing: File exists"),
        (["-p", "k.pub", "-s", "k.sec"], lambda t, h: os.symlink("nowhere", t / "k.pub"),
         "can't open k.pub for writing: File exists"),
        (["-p", "missing/k.pub", "-s", "k.sec"], None,
         "can't open missing/k.pub for writing: No such file or directory"),
        (["-p", "x" * 300, "-s", "k.sec"], None, f"can't open {'x' * 300} for writing: File name too long"),
    ],
    ids=["default-pubkey-exists", "same-path", "dangling-link", "no-directory", "name-too-long"],
)
def test_failed_public_key_leaves_no_key_file(kivo, tmp_path, home, args, setup, report):
    # The new secret key was placed before the public key was tried, and
    # goes again: a failed run leaves a whole pair or nothing.
    (home / ".kivo").mkdir(mode=0o700)
    if setup:
        setup(tmp_path, home)
    before = snapshot(tmp_path)
    r = kivo("-G", "-n", *args)
    assert (r.status, r.err, r.stdout) == (1, f"kivo: {report.format(home=home)}\n", b"")
    assert snapshot(tmp_path) == before


def test_directory_that_refuses_the_public_key_leaves_no_key_file(kivo_for_anyone):
    # kivo runs as somebody who may write in rw/ but not in ro/: as root,
    # another user, who runs a copy of the binary that every user can reach.
    root = reachable_dir()
    try:
        (root / "rw").mkdir()
        (root / "ro").mkdir()
        run_as = {}
        if os.geteuid() == 0:
            os.chown(root / "rw", 65534, 65534)
            run_as = {"user": 65534, "group": 65534}
        else:
            os.chmod(root / "ro", 0o555)
        r = subprocess.run([kivo_for_anyone, "-G", "-n", "-p", "ro/k.pub", "-s", "rw/k.sec"], cwd=root,
                           capture_output=True, env={"HOME": str(root), "USER": "tester"}, **run_as)
        assert (r.returncode, r.stderr) == (1, b"kivo: can't open ro/k.pub for writing: Permission denied\n")
        assert snapshot(root) == {"rw": None, "ro": None}
    finally:
        os.chmod(root / "ro", 0o755)
        shutil.rmtree(root)


@pytest.mark.parametrize("caller_ignores_sigxfsz", [True, False])
@pytest.mark.parametrize("limit", [0, 100, 310])
def test_key_file_cut_short_is_never_left_under_its_name(tmp_path, home, limit, caller_ignores_sigxfsz):
    # The secret key file is 311 bytes: a write that stops short of it
    # fails, and neither it nor its temporary file stays. kivo ignores
    # SIGXFSZ itself: the limit is a failed write either way.
    def small_files():
        if caller_ignores_sigxfsz:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    r = subprocess.run([KIVO, "-G", "-n", "-p", "k.pub", "-s", "k.sec"], cwd=tmp_path, capture_output=True,
                       env={"HOME": str(home), "USER": "tester"}, preexec_fn=small_files)
    assert (r.returncode, r.stderr) == (1, b"kivo: write to k.sec: File too large\n")
    assert snapshot(tmp_path) == {"home": None}


def test_secret_key_on_standard_output_public_key_refused(kivo, tmp_path):
    (tmp_path / "k.pub").write_bytes(b"old public\n")
    r = kivo("-G", "-n", "-p", "k.pub", "-s", "-")
    assert (r.status, r.err) == (1, "kivo: can't open k.pub for writing: File exists\n")
    read_seckey(r.stdout)  # written before the public key was tried
    assert snapshot(tmp_path) == {"home": None, "k.pub": b"old public\n"}


# A public key that cannot be written to a full standard output: no key file
# is left, whether the secret key went to a file (taken away again) or out too.
@pytest.mark.parametrize("seckey", ["k.sec", "-"])
def test_write_failure(tmp_path, home, seckey):
    with open("/dev/full", "wb") as full:
        r = subprocess.run([KIVO, "-G", "-n", "-p", "-", "-s", seckey], stdin=subprocess.DEVNULL, stdout=full,
                           stderr=subprocess.PIPE, cwd=tmp_path, env={"HOME": str(home), "USER": "tester"})
    assert (r.returncode, r.stderr) == (1, b"kivo: write to -: No space left on device\n")
    assert snapshot(tmp_path) == {"home": None}


# ---- signals while the public key is written ------------------------------
# With the public key going to a pipe whose buffer is full, the run waits in
# its write with the secret key file already placed: a signal then finds a
# key file to take away again.

def full_pipe():
    """A pipe, both ends, whose buffer is full; and how much it holds."""
    r, w = os.pipe()
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    held = 0
    with contextlib.suppress(BlockingIOError):
        while True:
            held += os.write(w, bytes(4096))
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w, held


def waiting_in_the_public_key_write(tmp_path, home, before_exec=None):
    """Starts -G with the public key to a full pipe and returns once the
    secret key file stands and the run sleeps: (process, read end, bytes
    held before kivo's)."""
    r, w, held = full_pipe()
    proc = subprocess.Popen([KIVO, "-G", "-n", "-p", "-", "-s", "k.sec"], cwd=tmp_path, stdout=w,
                            stderr=subprocess.PIPE, env={"HOME": str(home), "USER": "tester"}, preexec_fn=before_exec)
    os.close(w)
    deadline = time.monotonic() + 30
    while not ((tmp_path / "k.sec").exists() and process_state(proc.pid) == "S"):
        assert proc.poll() is None and time.monotonic() < deadline, "kivo never waited in its write"
        time.sleep(0.005)
    return proc, r, held


def process_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def drained(r):
    data = b""
    while chunk := os.read(r, 1 << 16):
        data += chunk
    os.close(r)
    return data


@pytest.mark.parametrize("signo", ENDING_SIGNALS, ids=signal_name)
def test_signal_while_the_public_key_is_written_leaves_no_key_file(tmp_path, home, signo):
    proc, r, _ = waiting_in_the_public_key_write(tmp_path, home)
    proc.send_signal(signo)
    assert proc.wait(30) == -signo
    os.close(r)
    assert proc.stderr.read() == b""
    assert snapshot(tmp_path) == {"home": None}


def test_closed_standard_output_ends_the_run_by_sigpipe(tmp_path, home):
    proc, r, _ = waiting_in_the_public_key_write(tmp_path, home)
    os.close(r)  # the reader goes away: the waiting write gets SIGPIPE
    assert (proc.wait(30), proc.stderr.read()) == (-signal.SIGPIPE, b"")
    assert snapshot(tmp_path) == {"home": None}


def test_signal_leaves_a_file_put_in_place_of_the_secret_key(tmp_path, home):
    # The placed name is taken away only while it is still the file kivo put
    # there: whoever replaced it keeps their file.
    proc, r, _ = waiting_in_the_public_key_write(tmp_path, home)
    (tmp_path / "other").write_bytes(b"somebody else's file\n")
    os.rename(tmp_path / "other", tmp_path / "k.sec")
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(30) == -signal.SIGTERM
    os.close(r)
    assert snapshot(tmp_path) == {"home": None, "k.sec": b"somebody else's file\n"}


@pytest.mark.parametrize("signo", ENDING_SIGNALS, ids=signal_name)
def test_signal_that_the_caller_ignores_stays_ignored(tmp_path, home, signo):
    # As under nohup: the signal changes nothing, and the run goes on once
    # the pipe is read.
    proc, r, held = waiting_in_the_public_key_write(tmp_path, home,
                                                    before_exec=lambda: signal.signal(signo, signal.SIG_IGN))
    proc.send_signal(signo)
    out = drained(r)
    assert (proc.wait(30), proc.stderr.read()) == (0, b"")
    assert out[:held] == bytes(held)
    check_pair(out[held:], (tmp_path / "k.sec").read_bytes())
