"""Keys, containers and terminals for the encryption and decryption tests.

Containers are written and read here independently of kivo, after the
documented layouts; boxes are made and opened with PyNaCl, passphrase keys
derived with python3-bcrypt's bcrypt_pbkdf.
"""
import base64
import os
import struct

import bcrypt
import nacl.bindings as sodium

from formats import b64_lines, read_block
from terminal import run_on_terminal

BEGIN = b"-----BEGIN KIVO ENCRYPTED MESSAGE-----\n"
DATA = b"-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n"
END = b"-----END KIVO ENCRYPTED MESSAGE-----\n"
MAGIC = b"KMB\0"

# Field layout of each header kind: name -> (offset, width).
LAYOUT = {
    b"SP": {"symalg": (0, 2), "kdfalg": (2, 2), "kdfrounds": (4, 4), "salt": (8, 16), "nonce": (24, 24),
            "tag": (48, 16)},
    b"CS": {"encalg": (0, 2), "secfingerprint": (2, 8), "pubfingerprint": (10, 8), "nonce": (18, 24),
            "tag": (42, 16)},
    b"eC": {"encalg": (0, 2), "secfingerprint": (2, 8), "pubfingerprint": (10, 8), "ephpubkey": (18, 32),
            "ephnonce": (50, 24), "ephtag": (74, 16), "nonce": (90, 24), "tag": (114, 16)},
    b"eS": {"encalg": (0, 2), "pubfingerprint": (2, 8), "ephpubkey": (10, 32), "nonce": (42, 24),
            "tag": (66, 16)},
}
LENGTH = {b"SP": 64, b"CS": 58, b"eC": 130, b"eS": 82}


def field_of(header, name):
    offset, width = LAYOUT[header[:2]][name]
    return header[offset:offset + width]


def fields(header):
    return {name: field_of(header, name) for name in LAYOUT[header[:2]]}


# Keys ----------------------------------------------------------------------

class Party:
    """A key pair made by `kivo -G`, with its records read back here."""

    def __init__(self, name, pub, sec, passphrase=None):
        self.name, self.pub, self.sec, self.passphrase = name, pub, sec, passphrase
        _, pubrec = read_block(pub.read_bytes())
        _, secrec = read_block(sec.read_bytes())
        self.fingerprint = pubrec[4:12]
        self.enckey = pubrec[44:76]
        rounds = struct.unpack(">I", secrec[16:20])[0]
        key = bytes(32) if rounds == 0 else bcrypt.kdf(passphrase.encode(), secrec[20:36], 32, rounds,
                                                       ignore_few_rounds=True)
        clear = sodium.crypto_secretbox_open(secrec[60:76] + secrec[76:], secrec[36:60], key)
        self.secret_enckey = clear[64:96]
        assert secrec[8:16] == self.fingerprint


def make_party(kivo, directory, name, passphrase=None):
    """Key files directory/name.pub and directory/name.sec, ident `name`."""
    pub, sec = directory / f"{name}.pub", directory / f"{name}.sec"
    if passphrase is None:
        r = kivo("-G", "-n", "-i", name, "-p", pub, "-s", sec)
    else:
        r = kivo("-G", "-i", name, "-p", pub, "-s", sec, input=passphrase.encode() + b"\n")
    assert r.status == 0, r.err
    return Party(name, pub, sec, passphrase)


def install_keyring(home, *parties, seckey=None):
    """The key directory of `home`: a keyring of the parties' public keys and
    optionally a default secret key."""
    d = home / ".kivo"
    d.mkdir(exist_ok=True)
    (d / "pubkeyring").write_bytes(b"".join(p.pub.read_bytes() for p in parties))
    if seckey is not None:
        (d / "seckey").write_bytes(seckey.sec.read_bytes())


# Containers ----------------------------------------------------------------

def write_container(header, ident, data, binary):
    ident = ident.encode() if isinstance(ident, str) else ident
    if binary:
        return MAGIC + header + struct.pack(">I", len(ident)) + ident + data
    return BEGIN + b"ident:" + ident + b"\n" + b64_lines(header) + DATA + b64_lines(data) + END


def read_container(blob):
    """(header, ident, ciphertext, binary) of a well-formed container, parsed
    strictly: armored lines are checked to be exactly as written."""
    if blob.startswith(MAGIC):
        header_length = LENGTH[blob[4:6]]
        header = blob[4:4 + header_length]
        p = 4 + header_length
        (n,) = struct.unpack(">I", blob[p:p + 4])
        return header, blob[p + 4:p + 4 + n].decode(), blob[p + 4 + n:], True
    assert blob.startswith(BEGIN) and blob.endswith(END)
    ident_end = blob.index(b"\n", len(BEGIN))
    ident = blob[len(BEGIN):ident_end]
    assert ident.startswith(b"ident:")
    header_text, rest = blob[ident_end + 1:].split(DATA, 1)
    body_text = rest[: -len(END)]
    for text in (header_text, body_text):
        assert text == b"" or text.endswith(b"\n")
        lines = text.split(b"\n")[:-1]
        assert all(len(line) == 76 for line in lines[:-1]) and all(1 <= len(line) <= 76 for line in lines)
    header = base64.b64decode(header_text.replace(b"\n", b""), validate=True)
    data = base64.b64decode(body_text.replace(b"\n", b""), validate=True)
    return header, ident[len("ident:"):].decode(), data, False


def box(message, nonce, public, secret):
    """crypto_box with a detached tag: (tag, ciphertext)."""
    sealed = sodium.crypto_box(message, nonce, public, secret)
    return sealed[:16], sealed[16:]


def box_open(tag, ciphertext, nonce, public, secret):
    return sodium.crypto_box_open(tag + ciphertext, nonce, public, secret)


def secretbox(message, nonce, key):
    sealed = sodium.crypto_secretbox(message, nonce, key)
    return sealed[:16], sealed[16:]


def secretbox_open(tag, ciphertext, nonce, key):
    return sodium.crypto_secretbox_open(tag + ciphertext, nonce, key)


def anonymous_message(recipient, message):
    """An "eS" message, the kind kivo reads but never writes: (header, data)."""
    eph_public, eph_secret = sodium.crypto_box_keypair()
    nonce = os.urandom(24)
    tag, data = box(message, nonce, recipient.enckey, eph_secret)
    return b"eS" + recipient.fingerprint + eph_public + nonce + tag, data


# Terminals -----------------------------------------------------------------

def kivo_tty(home, cwd, args, answers=(), input=None, timeout=60):
    """Runs kivo on a terminal of its own (terminal.run_on_terminal) with HOME
    and USER set, typing each answer at the next prompt that ends in ": ";
    standard input is the terminal, or a pipe carrying `input`. The result's
    `tty` is what the terminal showed."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}
    return run_on_terminal(args, [(": ", a) for a in answers], env=env, cwd=cwd, stdin=input, timeout=timeout)
