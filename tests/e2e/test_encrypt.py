"""Encryption (-E): the three schemes and their containers, checked here with
an independent implementation of the primitives; the order of reads and
prompts; failures that must leave the output alone."""
import os
import resource
import subprocess

import bcrypt
import pytest

from conftest import KIVO, USAGE
from formats import b64_lines, read_block
from crypt_support import (
    box_open,
    fields,
    install_keyring,
    kivo_tty,
    make_party,
    read_container,
    secretbox_open,
)

MESSAGE = b"attack at dawn\n\0and a zero byte"


@pytest.fixture
def carol(kivo, keys):
    """A party whose secret key has a passphrase."""
    return make_party(kivo, keys, "carol", "carol's secret")


@pytest.fixture
def msg(tmp_path):
    p = tmp_path / "msg"
    p.write_bytes(MESSAGE)
    return p


def ephemeral_key(h, sender, recipient):
    """The ephemeral public key in clear, as the recipient opens it."""
    return box_open(h["ephtag"], h["ephpubkey"], h["ephnonce"], sender.enckey, recipient.secret_enckey)


def open_ephemeral(h, data, sender, recipient):
    return box_open(h["tag"], data, h["nonce"], ephemeral_key(h, sender, recipient), recipient.secret_enckey)


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("rounds_args, rounds, passphrase", [([], 42, b"open sesame"), (["-n"], 0, None)])
def test_passphrase_scheme(kivo, msg, tmp_path, binary, rounds_args, rounds, passphrase):
    args = ["-E", *rounds_args, "-m", "msg"] + (["-b"] if binary else [])
    r = kivo(*args, input=passphrase + b"\n" if passphrase else b"")
    assert (r.status, r.err, r.stdout) == (0, "", b"")
    header, ident, data, is_binary = read_container((tmp_path / "msg.enc").read_bytes())
    h = fields(header)
    assert (is_binary, ident, len(header)) == (binary, "<symmetric>", 64)
    assert (h["symalg"], h["kdfalg"], h["kdfrounds"]) == (b"SP", b"BK", rounds.to_bytes(4, "big"))
    key = bytes(32) if rounds == 0 else bcrypt.kdf(passphrase, h["salt"], 32, rounds, ignore_few_rounds=True)
    assert secretbox_open(h["tag"], data, h["nonce"], key) == MESSAGE


@pytest.mark.parametrize("binary", [False, True])
def test_ephemeral_scheme(kivo, msg, tmp_path, alice, bob, binary):
    # -i plays no part beside -p, and the container names the sender by the
    # ident of its secret key file.
    args = ["-E", "-p", bob.pub, "-i", "nobody", "-s", alice.sec, "-m", "msg", "-x", "out"]
    r = kivo(*args + (["-b"] if binary else []))
    assert (r.status, r.err, r.stdout) == (0, "", b"")
    header, ident, data, is_binary = read_container((tmp_path / "out").read_bytes())
    h = fields(header)
    assert (is_binary, ident, len(header), h["encalg"]) == (binary, "alice", 130, b"eC")
    assert (h["secfingerprint"], h["pubfingerprint"]) == (alice.fingerprint, bob.fingerprint)
    assert open_ephemeral(h, data, alice, bob) == MESSAGE
    # The message is boxed from a key pair of its own, neither party's.
    assert ephemeral_key(h, alice, bob) not in (alice.enckey, bob.enckey)


@pytest.mark.parametrize("binary", [False, True])
def test_static_scheme_opens_for_both_parties(kivo, msg, tmp_path, alice, bob, binary):
    r = kivo(*["-E", "-1", "-p", bob.pub, "-s", alice.sec, "-m", "msg"] + (["-b"] if binary else []))
    assert (r.status, r.err) == (0, "")
    header, ident, data, is_binary = read_container((tmp_path / "msg.enc").read_bytes())
    h = fields(header)
    assert (is_binary, ident, len(header), h["encalg"]) == (binary, "alice", 58, b"CS")
    assert (h["secfingerprint"], h["pubfingerprint"]) == (alice.fingerprint, bob.fingerprint)
    assert box_open(h["tag"], data, h["nonce"], alice.enckey, bob.secret_enckey) == MESSAGE
    assert box_open(h["tag"], data, h["nonce"], bob.enckey, alice.secret_enckey) == MESSAGE


