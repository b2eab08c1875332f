"""Signing (-S): detached signature files and signed messages."""
import os

import pytest

from terminal import run_on_terminal
from formats import block, read_block
from sigtools import alice, bob, carol, make_keys, signed  # noqa: F401 (fixtures)

MESSAGES = {
    "empty": b"",
    "line": b"Meet me at noon.\n",
    "no-final-line-end": b"first line\nlast line without end",
    "crlf": b"one\r\ntwo\r\n",
    "marker-then-text": b"-----BEGIN KIVO SIGNATURE----- is quoted\n",
    "large": os.urandom(300000).replace(b"\0", b"\1"),
}


@pytest.mark.parametrize("name", MESSAGES)
def test_detached_and_embedded_carry_the_same_signature(kivo, tmp_path, alice, name):
    message = MESSAGES[name]
    (tmp_path / "msg").write_bytes(message)

    r = kivo("-S", "-s", alice.sec, "-m", "msg")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    ident, record = read_block(tmp_path / "msg.sig")
    assert ident == "alice"
    assert alice.verifies(message, record)
    assert (tmp_path / "msg.sig").read_bytes() == block("SIGNATURE", "alice", record)

    r = kivo("-S", "-e", "-s", alice.sec, "-m", "msg", "-x", "msg.signed")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    # Ed25519 is deterministic: the embedded record is the detached one.
    assert (tmp_path / "msg.signed").read_bytes() == signed(message, "alice", record)
    assert (tmp_path / "msg").read_bytes() == message


MARK = b"-----BEGIN KIVO SIGNATURE-----"
NEVER_VERIFIES = (
    "kivo: signed message of msg would never verify: it holds a zero byte, or "
    '"-----BEGIN KIVO SIGNATURE-----" at the end of a line; a detached signature (-S without -e) signs it\n'
)

# Messages whose signed message would never verify: verification reads the
# file as text, which ends at a zero byte, and ends the message at the
# marker with its line end, wherever on its line the marker starts.
NEVER_VERIFIED = {
    "zero-bytes": b"\x00a zero\x00 inside\n\x00",
    "zero-last": b"all text but the last byte\x00",
    "marker-line": b"top\n" + MARK + b"\nident:alice\nmore\n",
    "marker-mid-line": b"quoted: " + MARK + b"\nrest",
    "marker-ends-message": b"last words" + MARK + b"\n",
    "marker-alone": MARK + b"\n",
}


@pytest.mark.parametrize("name", NEVER_VERIFIED)
def test_embedding_what_would_never_verify_is_refused_before_the_prompt(kivo, tmp_path, home, carol, name):
    message = NEVER_VERIFIED[name]
    (tmp_path / "msg").write_bytes(message)
    (tmp_path / "old").write_bytes(b"an older signed message\n")
    for out in ("old", "new"):
        r = run_on_terminal(["-S", "-e", "-s", carol.sec, "-m", "msg", "-x", out], [("passphrase: ", "carol-pw")],
                            env=terminal_env(home), cwd=tmp_path)
        assert (r.status, r.stdout, r.err, r.screen) == (1, b"", NEVER_VERIFIES, b"")
    assert (tmp_path / "old").read_bytes() == b"an older signed message\n"
    assert not (tmp_path / "new").exists()
    # What the report offers: a detached signature signs it, and it verifies.
    r = run_on_terminal(["-S", "-s", carol.sec, "-m", "msg"], [("passphrase: ", "carol-pw")],
                        env=terminal_env(home), cwd=tmp_path)
    assert (r.status, r.stderr, r.screen) == (0, b"", b"passphrase: \r\n")
    assert carol.verifies(message, read_block(tmp_path / "msg.sig")[1])
    check = kivo("-V", "-p", carol.pub, "-m", "msg")
    assert (check.status, check.out) == (0, "Signature Verified\n")


def test_refusal_names_a_message_on_standard_input(kivo, tmp_path, alice):
    r = kivo("-S", "-e", "-s", alice.sec, "-m", "-", "-x", "out", input=b"a\x00b")
    assert (r.status, r.stdout, r.err) == (1, b"", NEVER_VERIFIES.replace(" of msg ", " of - "))
    assert not (tmp_path / "out").exists()


# The largest output that reads back in every way kivo reads: a pipe takes
# at most 2^30 - 1 bytes. A signed message adds 36 + 31 + 102 + 34 bytes and
# its "ident:" line to the message.
LARGEST_OUTPUT = 2**30 - 1


def largest_signed(ident):
    return LARGEST_OUTPUT - 36 - 31 - len(f"ident:{ident}\n") - 102 - 34


TOO_LARGE = "kivo: signed message of big would be too large to read back; a detached signature (-S without -e) signs it\n"


