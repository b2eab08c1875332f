"""The test vectors of vectors/ run through each implementation of kivo in
the tree: the command, the C library (through ctypes on libkivo.so.1) and
the Python module. Each runner takes a vector of vectors/vectors.json and
returns what came out, in one form for all three, for the tests to compare
with what the vector expects (vectors/README.md describes both)."""
import ctypes
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

ROOT = Path(__file__).resolve().parents[2]
VECTORS = ROOT / "vectors"
KIVO = os.environ.get("KIVO") or str(ROOT / "build" / "kivo")
BUILD = Path(os.environ.get("KIVO_BUILD") or Path(KIVO).parent)


def load(directory=VECTORS):
    return json.loads((directory / "vectors.json").read_text())["vectors"]


def field(mapping, name):
    """The bytes of a text field: NAME as UTF-8, or NAME_hex."""
    if name in mapping:
        return mapping[name].encode()
    if name + "_hex" in mapping:
        return bytes.fromhex(mapping[name + "_hex"])
    return None


def expected_report(vector):
    """The vector's report line with each {role} placeholder replaced by the
    name its file is given by: its path under vectors/, as the runners pass
    it to every implementation."""
    report = vector["expect"]["report"]
    for role, path in vector["files"].items():
        report = report.replace("{" + role + "}", path)
    return report


@dataclass
class Outcome:
    ok: bool
    report: Optional[str] = None     # the report line, without "kivo: "
    status: Optional[str] = None     # the status's name, where the runner has one
    sha256: Optional[str] = None     # of the output, where the runner has one
    ident: Optional[bytes] = None    # of a key read, where the runner has one
    fingerprint: Optional[str] = None
    stdout: Optional[bytes] = None   # the command's


def digest(data):
    return hashlib.sha256(bytes(data)).hexdigest()


def inputs(vector, directory):
    return {role: (directory / path).read_bytes() for role, path in vector["files"].items()}


# ---------------------------------------------------------------- command -

def run_command(vector, directory=VECTORS, kivo=KIVO):
    """The vector as kivo's command runs it: in `directory`, the files named
    by their paths there, the keyring as ~/.kivo/pubkeyring of an empty
    HOME, the passphrase as the line on standard input, no terminal."""
    op, files = vector["operation"], vector["files"]
    params = vector.get("params", {})
    ident = field(params, "ident")
    passphrase = field(params, "passphrase")
    args = []

    def opt(flag, value):
        if value is not None:
            args.extend([flag, value])

    if op == "pubkey":
        args = ["-V", "-p", files["pubkey"], "-m", files["message"], "-x", files["signature"]]
    elif op == "seckey":
        args = ["-S", "-s", files["seckey"], "-m", files["message"], "-x", "-"]
    elif op == "keyring":
        args = ["-V", "-i", ident, "-m", files["message"], "-x", files["signature"]]
    elif op in ("verify", "verify-signed"):
        args = ["-V"]
        opt("-p", files.get("pubkey"))
        opt("-i", ident)
        if op == "verify":
            args += ["-m", files["message"], "-x", files["signature"]]
        else:
            args += ["-x", files["signed"]]
    else:
        assert op == "decrypt", op
        args = ["-D"]
        opt("-s", files.get("seckey"))
        opt("-p", files.get("pubkey"))
        opt("-i", ident)
        args += ["-x", files["encrypted"], "-m", "-"]
    home = Path(tempfile.mkdtemp(prefix="kivo-vectors-"))
    try:
        (home / ".kivo").mkdir()
        if "keyring" in files:
            shutil.copyfile(directory / files["keyring"], home / ".kivo" / "pubkeyring")
        r = subprocess.run([kivo, *args], cwd=directory, capture_output=True, timeout=120,
                           input=b"" if passphrase is None else passphrase + b"\n",
                           env={"PATH": "/usr/bin:/bin", "HOME": str(home)}, start_new_session=True)
    finally:
        shutil.rmtree(home)
    if r.returncode == 0 and r.stderr == b"":
        if op in ("seckey", "decrypt"):
            return Outcome(True, sha256=digest(r.stdout), stdout=r.stdout)
        return Outcome(r.stdout == b"Signature Verified\n", stdout=r.stdout,
                       report=None if r.stdout == b"Signature Verified\n" else f"stdout {r.stdout!r}")
    err = r.stderr.decode("utf-8", "backslashreplace")
    if r.returncode == 1 and r.stdout == b"" and err.startswith("kivo: ") and err.endswith("\n") \
            and err.count("\n") == 1:
        return Outcome(False, report=err[len("kivo: "):-1])
    return Outcome(False, report=f"exit status {r.returncode}, stdout {r.stdout!r}, stderr {r.stderr!r}")


