"""Decryption (-D): every kind of message, the keys each needs, and the rule
that a failed decryption never creates, truncates or changes the output."""
import os
import resource
import subprocess

import pytest

from conftest import KIVO
from crypt_support import (
    LAYOUT,
    anonymous_message,
    install_keyring,
    kivo_tty,
    make_party,
    read_container,
    write_container,
)

MESSAGE = bytes(range(256)) * 3 + b"\n\0tail"


@pytest.fixture
def carol(kivo, keys):
    return make_party(kivo, keys, "carol")


@pytest.fixture
def dave(kivo, keys):
    """A recipient whose secret key has a passphrase."""
    return make_party(kivo, keys, "dave", "dave's secret")


def encrypt(kivo, tmp_path, message, *args, input=b""):
    (tmp_path / "plain").write_bytes(message)
    r = kivo("-E", *args, "-m", "plain", "-x", "sealed", input=input)
    assert r.status == 0, r.err
    (tmp_path / "plain").unlink()
    return (tmp_path / "sealed").read_bytes()


@pytest.mark.parametrize("binary", [[], ["-b"]])
@pytest.mark.parametrize("message", [b"", b"x", MESSAGE, os.urandom(1 << 20)], ids=["empty", "1", "mixed", "1MiB"])
@pytest.mark.parametrize("scheme", ["no passphrase", "passphrase", "ephemeral", "ephemeral keyring", "static"])
def test_round_trip(kivo, tmp_path, home, alice, bob, scheme, message, binary):
    enc, dec, stdin = {
        "no passphrase": (["-n"], [], b""),
        "passphrase": ([], [], b"pass phrase\n"),
        "ephemeral": (["-p", bob.pub, "-s", alice.sec], ["-p", alice.pub, "-s", bob.sec], b""),
        "ephemeral keyring": (["-i", "bob", "-s", alice.sec], ["-s", bob.sec], b""),
        "static": (["-1", "-p", bob.pub, "-s", alice.sec], ["-p", alice.pub, "-s", bob.sec], b""),
    }[scheme]
    install_keyring(home, alice, bob)
    encrypt(kivo, tmp_path, message, *enc, *binary, input=stdin)
    r = kivo("-D", *dec, "-x", "sealed", "-m", "plain", input=stdin)
    assert (r.status, r.err, r.stdout) == (0, "", b"")
    assert (tmp_path / "plain").read_bytes() == message