@pytest.mark.parametrize("ident", ["carol", "c" * 63], ids=["ident-5", "ident-63"])
@pytest.mark.parametrize("extra, report", [
    pytest.param(0, NEVER_VERIFIES.replace(" of msg ", " of big "), id="largest"),
    pytest.param(1, TOO_LARGE, id="one-byte-more"),
])
def test_embedding_what_would_be_too_large_is_refused_before_the_prompt(kivo, tmp_path, home, ident, extra, report):
    # A sparse file: all zero bytes, so that the largest message that fits is
    # refused by the next check instead. The report changes at exactly the
    # size where the signed message, with this identity, no longer fits.
    keys = make_keys(kivo, tmp_path / "keys", ident, b"carol-pw")
    with open(tmp_path / "big", "wb") as f:
        f.truncate(largest_signed(ident) + extra)
    (tmp_path / "old").write_bytes(b"an older signed message\n")
    r = run_on_terminal(["-S", "-e", "-s", keys.sec, "-m", "big", "-x", "old"], [("passphrase: ", "carol-pw")],
                        env=terminal_env(home), cwd=tmp_path)
    assert (r.status, r.stdout, r.err, r.screen) == (1, b"", report, b"")
    assert (tmp_path / "old").read_bytes() == b"an older signed message\n"


def test_empty_message_is_followed_directly_by_the_marker(kivo, tmp_path, alice):
    (tmp_path / "msg").write_bytes(b"")
    assert kivo("-S", "-e", "-s", alice.sec, "-m", "msg", "-x", "out").status == 0
    assert (tmp_path / "out").read_bytes().startswith(
        b"-----BEGIN KIVO SIGNED MESSAGE-----\n-----BEGIN KIVO SIGNATURE-----\nident:alice\n"
    )


