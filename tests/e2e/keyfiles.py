"""Reading kivo's key files independently of kivo, for the key tests.

Blocks are parsed strictly (exact BEGIN/END lines, base64 lines of 76), records
are split by their documented offsets, and sealed secret keys are opened with
PyNaCl under a protection key made here: all zero for rounds 0, python3-bcrypt's
bcrypt_pbkdf otherwise.
"""
import os
import struct

import bcrypt
import nacl.bindings as sodium
import nacl.secret

from formats import read_block


def split_blocks(data):
    """Splits the output of `-p - -s -` into its blocks, in order."""
    marker = b"-----BEGIN KIVO "
    starts = [i for i in range(len(data)) if data.startswith(marker, i)]
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


def read_pubkey(data):
    ident, rec = read_block(data, "PUBLIC KEY")
    assert len(rec) == 76
    return ident, {"tags": rec[0:4], "fingerprint": rec[4:12], "sigkey": rec[12:44], "enckey": rec[44:76]}


def read_seckey(data):
    ident, rec = read_block(data, "SECRET KEY")
    assert len(rec) == 172
    return ident, {
        "tags": rec[0:8],
        "fingerprint": rec[8:16],
        "rounds": struct.unpack(">I", rec[16:20])[0],
        "salt": rec[20:36],
        "nonce": rec[36:60],
        "tag": rec[60:76],
        "sealed": rec[76:172],
    }


def protection_key(sec, passphrase):
    if sec["rounds"] == 0:
        return bytes(32)
    return bcrypt.kdf(passphrase, sec["salt"], 32, sec["rounds"], ignore_few_rounds=True)


def open_seckey(sec, passphrase=b""):
    """The 96 clear bytes (Ed25519 secret key, Curve25519 secret key); raises
    nacl.exceptions.CryptoError when the passphrase is wrong."""
    box = nacl.secret.SecretBox(protection_key(sec, passphrase))
    return box.decrypt(sec["tag"] + sec["sealed"], sec["nonce"])


def check_pair(pub_data, sec_data, passphrase=b"", rounds=0):
    """Checks that a public and a secret key file belong together; returns
    (ident, pub, sec)."""
    pub_ident, pub = read_pubkey(pub_data)
    sec_ident, sec = read_seckey(sec_data)
    assert pub_ident == sec_ident
    assert pub["tags"] == b"EdCS" and sec["tags"] == b"EdCSSPBK"
    assert pub["fingerprint"] == sec["fingerprint"]
    assert sec["rounds"] == rounds
    clear = open_seckey(sec, passphrase)
    sign_sk, box_sk = clear[:64], clear[64:]
    assert sodium.crypto_sign_seed_keypair(sign_sk[:32]) == (pub["sigkey"], sign_sk)
    assert sodium.crypto_scalarmult_base(box_sk) == pub["enckey"]
    # The encryption pair is drawn on its own, not converted from the signing pair.
    assert sodium.crypto_sign_ed25519_sk_to_curve25519(sign_sk) != box_sk
    return pub_ident, pub, sec


def snapshot(root):
    """Every entry under root with its bytes (None for directories and links)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                out[rel] = None
            else:
                with open(path, "rb") as f:
                    out[rel] = f.read()
    return out