def test_static_message_opens_for_the_sender_too(kivo, tmp_path, alice, bob):
    encrypt(kivo, tmp_path, MESSAGE, "-1", "-p", bob.pub, "-s", alice.sec)
    r = kivo("-D", "-p", bob.pub, "-s", alice.sec, "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == MESSAGE


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("message", [b"", MESSAGE], ids=["empty", "mixed"])
def test_anonymous_message_needs_the_secret_key_alone(kivo, tmp_path, bob, binary, message):
    # No key directory, no keyring; the ident names nobody.
    header, data = anonymous_message(bob, message)
    (tmp_path / "anon").write_bytes(write_container(header, "somebody", data, binary))
    r = kivo("-D", "-s", bob.sec, "-x", "anon", "-m", "plain")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == message


@pytest.mark.parametrize("binary", [[], ["-b"]], ids=["armored", "binary"])
@pytest.mark.parametrize(
    "kind, naming, refusal",
    [
        ("passphrase", ["-p", "alice.pub"], "-p names a sender, but sealed is a passphrase message"),
        ("passphrase", ["-p", "nowhere.pub"], "-p names a sender, but sealed is a passphrase message"),
        ("anonymous", ["-p", "alice.pub"], "-p names a sender, but sealed is an anonymous message"),
        ("anonymous", ["-p", "nowhere.pub"], "-p names a sender, but sealed is an anonymous message"),
        ("ephemeral", ["-p", "alice.pub"], None),
        ("static", ["-p", "alice.pub"], None),
        ("passphrase", ["-i", "alice"], "-i alice names a sender, but sealed is a passphrase message"),
        ("passphrase", ["-i", "nowhere"], "-i nowhere names a sender, but sealed is a passphrase message"),
        ("anonymous", ["-i", "alice"], "-i alice names a sender, but sealed is an anonymous message"),
        ("anonymous", ["-i", "nowhere"], "-i nowhere names a sender, but sealed is an anonymous message"),
        ("anonymous", ["-i", "evil\x1b[2K"], "-i evil\\x1b[2K names a sender, but sealed is an anonymous message"),
        ("ephemeral", ["-i", "alice"], None),
        ("static", ["-i", "alice"], None),
        # With -p, -p names the sender, whatever -i says.
        ("passphrase", ["-i", "alice", "-p", "alice.pub"], "-p names a sender, but sealed is a passphrase message"),
        ("anonymous", ["-p", "alice.pub", "-i", "alice"], "-p names a sender, but sealed is an anonymous message"),
    ],
)
def test_sender_named_with_p_or_i_is_checked_or_refused(kivo, tmp_path, home, alice, dave, kind, naming, refusal,
                                                         binary):
    # -p or -i asks for the sender to be authenticated: a kind that
    # authenticates none is refused before any key is read and before any
    # prompt, whatever they name, leaving the output as it was. (With -i the
    # keyring holds alice's key; nowhere is in no keyring and no file.)
    if kind == "anonymous":
        header, data = anonymous_message(dave, MESSAGE)
        (tmp_path / "sealed").write_bytes(write_container(header, "alice", data, bool(binary)))
    else:
        args = {"passphrase": [], "ephemeral": ["-p", dave.pub, "-s", alice.sec],
                "static": ["-1", "-p", dave.pub, "-s", alice.sec]}[kind]
        encrypt(kivo, tmp_path, MESSAGE, *args, *binary, input=b"shared\n")
    if "-i" in naming:
        install_keyring(home, alice)
    (tmp_path / "plain").write_bytes(b"old")
    answers = ["shared"] if kind == "passphrase" else [dave.passphrase]
    opening = ["-D", "-s", dave.sec, "-x", "sealed", "-m", "plain"]
    named = [tmp_path / "keys" / a if a.endswith(".pub") else a for a in naming]
    r = kivo_tty(home, tmp_path, [*opening, *named], answers=answers)
    if refusal is None:
        assert (r.status, r.err, r.tty.count("passphrase: ")) == (0, "", 1)
        assert (tmp_path / "plain").read_bytes() == MESSAGE
        return
    report = f"kivo: {refusal}: it authenticates no sender\n"
    assert (r.status, r.err, r.stdout, r.tty) == (1, report, b"", "")
    assert (tmp_path / "plain").read_bytes() == b"old"
    # Without -p or -i it opens as before.
    r = kivo_tty(home, tmp_path, opening, answers=answers)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == MESSAGE


def test_sender_is_looked_up_by_the_message_ident(kivo, tmp_path, home, alice, bob, carol):
    install_keyring(home, carol, alice, seckey=bob)
    encrypt(kivo, tmp_path, MESSAGE, "-p", bob.pub, "-s", alice.sec)
    r = kivo("-D", "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == MESSAGE


MISMATCH = (1, "kivo: fingerprint mismatch\n")


@pytest.mark.parametrize(
    "scheme, carried, opener, args, expected",
    [
        # alice's message to bob, opened by bob naming alice
        ("ephemeral", "alice", "bob", ["-i", "alice"], (0, "")),
        ("static", "alice", "bob", ["-i", "alice"], (0, "")),
        # the static one read back by alice, naming bob, the recipient
        ("static", "alice", "alice", ["-i", "bob"], (0, "")),
        # whatever identity the message carries
        ("ephemeral", "carol", "bob", ["-i", "alice"], (0, "")),
        ("static", "carol", "bob", ["-i", "alice"], (0, "")),
        ("static", "carol", "alice", ["-i", "bob"], (0, "")),
        ("ephemeral", "carol", "bob", [], MISMATCH),  # without -i, carol's entry
        ("ephemeral", "alice", "bob", [], (0, "")),
        # a name that is not the other party's
        ("ephemeral", "alice", "bob", ["-i", "carol"], MISMATCH),
        ("ephemeral", "alice", "bob", ["-i", "bob"], MISMATCH),
        ("static", "alice", "bob", ["-i", "carol"], MISMATCH),
        ("static", "alice", "alice", ["-i", "carol"], MISMATCH),
        ("static", "alice", "alice", ["-i", "alice"], MISMATCH),
        ("ephemeral", "alice", "bob", ["-i", "nobody"], (1, "kivo: unable to find a pubkey for nobody\n")),
        # with -p, -p is the key, whatever -i says
        ("ephemeral", "alice", "bob", ["-i", "carol", "-p", "alice.pub"], (0, "")),
        ("static", "alice", "alice", ["-p", "bob.pub", "-i", "alice"], (0, "")),
        ("ephemeral", "alice", "bob", ["-i", "alice", "-p", "carol.pub"], MISMATCH),
    ],
)
def test_named_sender(kivo, tmp_path, home, alice, bob, carol, scheme, carried, opener, args, expected):
    # -i names the keyring entry that is the other party's key: the sender's,
    # or for a static-key message read back by its sender, the recipient's.
    install_keyring(home, alice, bob, carol)
    blob = encrypt(kivo, tmp_path, MESSAGE, *(["-1"] if scheme == "static" else []), "-p", bob.pub, "-s", alice.sec)
    header, _, data, binary = read_container(blob)
    (tmp_path / "sealed").write_bytes(write_container(header, carried, data, binary))
    seckey = {"alice": alice, "bob": bob}[opener].sec
    given = [tmp_path / "keys" / a if a.endswith(".pub") else a for a in args]
    r = kivo("-D", *given, "-s", seckey, "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == expected
    if expected[0] == 0:
        assert (tmp_path / "plain").read_bytes() == MESSAGE
    else:
        assert not (tmp_path / "plain").exists()


# Single-byte changes. Each field of each kind, flipped byte by byte, and the
# report it must give. kdfrounds is flipped only in its lowest byte: the
# others ask for up to 2^32 rounds, which is allowed but slow.
EXPECTED = {
    "symalg": "invalid encrypted message: sealed",
    "encalg": "invalid encrypted message: sealed",
    "kdfalg": "unsupported KDF",
    "kdfrounds": "sym decryption failed",
    "salt": "sym decryption failed",
    "secfingerprint": "fingerprint mismatch",
    "pubfingerprint": "fingerprint mismatch",
    "data": None,  # the kind's own decryption failure
}


def flips(header, data):
    kind = header[:2]
    failure = "sym decryption failed" if kind == b"SP" else "pub decryption failed"
    for name, (offset, width) in LAYOUT[kind].items():
        positions = [offset + 3] if name == "kdfrounds" else range(offset, offset + width)
        for i in positions:
            changed = bytearray(header)
            changed[i] ^= 0x01
            yield f"{name}[{i - offset}]", bytes(changed), data, EXPECTED.get(name) or failure
    for i in range(len(data)):
        changed = bytearray(data)
        changed[i] ^= 0x80
        yield f"data[{i}]", header, bytes(changed), failure


@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("kind", ["SP", "SP with passphrase", "eC", "CS", "CS by the sender", "eS"])
def test_every_single_byte_change_is_refused(kivo, tmp_path, alice, bob, kind, binary):
    message = b"sixteen bytes!!\n"
    stdin = b"x\n"
    if kind == "SP":
        blob = encrypt(kivo, tmp_path, message, "-n")
        dec = []
    elif kind == "SP with passphrase":
        stdin = b"pass\n"
        blob = encrypt(kivo, tmp_path, message, input=stdin)
        dec = []
    elif kind == "eC":
        blob = encrypt(kivo, tmp_path, message, "-p", bob.pub, "-s", alice.sec)
        dec = ["-p", alice.pub, "-s", bob.sec]
    elif kind == "CS":
        blob = encrypt(kivo, tmp_path, message, "-1", "-p", bob.pub, "-s", alice.sec)
        dec = ["-p", alice.pub, "-s", bob.sec]
    elif kind == "CS by the sender":
        blob = encrypt(kivo, tmp_path, message, "-1", "-p", bob.pub, "-s", alice.sec)
        dec = ["-p", bob.pub, "-s", alice.sec]
    else:
        header, data = anonymous_message(bob, message)
        blob = write_container(header, "", data, False)
        dec = ["-s", bob.sec]
    header, ident, data, _ = read_container(blob)
    cases = list(flips(header, data))
    if kind == "SP with passphrase":
        cases = [c for c in cases if c[0].startswith(("salt", "kdfrounds"))]
    elif kind == "SP":
        cases = [c for c in cases if not c[0].startswith("salt")]  # no passphrase: the salt plays no part
    assert cases
    (tmp_path / "plain").write_bytes(b"old")
    wrong = []
    for name, h, d, report in cases:
        (tmp_path / "sealed").write_bytes(write_container(h, ident, d, binary))
        r = kivo("-D", *dec, "-x", "sealed", "-m", "plain", input=stdin)
        if (r.status, r.err) != (1, f"kivo: {report}\n") or (tmp_path / "plain").read_bytes() != b"old":
            wrong.append((name, r.status, r.err))
    assert wrong == []
    # Unchanged, the same container opens: the refusals above are the changes'.
    (tmp_path / "sealed").write_bytes(write_container(header, ident, data, binary))
    r = kivo("-D", *dec, "-x", "sealed", "-m", "plain", input=stdin)
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == message


@pytest.mark.parametrize(
    "header",
    [b"SP" + bytes(61), b"CS" + bytes(62), b"eC" + bytes(129), b"eS" + bytes(130), b"XY" + bytes(62), b""],
    ids=["SP 63", "CS 64", "eC 129", "eS 132", "XY 64", "empty"],
)
def test_kind_and_length_must_agree(kivo, tmp_path, header):
    (tmp_path / "sealed").write_bytes(write_container(header, "x", b"data", False))
    r = kivo("-D", "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == (1, "kivo: invalid encrypted message: sealed\n")
    assert not (tmp_path / "plain").exists()


@pytest.mark.parametrize(
    "blob, report",
    [
        (b"KMB\0eC" + bytes(100), "invalid encrypted message: sealed"),
        (b"-----BEGIN KIVO ENCRYPTED MESSAGE-----\nno ident here\n" + b"QUFB\n" * 1000,
         "no ident found: no ident here"),
        (b"-----BEGIN KIVO ENCRYPTED MESSAGE-----\nident:x", "invalid header"),
    ],
    ids=["short binary", "no ident", "ident line without end"],
)
def test_malformed_container_is_reported_without_output(kivo, tmp_path, blob, report):
    (tmp_path / "sealed").write_bytes(blob)
    r = kivo("-D", "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == (1, f"kivo: {report}\n")
    assert not (tmp_path / "plain").exists()


def test_wrong_passphrase_leaves_output_untouched(kivo, tmp_path):
    encrypt(kivo, tmp_path, MESSAGE, input=b"right\n")
    (tmp_path / "plain").write_bytes(b"old")
    r = kivo("-D", "-x", "sealed", "-m", "plain", input=b"wrong\n")
    assert (r.status, r.err) == (1, "kivo: sym decryption failed\n")
    assert (tmp_path / "plain").read_bytes() == b"old"


def test_foreign_kdf_is_refused_before_any_prompt(kivo, tmp_path, home):
    header, ident, data, _ = read_container(encrypt(kivo, tmp_path, MESSAGE, input=b"pw\n"))
    (tmp_path / "sealed").write_bytes(write_container(header[:2] + b"XK" + header[4:], ident, data, False))
    r = kivo_tty(home, tmp_path, ["-D", "-x", "sealed", "-m", "plain"], answers=["pw"])
    assert (r.status, r.err, r.tty) == (1, "kivo: unsupported KDF\n", "")
    assert not (tmp_path / "plain").exists()


def test_no_passphrase_message_asks_nothing(kivo, tmp_path, home):
    encrypt(kivo, tmp_path, MESSAGE, "-n")
    r = kivo_tty(home, tmp_path, ["-D", "-x", "sealed", "-m", "plain"])
    assert (r.status, r.err, r.tty) == (0, "", "")
    assert (tmp_path / "plain").read_bytes() == MESSAGE


def test_wrong_keys_are_found_out_after_the_prompt(kivo, tmp_path, alice, carol, dave):
    encrypt(kivo, tmp_path, MESSAGE, "-p", dave.pub, "-s", alice.sec)
    for args in (["-p", carol.pub, "-s", dave.sec], ["-p", alice.pub, "-s", carol.sec]):
        answers = [dave.passphrase] if dave.sec in args else []
        r = kivo_tty(tmp_path / "home", tmp_path, ["-D", *args, "-x", "sealed", "-m", "plain"], answers=answers)
        assert (r.status, r.err) == (1, "kivo: fingerprint mismatch\n")
        assert r.tty.startswith("passphrase: ") == bool(answers)
        assert not (tmp_path / "plain").exists()


@pytest.mark.parametrize("scheme", [[], ["-1"]], ids=["eC", "CS"])
def test_missing_sender_key_is_reported_before_the_prompt(kivo, tmp_path, home, alice, carol, dave, scheme):
    install_keyring(home, carol, seckey=dave)
    encrypt(kivo, tmp_path, MESSAGE, *scheme, "-p", dave.pub, "-s", alice.sec)
    r = kivo_tty(home, tmp_path, ["-D", "-x", "sealed", "-m", "plain"], answers=[dave.passphrase])
    assert (r.status, r.err, r.tty) == (1, "kivo: unable to find a pubkey for alice\n", "")
    assert not (tmp_path / "plain").exists()


@pytest.mark.parametrize("kind", ["passphrase", "ephemeral"])
def test_container_on_stdin_takes_the_passphrase_from_the_terminal(kivo, tmp_path, alice, dave, kind):
    if kind == "passphrase":
        blob = encrypt(kivo, tmp_path, MESSAGE, input=b"shared\n")
        args, answers = [], ["shared"]
    else:
        blob = encrypt(kivo, tmp_path, MESSAGE, "-p", dave.pub, "-s", alice.sec)
        args, answers = ["-p", alice.pub, "-s", dave.sec], [dave.passphrase]
    r = kivo_tty(tmp_path / "home", tmp_path, ["-D", *args, "-x", "-", "-m", "plain"], answers=answers,
                 input=blob)
    assert (r.status, r.err, r.tty.count("passphrase: ")) == (0, "", 1)
    assert (tmp_path / "plain").read_bytes() == MESSAGE


def test_empty_message_truncates_the_output(kivo, tmp_path):
    encrypt(kivo, tmp_path, b"", "-n", "-b")
    (tmp_path / "plain").write_bytes(b"old")
    r = kivo("-D", "-x", "sealed", "-m", "plain")
    assert (r.status, r.err) == (0, "")
    assert (tmp_path / "plain").read_bytes() == b""


def test_plaintext_to_standard_output(kivo, tmp_path):
    encrypt(kivo, tmp_path, MESSAGE, "-n")
    r = kivo("-D", "-x", "sealed", "-m", "-")
    assert (r.status, r.err, r.stdout) == (0, "", MESSAGE)


def test_failed_write_is_reported(kivo, tmp_path):
    encrypt(kivo, tmp_path, MESSAGE, "-n")
    r = kivo("-D", "-x", "sealed", "-m", "/dev/full")
    assert (r.status, r.err) == (1, "kivo: write to /dev/full: No space left on device\n")


def test_no_memory_for_the_ciphertext(kivo, tmp_path, home):
    size = 48 << 20
    encrypt(kivo, tmp_path, bytes(size), "-n")
    text = (tmp_path / "sealed").read_bytes()
    body = text.split(b"DATA-----\n")[1].split(b"-----END")[0]

    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (105 << 20, 105 << 20))

    r = subprocess.run([KIVO, "-D", "-x", "sealed", "-m", "plain"], cwd=tmp_path, env={"HOME": str(home)},
                       capture_output=True, preexec_fn=limit)
    need = (len(body) + 3) // 4 * 3 + 1
    assert (r.returncode, r.stderr) == (1, f"kivo: malloc {need}: Cannot allocate memory\n".encode())
    assert not (tmp_path / "plain").exists()