@pytest.mark.parametrize("embedded", [[], ["-e"]])
def test_standard_input_to_standard_output(kivo, tmp_path, alice, embedded):
    message = b"piped\nmessage"
    r = kivo("-S", *embedded, "-s", alice.sec, "-m", "-", "-x", "-", input=message)
    assert r.status == 0 and r.stderr == b""
    (tmp_path / "out").write_bytes(r.stdout)
    if embedded:
        assert r.stdout.startswith(b"-----BEGIN KIVO SIGNED MESSAGE-----\npiped\nmessage-----BEGIN KIVO SIGNATURE-----\n")
        check = kivo("-V", "-p", alice.pub, "-x", "out")
    else:
        ident, record = read_block(tmp_path / "out")
        assert ident == "alice" and alice.verifies(message, record)
        (tmp_path / "msg").write_bytes(message)
        check = kivo("-V", "-p", alice.pub, "-m", "msg", "-x", "out")
    assert (check.status, check.out) == (0, "Signature Verified\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["home", "keys", "out"] + ([] if embedded else ["msg"]))


def test_identity_is_the_secret_keys_own(kivo, tmp_path, alice):
    (tmp_path / "msg").write_bytes(b"hi\n")
    assert kivo("-S", "-i", "mallory", "-s", alice.sec, "-m", "msg").status == 0
    assert read_block(tmp_path / "msg.sig")[0] == "alice"
    assert kivo("-S", "-e", "-i", "mallory", "-s", alice.sec, "-m", "msg", "-x", "s").status == 0
    assert b"\nident:alice\n" in (tmp_path / "s").read_bytes()


def test_stored_identity_is_read_back_like_every_identity(kivo, tmp_path, alice):
    # Key generation writes no such identity; an edited secret key file can hold one.
    text = alice.sec.read_bytes()
    (tmp_path / "long.sec").write_bytes(text.replace(b"ident:alice\n", b"ident:" + b"x" * 70 + b" tail\n"))
    (tmp_path / "msg").write_bytes(b"hi\n")
    assert kivo("-S", "-s", "long.sec", "-m", "msg").status == 0
    assert read_block(tmp_path / "msg.sig")[0] == "x" * 63


@pytest.mark.parametrize("embedded", [[], ["-e"]])
def test_existing_output_is_replaced(kivo, tmp_path, alice, embedded):
    (tmp_path / "msg").write_bytes(b"new\n")
    (tmp_path / "out").write_bytes(b"old content " * 1000)
    assert kivo("-S", *embedded, "-s", alice.sec, "-m", "msg", "-x", "out").status == 0
    check = kivo("-V", "-p", alice.pub, *(["-m", "msg"] if not embedded else []), "-x", "out")
    assert (check.status, check.out) == (0, "Signature Verified\n")
    assert b"old content" not in (tmp_path / "out").read_bytes()


@pytest.mark.parametrize("embedded", [[], ["-e"]])
def test_output_through_a_symbolic_link_is_refused(kivo, tmp_path, alice, embedded):
    (tmp_path / "msg").write_bytes(b"m\n")
    (tmp_path / "target").write_bytes(b"keep me")
    os.symlink("target", tmp_path / "link")
    r = kivo("-S", *embedded, "-s", alice.sec, "-m", "msg", "-x", "link")
    assert r.status == 1
    assert r.err.startswith("kivo: can't open link for writing: ")
    assert (tmp_path / "target").read_bytes() == b"keep me"
    assert os.path.islink(tmp_path / "link")


@pytest.mark.parametrize("embedded", [[], ["-e"]])
def test_passphrase_key_signs_with_the_right_passphrase(kivo, tmp_path, carol, embedded):
    (tmp_path / "msg").write_bytes(b"from carol\n")
    r = kivo("-S", *embedded, "-s", carol.sec, "-m", "msg", "-x", "out", input=b"carol-pw\n")
    assert (r.status, r.stderr) == (0, b"")
    check = kivo("-V", "-p", carol.pub, *(["-m", "msg"] if not embedded else []), "-x", "out")
    assert (check.status, check.out) == (0, "Signature Verified\n")


@pytest.mark.parametrize("embedded", [[], ["-e"]])
@pytest.mark.parametrize("existing", [None, b"an older signature\n"])
def test_failed_unlock_leaves_the_output_alone(kivo, tmp_path, carol, embedded, existing):
    (tmp_path / "msg").write_bytes(b"m\n")
    if existing is not None:
        (tmp_path / "out").write_bytes(existing)
    for passphrase, report in [(b"wrong\n", "kivo: sym decryption failed\n"), (b"", "kivo: please provide a password\n")]:
        r = kivo("-S", *embedded, "-s", carol.sec, "-m", "msg", "-x", "out", input=passphrase)
        assert (r.status, r.err, r.stdout) == (1, report, b"")
        if existing is None:
            assert not (tmp_path / "out").exists()
        else:
            assert (tmp_path / "out").read_bytes() == existing


def test_message_is_read_before_the_passphrase(kivo, tmp_path, carol):
    # Standard input is an empty pipe: a passphrase read first would fail
    # with "please provide a password".
    r = kivo("-S", "-s", carol.sec, "-m", "missing", input=b"")
    assert r.status == 1
    assert r.err == "kivo: can't open missing for reading: No such file or directory\n"
    assert not (tmp_path / "missing.sig").exists()


@pytest.mark.parametrize(
    "seckey, report",
    [
        ("nosuch", "kivo: can't open nosuch for reading: No such file or directory\n"),
        ("keys/alice.pub", "kivo: invalid b64 encoding: keys/alice.pub\n"),
    ],
)
def test_unusable_secret_key(kivo, tmp_path, alice, seckey, report):
    (tmp_path / "msg").write_bytes(b"m\n")
    (tmp_path / "msg.sig").write_bytes(b"previous\n")
    r = kivo("-S", "-s", seckey, "-m", "msg")
    assert (r.status, r.err, r.stdout) == (1, report, b"")
    assert (tmp_path / "msg.sig").read_bytes() == b"previous\n"


def test_default_secret_key_in_the_key_directory(kivo, tmp_path, home):
    r = kivo("-G", "-n", "-i", "dora")
    assert r.status == 0, r.err
    (tmp_path / "msg").write_bytes(b"m\n")
    assert kivo("-S", "-m", "msg").status == 0
    check = kivo("-V", "-p", home / ".kivo" / "pubkey", "-m", "msg")
    assert (check.status, check.out) == (0, "Signature Verified\n")


def test_write_failure_is_reported(kivo, tmp_path, alice):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    (tmp_path / "msg").write_bytes(b"m\n")
    for embedded in ([], ["-e"]):
        r = kivo("-S", *embedded, "-s", alice.sec, "-m", "msg", "-x", "/dev/full")
        assert r.status == 1
        assert r.err == "kivo: write to /dev/full: No space left on device\n"


def terminal_env(home):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}


@pytest.mark.parametrize("embedded", [[], ["-e"]])
def test_message_on_standard_input_leaves_the_passphrase_to_the_terminal(kivo, tmp_path, home, carol, embedded):
    message = b"carol-pw\nis not the passphrase here, it is the message\n"
    r = run_on_terminal(["-S", *embedded, "-s", carol.sec, "-m", "-", "-x", "out"], [("passphrase: ", "carol-pw")],
                        env=terminal_env(home), cwd=tmp_path, stdin=message)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert r.screen == b"passphrase: \r\n"  # asked once, never confirmed
    if embedded:
        assert message in (tmp_path / "out").read_bytes()
        check = kivo("-V", "-p", carol.pub, "-x", "out")
    else:
        (tmp_path / "msg").write_bytes(message)
        check = kivo("-V", "-p", carol.pub, "-m", "msg", "-x", "out")
    assert (check.status, check.out) == (0, "Signature Verified\n")


def test_message_in_a_file_takes_the_passphrase_from_a_pipe(tmp_path, home, carol):
    (tmp_path / "msg").write_bytes(b"m\n")
    r = run_on_terminal(["-S", "-s", carol.sec, "-m", "msg"], env=terminal_env(home), cwd=tmp_path, stdin=b"carol-pw\n")
    assert (r.status, r.screen, r.stderr) == (0, b"", b"")
    assert carol.verifies(b"m\n", read_block(tmp_path / "msg.sig")[1])
