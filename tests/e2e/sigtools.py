"""Helpers shared by the signing and verification tests: key pairs made by
kivo itself, and the text formats rebuilt independently in Python."""
import base64
from pathlib import Path

import nacl.exceptions
import nacl.signing
import pytest

SIGNED_BEGIN = b"-----BEGIN KIVO SIGNED MESSAGE-----\n"
SIGNED_MARK = b"-----BEGIN KIVO SIGNATURE-----\n"
SIGNED_END = b"-----END KIVO SIGNED MESSAGE-----\n"


def b64_lines(record: bytes) -> bytes:
    text = base64.b64encode(record)
    return b"".join(text[i : i + 76] + b"\n" for i in range(0, len(text), 76))


def block(label: str, ident: str, record: bytes) -> bytes:
    return (
        f"-----BEGIN KIVO {label}-----\nident:{ident}\n".encode()
        + b64_lines(record)
        + f"-----END KIVO {label}-----\n".encode()
    )


def signed(message: bytes, ident: str, record: bytes) -> bytes:
    return SIGNED_BEGIN + message + SIGNED_MARK + f"ident:{ident}\n".encode() + b64_lines(record) + SIGNED_END


def read_block(path: Path):
    """(identity, record) of an armored block as kivo writes it."""
    lines = path.read_bytes().split(b"\n")
    assert lines[-1] == b""
    assert lines[1].startswith(b"ident:")
    return lines[1][6:].decode(), base64.b64decode(b"".join(lines[2:-2]), validate=True)


def with_byte(record: bytes, i: int, xor: int = 0x01) -> bytes:
    return record[:i] + bytes([record[i] ^ xor]) + record[i + 1 :]


class Keys:
    def __init__(self, pub: Path, sec: Path, ident: str):
        self.pub, self.sec, self.ident = pub, sec, ident
        _, record = read_block(pub)
        assert len(record) == 76
        self.fingerprint = record[4:12]
        self.sigkey = record[12:44]

    def verifies(self, message: bytes, sig_record: bytes) -> bool:
        """Independent check of a sig record: fingerprint, then Ed25519 by libsodium's Python binding."""
        if len(sig_record) != 74 or sig_record[:2] != b"Ed" or sig_record[2:10] != self.fingerprint:
            return False
        try:
            nacl.signing.VerifyKey(self.sigkey).verify(message, sig_record[10:])
            return True
        except nacl.exceptions.BadSignatureError:
            return False


def make_keys(kivo, directory: Path, ident: str, passphrase: bytes | None = None) -> Keys:
    directory.mkdir(exist_ok=True)
    pub, sec = directory / f"{ident}.pub", directory / f"{ident}.sec"
    if passphrase is None:
        r = kivo("-G", "-n", "-i", ident, "-p", pub, "-s", sec)
    else:  # a pipe on standard input: its first line is the passphrase
        r = kivo("-G", "-i", ident, "-p", pub, "-s", sec, input=passphrase + b"\n")
    assert r.status == 0, r.err
    return Keys(pub, sec, ident)


@pytest.fixture
def alice(kivo, tmp_path):
    return make_keys(kivo, tmp_path / "keys", "alice")


@pytest.fixture
def bob(kivo, tmp_path):
    return make_keys(kivo, tmp_path / "keys", "bob")


@pytest.fixture
def carol(kivo, tmp_path):
    """A key pair with the passphrase "carol-pw"."""
    return make_keys(kivo, tmp_path / "keys", "carol", b"carol-pw")