def test_recipient_from_keyring_sender_from_key_directory(kivo, msg, tmp_path, home, alice, bob, carol):
    install_keyring(home, carol, bob, seckey=alice)
    r = kivo("-E", "-i", "bob", "-m", "msg")
    assert (r.status, r.err) == (0, "")
    header, ident, data, _ = read_container((tmp_path / "msg.enc").read_bytes())
    h = fields(header)
    assert (ident, h["pubfingerprint"]) == ("alice", bob.fingerprint)
    assert open_ephemeral(h, data, alice, bob) == MESSAGE


def test_empty_message(kivo, tmp_path, alice, bob):
    (tmp_path / "empty").write_bytes(b"")
    assert kivo("-E", "-p", bob.pub, "-s", alice.sec, "-m", "empty").status == 0
    blob = (tmp_path / "empty.enc").read_bytes()
    assert blob.endswith(b"-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n-----END KIVO ENCRYPTED MESSAGE-----\n")
    header, _, data, _ = read_container(blob)
    assert data == b"" and open_ephemeral(fields(header), data, alice, bob) == b""


@pytest.mark.parametrize(
    "scheme, fresh",
    [
        (["-n"], ["salt", "nonce"]),
        (["-1"], ["nonce"]),
        ([], ["ephpubkey", "ephnonce", "ephtag", "nonce"]),
    ],
)
def test_every_message_is_made_afresh(kivo, msg, tmp_path, alice, bob, scheme, fresh):
    keys = [] if scheme == ["-n"] else ["-p", bob.pub, "-s", alice.sec]
    made = []
    for out in ("one", "two"):
        assert kivo("-E", *scheme, *keys, "-m", "msg", "-x", out).status == 0
        header, _, data, _ = read_container((tmp_path / out).read_bytes())
        made.append((fields(header), data))
    (h1, d1), (h2, d2) = made
    assert d1 != d2
    for name in fresh:
        assert h1[name] != h2[name], name
    if "ephpubkey" in fresh:
        # Boxed under a fresh nonce, even one key pair used twice would look
        # new: the keys themselves, in clear, must differ.
        assert ephemeral_key(h1, alice, bob) != ephemeral_key(h2, alice, bob)
        # Each header's two boxes have nonces of their own, never one twice.
        assert h1["ephnonce"] != h1["nonce"] and h2["ephnonce"] != h2["nonce"]


def test_static_flag_without_recipient_is_the_passphrase_scheme(kivo, msg, tmp_path):
    assert kivo("-E", "-1", "-n", "-m", "msg").status == 0
    header, ident, _, _ = read_container((tmp_path / "msg.enc").read_bytes())
    assert (header[:2], ident) == (b"SP", "<symmetric>")


def test_secret_key_without_recipient_is_refused_before_anything_is_read(kivo, tmp_path):
    (tmp_path / "out").write_bytes(b"old")
    r = kivo("-E", "-s", "no.sec", "-m", "no-such-message", "-x", "out")
    assert (r.status, r.err) == (1, "specify a pubkey or ident\n" + USAGE)
    assert (tmp_path / "out").read_bytes() == b"old"


