"""Shared harness for the Python module's tests: the module as the tree's
build made it ($KIVO_BUILD/python, on PYTHONPATH), the command beside it
($KIVO), and readers of the formats written here from docs/formats.md, so
that a test can check the module's bytes without the module."""
import base64
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
KIVO = os.environ.get("KIVO") or str(ROOT / "build" / "kivo")
BUILD = Path(os.environ.get("KIVO_BUILD", Path(KIVO).parent))


def command(cwd, *args, input=b"", status=0):
    """Runs the command in cwd without a HOME; returns (stdout, stderr)."""
    r = subprocess.run([KIVO, *map(str, args)], input=input, capture_output=True, cwd=cwd,
                       env={"PATH": "/usr/bin:/bin"}, timeout=120)
    assert r.returncode == status, r.stderr
    return r.stdout, r.stderr


def armored_record(text):
    """(ident, record) of an armored block: the ident line, then base64 up to
    the END line."""
    lines = bytes(text).split(b"\n")
    assert lines[0].startswith(b"-----BEGIN KIVO ") and lines[1].startswith(b"ident:")
    body = []
    for line in lines[2:]:
        if line.startswith(b"-----END KIVO "):
            break
        body.append(line)
    return lines[1][len(b"ident:"):].decode(), base64.b64decode(b"".join(body), validate=True)


def pubkey_fields(text):
    """The public key record's fields: fingerprint, sigkey and enckey."""
    _, rec = armored_record(text)
    assert len(rec) == 76 and rec[:4] == b"EdCS"
    return rec[4:12], rec[12:44], rec[44:76]


def armor_lines(data):
    b = base64.b64encode(data)
    return b"".join(b[i:i + 76] + b"\n" for i in range(0, len(b), 76))


def armored_container(ident, header, ciphertext):
    return (b"-----BEGIN KIVO ENCRYPTED MESSAGE-----\n" + b"ident:" + ident + b"\n" + armor_lines(header)
            + b"-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n" + armor_lines(ciphertext)
            + b"-----END KIVO ENCRYPTED MESSAGE-----\n")


def binary_container(ident, header, ciphertext):
    return b"KMB\0" + header + len(ident).to_bytes(4, "big") + ident + ciphertext


@pytest.fixture(scope="session")
def kivo():
    import kivo as module
    return module


@pytest.fixture(scope="session")
def pair(kivo):
    """alice's key pair made by the module without a passphrase: (pub text, sec text, PublicKey, SecretKey)."""
    pub, sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
    return pub, sec, kivo.PublicKey.parse(pub), kivo.SecretKey.parse(sec)