# ---------------------------------------------------------------- library -

class _Error(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("sys_errno", ctypes.c_int), ("message", ctypes.c_void_p)]


class _Buf(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("len", ctypes.c_size_t)]


PASSPHRASE_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char),
                                 ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t))


class Failed(Exception):
    def __init__(self, status, report):
        super().__init__(report)
        self.status, self.report = status, report


class Library:
    """libkivo.so.1 through ctypes: the calls a reader of the formats uses."""

    def __init__(self, path=os.environ.get("KIVO_LIBRARY") or BUILD / "lib" / "libkivo.so.1"):
        lib = self.lib = ctypes.CDLL(str(path))
        P, S, B = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p
        E, OUT = ctypes.POINTER(_Error), ctypes.POINTER(ctypes.c_void_p)
        for name, res, args in [
            ("kivo_init", ctypes.c_int, []), ("kivo_status_name", B, [ctypes.c_int]),
            ("kivo_error_clear", None, [E]), ("kivo_buf_free", None, [ctypes.POINTER(_Buf)]),
            ("kivo_pubkey_parse", ctypes.c_int, [B, S, B, OUT, E]), ("kivo_pubkey_ident", B, [P]),
            ("kivo_pubkey_fingerprint", None, [P, B]), ("kivo_pubkey_free", None, [P]),
            ("kivo_seckey_parse", ctypes.c_int, [B, S, B, OUT, E]), ("kivo_seckey_sealed", ctypes.c_int, [P]),
            ("kivo_seckey_unlock", ctypes.c_int, [P, PASSPHRASE_FN, P, E]), ("kivo_seckey_ident", B, [P]),
            ("kivo_seckey_fingerprint", None, [P, B]), ("kivo_seckey_free", None, [P]),
            ("kivo_keyring_parse", ctypes.c_int, [B, S, B, OUT, E]), ("kivo_keyring_find", P, [P, B]),
            ("kivo_keyring_free", None, [P]),
            ("kivo_sign", ctypes.c_int, [P, B, S, B, ctypes.c_uint, ctypes.POINTER(_Buf), E]),
            ("kivo_verify", ctypes.c_int, [P, P, B, B, S, B, S, B, E]),
            ("kivo_verify_signed", ctypes.c_int, [P, P, B, B, S, B, ctypes.POINTER(S), ctypes.POINTER(S), E]),
            ("kivo_decrypt", ctypes.c_int, [P, P, P, B, PASSPHRASE_FN, P, B, S, B, ctypes.POINTER(_Buf), E]),
        ]:
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = res, args
        assert lib.kivo_init() == 0

    def check(self, status, err):
        if status == 0:
            return
        report = ctypes.string_at(err.message).decode("utf-8", "backslashreplace") if err.message else None
        name = self.lib.kivo_status_name(status).decode()
        self.lib.kivo_error_clear(ctypes.byref(err))
        raise Failed(name, report)

    @staticmethod
    def callback(passphrase):
        """A callback that gives the passphrase (an empty one when there is none)."""
        def fill(ctx, purpose, buf, cap, length):
            if len(passphrase) > cap:
                return 1
            ctypes.memmove(buf, passphrase, len(passphrase))
            length[0] = len(passphrase)
            return 0
        return PASSPHRASE_FN(fill)

    def parse(self, kind, text, name):
        out, err = ctypes.c_void_p(), _Error()
        self.check(getattr(self.lib, f"kivo_{kind}_parse")(text, len(text), name.encode(), ctypes.byref(out),
                                                           ctypes.byref(err)), err)
        return out

    def fingerprint(self, kind, handle):
        fp = ctypes.create_string_buffer(8)
        getattr(self.lib, f"kivo_{kind}_fingerprint")(handle, fp)
        return fp.raw.hex()

    def run(self, vector, directory=VECTORS):
        """The vector through the library's calls, in the order the command
        reads its files; a failure's status and report line."""
        op, files = vector["operation"], vector["files"]
        params = vector.get("params", {})
        data = inputs(vector, directory)
        ident = field(params, "ident")
        fn = self.callback(field(params, "passphrase") or b"")
        lib, err = self.lib, _Error()
        held = []
        try:
            def parse(kind, role):
                h = self.parse(kind, data[role], files[role])
                held.append((kind, h))
                return h

            def verify(pk, ring, signer):
                self.check(lib.kivo_verify(pk, ring, signer, data["message"], len(data["message"]),
                                           data["signature"], len(data["signature"]), files["signature"].encode(),
                                           ctypes.byref(err)), err)

            sk = parse("seckey", "seckey") if "seckey" in files else None
            if sk is not None and lib.kivo_seckey_sealed(sk):
                self.check(lib.kivo_seckey_unlock(sk, fn, None, ctypes.byref(err)), err)
            pk = parse("pubkey", "pubkey") if "pubkey" in files else None
            ring = parse("keyring", "keyring") if "keyring" in files else None
            if op == "pubkey":
                verify(pk, None, None)
                return Outcome(True, ident=lib.kivo_pubkey_ident(pk), fingerprint=self.fingerprint("pubkey", pk))
            if op == "keyring":
                found = lib.kivo_keyring_find(ring, ident)
                verify(None, ring, ident)
                return Outcome(True, ident=lib.kivo_pubkey_ident(found),
                               fingerprint=self.fingerprint("pubkey", found))
            if op == "seckey":
                out = _Buf()
                msg = data["message"]
                self.check(lib.kivo_sign(sk, msg, len(msg), files["message"].encode(), 0, ctypes.byref(out),
                                         ctypes.byref(err)), err)
                signature = ctypes.string_at(out.data, out.len)
                lib.kivo_buf_free(ctypes.byref(out))
                return Outcome(True, sha256=digest(signature), ident=lib.kivo_seckey_ident(sk),
                               fingerprint=self.fingerprint("seckey", sk))
            if op == "verify":
                verify(pk, ring, ident)
                return Outcome(True, sha256=digest(data["message"]))
            if op == "verify-signed":
                off, n = ctypes.c_size_t(), ctypes.c_size_t()
                signed = data["signed"]
                self.check(lib.kivo_verify_signed(pk, ring, ident, signed, len(signed), files["signed"].encode(),
                                                  ctypes.byref(off), ctypes.byref(n), ctypes.byref(err)), err)
                return Outcome(True, sha256=digest(signed[off.value:off.value + n.value]))
            out = _Buf()
            enc = data["encrypted"]
            self.check(lib.kivo_decrypt(sk, pk, ring, ident, fn, None, enc, len(enc), files["encrypted"].encode(),
                                        ctypes.byref(out), ctypes.byref(err)), err)
            plain = ctypes.string_at(out.data, out.len) if out.len else b""
            lib.kivo_buf_free(ctypes.byref(out))
            return Outcome(True, sha256=digest(plain))
        except Failed as f:
            return Outcome(False, report=f.report, status=f.status)
        finally:
            for kind, h in held:
                getattr(lib, f"kivo_{kind}_free")(h)


