"""Verification (-V) of detached signatures and signed messages."""
import os
import subprocess

import pytest

from conftest import KIVO
from formats import b64_lines, block, read_block
from sigtools import SIGNED_BEGIN, SIGNED_END, SIGNED_MARK, alice, bob, signed, with_byte  # noqa: F401 (fixtures)

OK = (0, "Signature Verified\n", "")
MESSAGE = b"Pay Bob 10 coins.\n"


def run(r):
    return (r.status, r.out, r.err)


@pytest.fixture
def signed_files(kivo, tmp_path, alice):
    """msg, msg.sig and msg.signed, all by alice; returns the sig record."""
    (tmp_path / "msg").write_bytes(MESSAGE)
    assert kivo("-S", "-s", alice.sec, "-m", "msg").status == 0
    assert kivo("-S", "-e", "-s", alice.sec, "-m", "msg", "-x", "msg.signed").status == 0
    return read_block(tmp_path / "msg.sig")[1]


def keyring(home, *keys):
    (home / ".kivo").mkdir(exist_ok=True)
    (home / ".kivo" / "pubkeyring").write_bytes(b"\n".join(k.pub.read_bytes() for k in keys))


@pytest.mark.parametrize(
    "args",
    [
        ["-m", "msg"],                       # default name msg.sig
        ["-m", "msg", "-x", "msg.sig"],
        ["-e", "-m", "msg"],                 # -e changes nothing
        ["-x", "msg.signed"],
        ["-e", "-x", "msg.signed"],
    ],
)
def test_verifies_with_named_key(kivo, alice, signed_files, args):
    assert run(kivo("-V", "-p", alice.pub, *args)) == OK
    r = kivo("-V", "-q", "-p", alice.pub, *args)
    assert run(r) == (0, "", "")


@pytest.mark.parametrize("args", [["-m", "msg"], ["-x", "msg.signed"]])
def test_keyring_entry_of_the_signers_identity(kivo, home, alice, bob, signed_files, args):
    keyring(home, bob, alice)
    assert run(kivo("-V", *args)) == OK
    keyring(home, bob)
    assert run(kivo("-V", *args)) == (1, "", "kivo: unable to find a pubkey for alice\n")


# How a key file may have been saved: as kivo writes it, with CR LF line
# ends, or without its final line feed (or line end).
KEY_FILE_FORMS = {
    "as written": lambda d: d,
    "crlf": lambda d: d.replace(b"\n", b"\r\n"),
    "no final lf": lambda d: d[:-1],
    "crlf, no final lf": lambda d: d.replace(b"\n", b"\r\n")[:-1],
    "crlf, no final crlf": lambda d: d.replace(b"\n", b"\r\n")[:-2],
}


@pytest.mark.parametrize(
    "bob_form, alice_form, expected",
    [
        ("as written", "as written", OK),
        ("crlf", "crlf", OK),
        ("as written", "no final lf", OK),
        ("crlf", "crlf, no final lf", OK),
        ("crlf", "crlf, no final crlf", OK),
        ("crlf", "no final lf", OK),
        # bob's file lacked its final line feed: his END line and alice's
        # BEGIN line become one line, and the run fails.
        ("no final lf", "as written", (1, "", "kivo: invalid keyring b64 encoding\n")),
    ],
)
def test_keyring_of_key_files_joined_with_cat(kivo, home, alice, bob, signed_files, bob_form, alice_form, expected):
    # What `cat bob.pub alice.pub >> ~/.kivo/pubkeyring` makes.
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_bytes(KEY_FILE_FORMS[bob_form](bob.pub.read_bytes())
                                                + KEY_FILE_FORMS[alice_form](alice.pub.read_bytes()))
    assert run(kivo("-V", "-m", "msg")) == expected