@pytest.mark.parametrize(
    "args, stdin, report",
    [
        (["-n", "-m", "nofile"], b"", "can't open nofile for reading: No such file or directory"),
        (["-m", "msg"], b"", "please provide a password"),
        (["-p", "no.pub", "-s", "{alice}", "-m", "msg"], b"", "can't open no.pub for reading: No such file or directory"),
        (["-i", "zed", "-s", "{alice}", "-m", "msg"], b"", "unable to find a pubkey for zed"),
        (["-p", "{bob}", "-s", "{carol}", "-m", "msg"], b"wrong\n", "sym decryption failed"),
        (["-1", "-p", "{bob}", "-s", "{carol}", "-m", "msg"], b"wrong\n", "sym decryption failed"),
        (["-1", "-p", "{bob}", "-s", "{alice}", "-m", "nofile"], b"", "can't open nofile for reading: No such file or directory"),
        (["-p", "{bob}", "-s", "{alice}", "-m", "nofile"], b"", "can't open nofile for reading: No such file or directory"),
    ],
)
def test_failure_leaves_existing_output_untouched(kivo, msg, tmp_path, home, alice, bob, carol, args, stdin, report):
    install_keyring(home, bob)
    paths = {"alice": alice.sec, "bob": bob.pub, "carol": carol.sec}
    args = [a.format(**paths) for a in args]
    (tmp_path / "out").write_bytes(b"old")
    r = kivo("-E", *args, "-x", "out", input=stdin)
    assert (r.status, r.err, r.stdout) == (1, f"kivo: {report}\n", b"")
    assert (tmp_path / "out").read_bytes() == b"old"


@pytest.mark.parametrize(
    "scheme, prompted",
    [
        (["-1", "-p", "{bob}", "-s", "{carol}"], True),  # the passphrase comes before the message
        (["-p", "{bob}", "-s", "{carol}"], False),
        ([], False),
    ],
)
def test_missing_message_and_the_prompt(tmp_path, home, bob, carol, scheme, prompted):
    args = [a.format(bob=bob.pub, carol=carol.sec) for a in scheme]
    r = kivo_tty(home, tmp_path, ["-E", *args, "-m", "nofile", "-x", "out"], answers=[carol.passphrase])
    assert (r.status, r.err) == (1, "kivo: can't open nofile for reading: No such file or directory\n")
    assert r.tty.startswith("passphrase: ") == prompted and (prompted or r.tty == "")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "scheme, message, missing",
    [
        (["-1"], "msg", "no.pub"),  # the recipient's key is found before the passphrase is asked
        ([], "msg", "no.pub"),
        ([], "nofile", "nofile"),  # the message is read before the recipient's key is looked for
    ],
)
def test_missing_recipient_key_and_the_prompt(tmp_path, home, msg, carol, scheme, message, missing):
    args = ["-E", *scheme, "-p", "no.pub", "-s", carol.sec, "-m", message, "-x", "out"]
    r = kivo_tty(home, tmp_path, args, answers=[carol.passphrase])
    assert (r.status, r.err, r.tty) == (1, f"kivo: can't open {missing} for reading: No such file or directory\n", "")
    assert not (tmp_path / "out").exists()


def test_message_on_stdin_takes_the_passphrase_from_the_terminal(tmp_path, home):
    r = kivo_tty(home, tmp_path, ["-E", "-m", "-", "-x", "out"], answers=["tty pass", "tty pass"],
                 input=MESSAGE)
    assert (r.status, r.err) == (0, "")
    assert "passphrase: " in r.tty and "confirm passphrase: " in r.tty
    header, _, data, _ = read_container((tmp_path / "out").read_bytes())
    h = fields(header)
    assert secretbox_open(h["tag"], data, h["nonce"], bcrypt.kdf(b"tty pass", h["salt"], 32, 42, ignore_few_rounds=True)) == MESSAGE


@pytest.mark.parametrize("answers", [["one", "two"], ["two", "one"]])
def test_mistyped_confirmation_writes_nothing(tmp_path, home, msg, answers):
    r = kivo_tty(home, tmp_path, ["-E", "-m", "msg", "-x", "out"], answers=answers)
    assert (r.status, r.err) == (1, "kivo: passwords don't match\n")
    assert not (tmp_path / "out").exists()


