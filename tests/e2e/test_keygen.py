"""kivo -G: key pairs into the key directory or named files, and what a
refused run leaves behind (nothing new, existing files untouched)."""
import contextlib
import os
import resource
import shutil
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import KIVO, USAGE, reachable_dir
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


@pytest.mark.parametrize("ident, shown", [("a\x1bb", "a\\x1bb"), ("alice\x7f", "alice\\x7f"), ("\x01x", "\\x01x")])
def test_identity_with_a_control_byte_is_refused(tmp_path, home, ident, shown):
    # Every reader refuses such an ident line: the keys, and all made with
    # them, would never open. Refused before the prompt, with nothing written.
    r = kivo_tty(home, tmp_path, ["-G", "-i", ident, "-p", "k.pub", "-s", "k.sec"], answers=["pw", "pw"])
    assert (r.status, r.stdout, r.tty) == (1, b"", "")
    assert r.err == f'kivo: invalid ident "{shown}": it must not hold control characters\n'
    assert snapshot(tmp_path) == {"home": None}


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


@pytest.mark.parametrize("limit", [0, 100, 310])
def test_key_file_cut_short_is_never_left_under_its_name(tmp_path, home, limit):
    # The secret key file is 311 bytes: a write that stops short of it
    # fails, and neither it nor its temporary file stays.
    def small_files():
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