@pytest.mark.parametrize("form", ["detached", "embedded"])
@pytest.mark.parametrize(
    "signer, args, expected",
    [
        ("alice", ["-i", "alice"], OK),
        ("bob", [], OK),                                   # bob's signature, by the name it carries
        ("bob", ["-i", "alice"], (1, "", "kivo: verification failed: checked against wrong key\n")),
        ("bob as alice", ["-i", "alice"], (1, "", "kivo: verification failed: checked against wrong key\n")),
        ("alice", ["-i", "carol"], (1, "", "kivo: unable to find a pubkey for carol\n")),
        ("bob", ["-i", "alice", "-p", "keys/bob.pub"], OK),  # with -p, -p is the key
        ("alice", ["-i", "bob", "-p", "keys/alice.pub"], OK),
        ("alice", ["-i", "alice", "-p", "keys/bob.pub"], (1, "", "kivo: verification failed: checked against wrong key\n")),
    ],
)
def test_named_signer(kivo, tmp_path, home, alice, bob, signed_files, signer, args, expected, form):
    # "Pay Bob 10 coins." signed by alice, or by bob under his name or alice's:
    # -i names the keyring entry that must have signed it.
    keyring(home, bob, alice)
    if signer == "alice":
        files = {"detached": "msg.sig", "embedded": "msg.signed"}
    else:
        assert kivo("-S", "-s", bob.sec, "-m", "msg", "-x", "bob.sig").status == 0
        assert kivo("-S", "-e", "-s", bob.sec, "-m", "msg", "-x", "bob.signed").status == 0
        files = {"detached": "bob.sig", "embedded": "bob.signed"}
        if signer == "bob as alice":
            for name in files.values():
                path = tmp_path / name
                path.write_bytes(path.read_bytes().replace(b"ident:bob\n", b"ident:alice\n"))
    given = ["-m", "msg", "-x", files[form]] if form == "detached" else ["-x", files[form]]
    assert run(kivo("-V", *args, *given)) == expected


def test_named_key_whatever_identity_the_signature_carries(kivo, tmp_path, alice, signed_files):
    record = signed_files
    (tmp_path / "other.sig").write_bytes(block("SIGNATURE", "somebody-else", record))
    (tmp_path / "other.signed").write_bytes(signed(MESSAGE, "somebody-else", record))
    assert run(kivo("-V", "-p", alice.pub, "-m", "msg", "-x", "other.sig")) == OK
    assert run(kivo("-V", "-p", alice.pub, "-x", "other.signed")) == OK


@pytest.mark.parametrize("args", [["-m", "msg"], ["-x", "msg.signed"]])
def test_another_key_pair_is_the_wrong_key(kivo, home, alice, bob, signed_files, args):
    wrong = (1, "", "kivo: verification failed: checked against wrong key\n")
    assert run(kivo("-V", "-p", bob.pub, *args)) == wrong
    # bob's key filed under alice's name in the keyring
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_bytes(bob.pub.read_bytes().replace(b"ident:bob", b"ident:alice"))
    assert run(kivo("-V", *args)) == wrong


def test_same_fingerprint_other_key_fails_on_the_signature(kivo, tmp_path, alice, bob, signed_files):
    # bob's Ed25519 key under alice's fingerprint: only the signature check can tell.
    _, a = read_block(alice.pub)
    _, b = read_block(bob.pub)
    (tmp_path / "forged.pub").write_bytes(block("PUBLIC KEY", "alice", a[:12] + b[12:44] + a[44:]))
    assert run(kivo("-V", "-p", "forged.pub", "-m", "msg")) == (1, "", "kivo: signature verification failed\n")


def changed_records(record):
    """(byte index, record with that byte changed, expected report) for every examined byte."""
    for i in range(2, 74):
        report = "verification failed: checked against wrong key" if i < 10 else "signature verification failed"
        for xor in (0x01, 0x80):
            yield i, with_byte(record, i, xor), report


def test_every_changed_byte_of_fingerprint_or_signature_is_refused(kivo, tmp_path, alice, signed_files):
    for i, record, report in changed_records(signed_files):
        (tmp_path / "t.sig").write_bytes(block("SIGNATURE", "alice", record))
        (tmp_path / "t.signed").write_bytes(signed(MESSAGE, "alice", record))
        expected = (1, "", f"kivo: {report}\n")
        assert run(kivo("-V", "-p", alice.pub, "-m", "msg", "-x", "t.sig")) == expected, i
        assert run(kivo("-V", "-p", alice.pub, "-x", "t.signed")) == expected, i


def test_every_changed_byte_of_the_message_is_refused(kivo, tmp_path, alice, signed_files):
    record = signed_files
    for i in range(len(MESSAGE)):
        for xor in (0x01, 0x40):
            changed = with_byte(MESSAGE, i, xor)
            (tmp_path / "t").write_bytes(changed)
            (tmp_path / "t.signed").write_bytes(signed(changed, "alice", record))
            expected = (1, "", "kivo: signature verification failed\n")
            assert run(kivo("-V", "-p", alice.pub, "-m", "t", "-x", "msg.sig")) == expected, i
            assert run(kivo("-V", "-p", alice.pub, "-x", "t.signed")) == expected, i
    # a byte added or taken away
    for changed in (MESSAGE + b"\n", MESSAGE[:-1], b" " + MESSAGE):
        (tmp_path / "t.signed").write_bytes(signed(changed, "alice", record))
        assert run(kivo("-V", "-p", alice.pub, "-x", "t.signed"))[0] == 1


