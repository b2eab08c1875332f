"""The ident line of every file kivo reads can show only the identity it holds:
a control byte on it (a carriage return that is not the line's end, an escape
sequence, DEL) makes the file refused, with the report its reader gives for a
missing identity, before any prompt and without touching an output. CR LF
line ends and tabs read as before."""
import os
import shutil
import subprocess

import pytest

from conftest import KIVO
from crypt_support import kivo_tty, read_container, write_container

MESSAGE = b"Pay Bob $100 -- Alice\n"
EXISTING = b"an output that was there before\n"
IDENT = b"ident:alice\n"


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    """alice's and bob's keys (with passphrases), alice's signatures of a
    message and a container from alice to bob, made once for the module."""
    d = tmp_path_factory.mktemp("made")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(d)}

    def kivo(*args, input=b""):
        r = subprocess.run([KIVO, *map(str, args)], input=input, capture_output=True, cwd=d, env=env)
        assert r.returncode == 0, r.stderr
    for name in ("alice", "bob"):
        kivo("-G", "-i", name, "-p", f"{name}.pub", "-s", f"{name}.sec", input=f"{name}-pw\n".encode())
    (d / "msg").write_bytes(MESSAGE)
    for args in (["-x", "msg.sig"], ["-e", "-x", "msg.signed"]):
        kivo("-S", "-s", "alice.sec", "-m", "msg", *args, input=b"alice-pw\n")
    for name, flag in (("eC.armored", []), ("eC.binary", ["-b"])):
        kivo("-E", *flag, "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", name, input=b"alice-pw\n")
    return d


@pytest.fixture
def world(made, tmp_path, home):
    """The files made once, in tmp_path, and a keyring of both keys."""
    for f in made.iterdir():
        shutil.copy(f, tmp_path / f.name)
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_bytes((made / "alice.pub").read_bytes() + (made / "bob.pub").read_bytes())


# reader: (file whose ident line is changed, arguments (H: the changed file),
# passphrase a successful run asks for, what a failure must leave)
READERS = {
    "public key file": ("alice.pub", ["-V", "-p", "H", "-m", "msg", "-x", "msg.sig"], None, None),
    "keyring, verifying": ("KEYRING", ["-V", "-m", "msg", "-x", "msg.sig"], None, None),
    "keyring, decrypting": ("KEYRING", ["-D", "-s", "bob.sec", "-x", "eC.armored", "-m", "out"], "bob-pw", "absent"),
    "secret key file": ("alice.sec", ["-S", "-s", "H", "-m", "msg", "-x", "out"], "alice-pw", "keep"),
    "signature": ("msg.sig", ["-V", "-p", "alice.pub", "-m", "msg", "-x", "H"], None, None),
    "signed message": ("msg.signed", ["-V", "-p", "alice.pub", "-x", "H"], None, None),
    "armored container": ("eC.armored", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "H", "-m", "out"],
                          "bob-pw", "absent"),
}

# the ident line, and the report (None: the file reads as before)
LINES = [
    (b"ident:alice\rident:mallory\n", "kivo: no ident found: ident:alice\\x0dident:mallory\n"),
    (b"ident:alice\x1b[8m hidden\n", "kivo: no ident found: ident:alice\\x1b[8m hidden\n"),
    (b"ident:alice \x7f\n", "kivo: no ident found: ident:alice \\x7f\n"),
    (b"ident:alice\r\r\n", "kivo: no ident found: ident:alice\\x0d\\x0d\n"),
    (b"ident:alice\r\n", None),
    (b"ident:alice\tfrom work\n", None),
]


def run_reader(tmp_path, home, reader, change):
    """Runs `reader` over its file with `change` applied; returns the result and
    the output's bytes (None when there is none)."""
    source, args, passphrase, guard = READERS[reader]
    target = home / ".kivo" / "pubkeyring" if source == "KEYRING" else tmp_path / "H"
    original = (tmp_path / "alice.pub").read_bytes() if source == "KEYRING" else (tmp_path / source).read_bytes()
    changed = change(original)
    assert changed != original
    if source == "KEYRING":
        changed += (tmp_path / "bob.pub").read_bytes()
    target.write_bytes(changed)
    out = tmp_path / "out"
    if guard == "keep":
        out.write_bytes(EXISTING)
    r = kivo_tty(home, tmp_path, args, answers=[passphrase] if passphrase else [])
    return r, out.read_bytes() if out.exists() else None


@pytest.mark.parametrize("line, report", LINES, ids=[repr(line) for line, _ in LINES])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_ident_line_shows_what_it_holds(world, tmp_path, home, reader, line, report):
    r, out = run_reader(tmp_path, home, reader, lambda data: data.replace(IDENT, line, 1))
    guard = READERS[reader][3]
    if report is None:
        assert (r.status, r.err) == (0, ""), r.err
        if guard:
            assert out is not None and out != EXISTING
        return
    assert (r.status, r.err, r.stdout, r.tty) == (1, report, b"", "")
    assert out == (EXISTING if guard == "keep" else None)


@pytest.mark.parametrize("reader", ["public key file", "secret key file", "signature"])
def test_key_files_with_crlf_line_ends_still_read(world, tmp_path, home, reader):
    r, _ = run_reader(tmp_path, home, reader, lambda data: data.replace(b"\n", b"\r\n"))
    assert (r.status, r.err) == (0, "")


@pytest.mark.parametrize(
    "ident, opens",
    [(b"alice\rmallory", False), (b"alice\x1b[8m", False), (b"alice\r", False), (b"a\0b", False),
     (b"alice\tfrom work", True)],
)
def test_binary_container_identity_field(world, tmp_path, home, ident, opens):
    header, _, data, _ = read_container((tmp_path / "eC.binary").read_bytes())
    (tmp_path / "H").write_bytes(write_container(header, ident, data, True))
    args = ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "H", "-m", "out"]
    r = kivo_tty(home, tmp_path, args, answers=["bob-pw"])
    if opens:
        assert (r.status, r.err) == (0, "")
        assert (tmp_path / "out").read_bytes() == MESSAGE
        return
    assert (r.status, r.err, r.tty) == (1, "kivo: invalid encrypted message: H\n", "")
    assert not (tmp_path / "out").exists()