# ----------------------------------------------------------------- module -

def run_module(kivo, vector, directory=VECTORS):
    """The vector through the Python module's calls, in the library
    runner's order."""
    op, files = vector["operation"], vector["files"]
    params = vector.get("params", {})
    data = inputs(vector, directory)
    ident = field(params, "ident")
    passphrase = field(params, "passphrase") or b""

    def ident_bytes(key):
        return key.ident.encode("utf-8", "surrogateescape")

    try:
        sk = kivo.SecretKey.parse(data["seckey"], name=files["seckey"]) if "seckey" in files else None
        if sk is not None and sk.sealed:
            sk.unlock(passphrase)
        pk = kivo.PublicKey.parse(data["pubkey"], name=files["pubkey"]) if "pubkey" in files else None
        ring = kivo.Keyring.parse(data["keyring"], name=files["keyring"]) if "keyring" in files else None
        if op in ("pubkey", "keyring", "verify"):
            kivo.verify(data["message"], data["signature"], key=pk, keyring=ring, signer=ident,
                        name=files["signature"])
            if op == "verify":
                return Outcome(True, sha256=digest(data["message"]))
            key = pk if op == "pubkey" else ring.find(ident)
            return Outcome(True, ident=ident_bytes(key), fingerprint=key.fingerprint.hex())
        if op == "seckey":
            signature = kivo.sign(sk, data["message"], name=files["message"])
            return Outcome(True, sha256=digest(signature), ident=ident_bytes(sk), fingerprint=sk.fingerprint.hex())
        if op == "verify-signed":
            body = kivo.verify_signed(data["signed"], key=pk, keyring=ring, signer=ident, name=files["signed"])
            return Outcome(True, sha256=digest(body))
        plain = kivo.decrypt(data["encrypted"], key=sk, peer=pk, keyring=ring, sender=ident, passphrase=passphrase,
                             name=files["encrypted"])
        return Outcome(True, sha256=digest(plain))
    except kivo.Error as e:
        return Outcome(False, report=e.message, status=e.status)