def test_algorithm_tag_is_not_examined(kivo, tmp_path, alice, signed_files):
    record = b"Zz" + signed_files[2:]
    (tmp_path / "t.sig").write_bytes(block("SIGNATURE", "alice", record))
    assert run(kivo("-V", "-p", alice.pub, "-m", "msg", "-x", "t.sig")) == OK


@pytest.mark.parametrize(
    "message",
    [
        b"",
        b"no final line end",
        b"ends in the marker's start -----BEGIN KIVO",
        b"x" * 200000 + b"\n",
        # The marker followed by anything but its line end is message text.
        b"ends in the marker -----BEGIN KIVO SIGNATURE-----",
        b"-----BEGIN KIVO SIGNATURE----- \nand a space before the line end\n",
        b"a\n-----BEGIN KIVO SIGNATURE-----\r\n",
        b"-----BEGIN KIVO SIGNATURE-----X\n",
    ],
)
def test_round_trip_both_forms(kivo, tmp_path, alice, message):
    (tmp_path / "m").write_bytes(message)
    assert kivo("-S", "-s", alice.sec, "-m", "m").status == 0
    assert kivo("-S", "-e", "-s", alice.sec, "-m", "m", "-x", "m.signed").status == 0
    assert run(kivo("-V", "-p", alice.pub, "-m", "m")) == OK
    assert run(kivo("-V", "-p", alice.pub, "-x", "m.signed")) == OK


# Signing refuses to embed these messages; a signed message that holds one
# anyway (made by hand here, with the message's detached signature) is
# refused as it always was.
def test_zero_bytes_verify_detached_but_not_embedded(kivo, tmp_path, alice):
    message = b"before\x00after\n"
    (tmp_path / "m").write_bytes(message)
    assert kivo("-S", "-s", alice.sec, "-m", "m").status == 0
    (tmp_path / "m.signed").write_bytes(signed(message, "alice", read_block(tmp_path / "m.sig")[1]))
    assert run(kivo("-V", "-p", alice.pub, "-m", "m")) == OK
    assert run(kivo("-V", "-p", alice.pub, "-x", "m.signed")) == (1, "", "kivo: invalid signature: m.signed\n")


def test_marker_inside_the_message_ends_it(kivo, tmp_path, alice):
    message = b"top\n-----BEGIN KIVO SIGNATURE-----\nident:alice\nmore\n"
    (tmp_path / "m").write_bytes(message)
    assert kivo("-S", "-s", alice.sec, "-m", "m").status == 0
    (tmp_path / "m.signed").write_bytes(signed(message, "alice", read_block(tmp_path / "m.sig")[1]))
    assert run(kivo("-V", "-p", alice.pub, "-x", "m.signed")) == (1, "", "kivo: invalid signature: m.signed\n")


def test_standard_input(kivo, tmp_path, alice, signed_files):
    assert run(kivo("-V", "-p", alice.pub, "-m", "-", "-x", "msg.sig", input=MESSAGE)) == OK
    assert run(kivo("-V", "-p", alice.pub, "-x", "-", input=(tmp_path / "msg.signed").read_bytes())) == OK
    # The message takes all of standard input; the signature read next is empty.
    r = kivo("-V", "-p", alice.pub, "-m", "-", "-x", "-", input=MESSAGE + (tmp_path / "msg.sig").read_bytes())
    assert run(r) == (1, "", "kivo: invalid key: -\n")


def test_text_after_the_end_is_ignored(kivo, tmp_path, alice, signed_files):
    path = tmp_path / "msg.signed"
    path.write_bytes(path.read_bytes() + b"unsigned text\n" + b"\x00binary")
    assert run(kivo("-V", "-p", alice.pub, "-x", "msg.signed")) == OK