def test_sender_key_with_passphrase_on_the_terminal(tmp_path, home, msg, bob, carol):
    r = kivo_tty(home, tmp_path, ["-E", "-p", bob.pub, "-s", carol.sec, "-m", "-", "-x", "out"],
                 answers=[carol.passphrase], input=MESSAGE)
    assert (r.status, r.err, r.tty.count("passphrase: ")) == (0, "", 1)
    header, ident, data, _ = read_container((tmp_path / "out").read_bytes())
    assert ident == "carol" and open_ephemeral(fields(header), data, carol, bob) == MESSAGE


@pytest.mark.parametrize("scheme", [["-1"], []])
def test_unusable_recipient_key_is_refused(kivo, msg, tmp_path, alice, bob, scheme):
    # An all-zero Curve25519 key gives no shared secret: nothing may be
    # written, least of all the message in clear.
    ident, record = read_block(bob.pub.read_bytes())
    bad = tmp_path / "bad.pub"
    bad.write_bytes(b"-----BEGIN KIVO PUBLIC KEY-----\nident:bob\n" + b64_lines(record[:44] + bytes(32)) +
                    b"-----END KIVO PUBLIC KEY-----\n")
    r = kivo("-E", *scheme, "-p", bad, "-s", alice.sec, "-m", "msg", "-x", "out")
    assert (r.status, r.err) == (1, "kivo: pub encryption failed\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("binary", [[], ["-b"]])
def test_failed_write_is_reported(kivo, msg, binary):
    r = kivo("-E", "-n", *binary, "-m", "msg", "-x", "/dev/full")
    assert (r.status, r.err) == (1, "kivo: write to /dev/full: No space left on device\n")


def test_standard_output(kivo, msg, tmp_path):
    r = kivo("-E", "-n", "-m", "msg", "-x", "-")
    assert (r.status, r.err) == (0, "")
    header, _, data, _ = read_container(r.stdout)
    h = fields(header)
    assert secretbox_open(h["tag"], data, h["nonce"], bytes(32)) == MESSAGE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "msg"]


def test_no_memory_for_the_armor_leaves_existing_output_untouched(tmp_path, home):
    # The message fits in memory, its base64 does not: the report comes
    # before the output is opened.
    size = 64 << 20
    (tmp_path / "big").write_bytes(bytes(size))
    (tmp_path / "big.enc").write_bytes(b"old")

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (120 << 20, 120 << 20))

    r = subprocess.run([KIVO, "-E", "-n", "-m", "big"], cwd=tmp_path, env={"HOME": str(home)},
                       capture_output=True, preexec_fn=limit)
    need = (size + 2) // 3 * 4 + (size + 56) // 57 + 1  # the base64 in its lines, and a zero byte
    assert (r.returncode, r.stderr) == (1, f"kivo: malloc {need}: Cannot allocate memory\n".encode())
    assert (tmp_path / "big.enc").read_bytes() == b"old"


# The largest output that reads back in every way kivo reads (a pipe takes at
# most 2^30 - 1 bytes), and a container's length by its layout.
LARGEST_OUTPUT = 2**30 - 1
HEADER = {"SP": 64, "CS": 58, "eC": 130}


def b64_lines_length(n):
    chars = (n + 2) // 3 * 4
    return chars + (chars + 75) // 76


def container_length(n, kind, ident, binary):
    if binary:
        return 4 + HEADER[kind] + 4 + len(ident) + n
    return 39 + len(f"ident:{ident}\n") + b64_lines_length(HEADER[kind]) + 44 + b64_lines_length(n) + 37


def largest_message(kind, ident, binary):
    lo, hi = 0, 2**30
    while lo < hi:
        mid = (lo + hi + 1) // 2
        lo, hi = (mid, hi) if container_length(mid, kind, ident, binary) <= LARGEST_OUTPUT else (lo, mid - 1)
    return lo


