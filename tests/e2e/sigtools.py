"""Helpers shared by the signing and verification tests: key pairs made by
kivo itself, and the text formats rebuilt independently in Python."""
from pathlib import Path

import nacl.exceptions
import nacl.signing
import pytest

from formats import b64_lines, read_block

SIGNED_BEGIN = b"-----BEGIN KIVO SIGNED MESSAGE-----\n"
SIGNED_MARK = b"-----BEGIN KIVO SIGNATURE-----\n"
SIGNED_END = b"-----END KIVO SIGNED MESSAGE-----\n"


def signed(message: bytes, ident: str, record: bytes) -> bytes:
    return SIGNED_BEGIN + message + SIGNED_MARK + f"ident:{ident}\n".encode() + b64_lines(record) + SIGNED_END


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