def signed_variants(text):
    begin = b"-----BEGIN KIVO SIGNED MESSAGE-----\n"
    mark = b"-----BEGIN KIVO SIGNATURE-----\n"
    end = b"-----END KIVO SIGNED MESSAGE-----\n"
    head, rest = text.split(mark)
    ident_line, b64 = rest.split(b"\n", 1)
    b64 = b64[: -len(end)]
    bad = "kivo: invalid signature: t\n"
    return [
        (text.replace(b"\n", b"\r\n"), bad),
        (text[len(begin):], bad),
        (head + rest, bad),
        (text[: -len(end)], bad),
        (text.replace(b"ident:alice", b"ident:alice\r"), None),  # the identity ends at white space
        (head + mark + ident_line + b"\n" + b64[:-3] + b"\n" + end, bad),
        (head + mark + ident_line + b"\n" + b"QUFB" + b64 + end, bad),
        (head + mark + b"signer:alice\n" + b64 + end, "kivo: no ident found: signer:alice\n"),
        (head + mark + b"\x1b]0;owned\x07\n" + b64 + end, "kivo: no ident found: \\x1b]0;owned\\x07\n"),
        (head + mark + b"ident:alice" + end, "kivo: invalid header\n"),
    ]


@pytest.mark.parametrize(
    "ident, shown",
    [
        ("J\u00fcrgen".encode(), "J\u00fcrgen"),                      # UTF-8 text echoed unchanged
        ("\u201cq\u201d".encode(), "\u201cq\u201d"),                  # its bytes hold 0x80 and 0x9D
        (b"a\xc2\x9b" b"2Jb", "a\\xc2\\x9b2Jb"),                      # U+009B, the C1 CSI
        (b"a\x9b" b"2Jb", "a\\x9b2Jb"),                                # 0x9B alone, no UTF-8
        (b"\xe2\x80", "\udce2\\x80"),                                 # cut short: only 0x80 escaped
    ],
)
def test_identity_is_echoed_without_terminal_controls(kivo, tmp_path, home, alice, bob, signed_files, ident, shown):
    keyring(home, bob)
    (tmp_path / "t.signed").write_bytes(SIGNED_BEGIN + MESSAGE + SIGNED_MARK + b"ident:" + ident + b"\n" +
                                        b64_lines(signed_files) + SIGNED_END)
    r = kivo("-V", "-x", "t.signed")
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr.decode("utf-8", "surrogateescape") == f"kivo: unable to find a pubkey for {shown}\n"


def test_malformed_signed_messages(kivo, tmp_path, alice, signed_files):
    for i, (text, report) in enumerate(signed_variants((tmp_path / "msg.signed").read_bytes())):
        (tmp_path / "t").write_bytes(text)
        # No -p and no keyring: the format is checked before any key lookup.
        expected = OK if report is None else (1, "", report)
        args = ["-p", alice.pub] if report is None else []
        assert run(kivo("-V", *args, "-x", "t")) == expected, i


def test_format_is_checked_before_the_key(kivo, tmp_path, signed_files):
    (tmp_path / "bad.sig").write_bytes(b"not a block\n")
    assert run(kivo("-V", "-p", "nosuch.pub", "-m", "msg", "-x", "bad.sig")) == (1, "", "kivo: invalid key: bad.sig\n")
    assert run(kivo("-V", "-p", "nosuch.pub", "-x", "msg.sig")) == (1, "", "kivo: invalid signature: msg.sig\n")


@pytest.mark.parametrize(
    "args, report",
    [
        (["-m", "nosuch"], "kivo: can't open nosuch for reading: No such file or directory\n"),
        (["-m", "msg", "-x", "nosuch.sig"], "kivo: can't open nosuch.sig for reading: No such file or directory\n"),
        (["-x", "nosuch"], "kivo: can't open nosuch for reading: No such file or directory\n"),
        (["-m", "msg", "-x", "msg.signed"], "kivo: no ident found: Pay Bob 10 coins.\n"),
        (["-m", "msg", "-x", "keys/alice.pub"], "kivo: invalid b64 encoding: keys/alice.pub\n"),
    ],
)
def test_unreadable_inputs(kivo, alice, signed_files, args, report):
    assert run(kivo("-V", "-p", alice.pub, *args)) == (1, "", report)


def test_unwritable_report_is_a_failure(alice, signed_files):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    with open("/dev/full", "w") as full:
        p = subprocess.run([KIVO, "-V", "-p", alice.pub, "-m", "msg"], stdout=full, stderr=subprocess.PIPE,
                           cwd=alice.pub.parent.parent, env=env)
    assert p.returncode == 1
    assert p.stderr == b"kivo: write to -: No space left on device\n"