@pytest.fixture
def sparse(tmp_path):
    """sparse(size) makes tmp_path/big, `size` zero bytes that take no room on
    disk. The gigabyte outputs of the test are removed afterwards."""

    def make(size):
        with open(tmp_path / "big", "wb") as f:
            f.truncate(size)

    yield make
    for p in tmp_path.iterdir():
        if p.is_file() and p.stat().st_blocks > 2048:
            p.unlink()


@pytest.mark.parametrize(
    "args, kind, ident, binary, opener, through",
    [
        pytest.param(["-n"], "SP", "<symmetric>", False, [], "file", id="passphrase-armored"),
        # 2^30 - 1 bytes exactly, through a pipe, the strictest way in.
        pytest.param(["-b", "-p", "{bob}", "-s", "{alice}"], "eC", "alice", True, ["-p", "{alice}", "-s", "{bob_sec}"],
                     "pipe", id="ephemeral-binary"),
    ],
)
def test_largest_message_encrypts_and_decrypts(kivo, tmp_path, sparse, alice, bob, args, kind, ident, binary, opener,
                                               through):
    n = largest_message(kind, ident, binary)
    sparse(n)
    r = kivo("-E", *[a.format(alice=alice.sec, bob=bob.pub) for a in args], "-m", "big", "-x", "big.enc")
    assert (r.status, r.err, r.stdout) == (0, "", b"")
    assert (tmp_path / "big.enc").stat().st_size == container_length(n, kind, ident, binary)
    opener = [a.format(alice=alice.pub, bob_sec=bob.sec) for a in opener]
    env = {"HOME": str(tmp_path / "home")}
    if through == "file":
        d = subprocess.run([KIVO, "-D", *opener, "-x", "big.enc", "-m", "/dev/null"], capture_output=True,
                           cwd=tmp_path, env=env)
    else:
        with open(tmp_path / "big.enc", "rb") as f:
            cat = subprocess.Popen(["cat"], stdin=f, stdout=subprocess.PIPE)
            d = subprocess.run([KIVO, "-D", *opener, "-x", "-", "-m", "/dev/null"], stdin=cat.stdout,
                               capture_output=True, cwd=tmp_path, env=env)
            cat.stdout.close()
            cat.wait()
    assert (d.returncode, d.stderr, d.stdout) == (0, b"", b"")


@pytest.mark.parametrize(
    "args, kind, ident, binary, prompted",
    [
        pytest.param([], "SP", "<symmetric>", False, False, id="passphrase-armored"),
        pytest.param(["-b"], "SP", "<symmetric>", True, False, id="passphrase-binary"),
        pytest.param(["-p", "{bob}", "-s", "{carol}"], "eC", "carol", False, False, id="ephemeral-armored"),
        pytest.param(["-b", "-p", "{bob}", "-s", "{carol}"], "eC", "carol", True, False, id="ephemeral-binary"),
        # The static-key scheme reads the message only after the passphrase.
        pytest.param(["-1", "-b", "-p", "{bob}", "-s", "{carol}"], "CS", "carol", True, True, id="static-binary"),
    ],
)
def test_message_one_byte_too_large_for_its_container_is_refused(tmp_path, home, sparse, bob, carol, args, kind,
                                                                 ident, binary, prompted):
    sparse(largest_message(kind, ident, binary) + 1)
    (tmp_path / "out").write_bytes(b"old")
    args = [a.format(bob=bob.pub, carol=carol.sec) for a in args]
    r = kivo_tty(home, tmp_path, ["-E", *args, "-m", "big", "-x", "out"],
                 answers=[carol.passphrase, carol.passphrase])
    hint = "" if binary else "; -b may fit"
    assert (r.status, r.err, r.stdout) == (1, f"kivo: encrypted message of big would be too large to read back{hint}\n",
                                           b"")
    assert r.tty == ("passphrase: \r\n" if prompted else "")
    assert (tmp_path / "out").read_bytes() == b"old"
