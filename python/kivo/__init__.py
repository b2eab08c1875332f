"""kivo's keys, signatures and encrypted messages, from Python.

Every call goes to libkivo, the C library that the kivo command itself is
built on, so the module reads and writes exactly the command's files and
refuses exactly what it refuses, with the same report line. The module
works on memory only: it never prints, prompts or touches a file (except
read_file and write_file, which say so).

    import kivo
    pub, sec = kivo.generate("alice", b"a passphrase")
    with kivo.SecretKey.parse(sec) as sk:
        sk.unlock(b"a passphrase")
        sig = kivo.sign(sk, b"a note")
    kivo.verify(b"a note", sig, key=kivo.PublicKey.parse(pub))

Inputs (messages, key texts, signatures, encrypted messages) are any object
with the buffer protocol: bytes, bytearray, memoryview, mmap, array. The
parse calls also take a str, as UTF-8. What a call returns that holds a
secret, a plaintext or a secret key's text, is a bytearray, which
kivo.wipe zeroes once it is no longer needed.

A passphrase is bytes, bytearray, str (as UTF-8) or a callable that takes
the purpose (PASSPHRASE_UNLOCK or PASSPHRASE_NEW) and returns bytes or
bytearray, or None to cancel; it is called only when the call needs a
passphrase, at most once. A bytearray passphrase, given or returned by the
callable, is zeroed once the call is done with it, whether it was needed
or not; bytes and str are immutable and cannot be wiped, so they stay in
the interpreter's memory until it reuses it. A key or a message that is
to have no passphrase at all is asked for with NO_PASSPHRASE: no other
value means "none".

Unlocked secret keys live in the library's locked, wiped memory, never in a
Python object; SecretKey.close(), leaving its `with` block, and its
collection free the key, which wipes it.

Every library call runs without the interpreter's lock, so threads that
verify, sign or decrypt run at the same time. Parsed keys and keyrings may
be shared by any number of threads; SecretKey.unlock and SecretKey.close
are the calls that change a key, and are made while no other thread uses
it.

A failure raises a subclass of kivo.Error, one per status of the library,
whose .message is the line the command prints for the same failure (after
"kivo: "), .status the status's name and .errno the system's error number
for OSFailure.
"""
from __future__ import annotations

import os
from typing import Callable, NamedTuple, Optional, Union

from ._kivo import ffi, lib

__all__ = [
    "__version__", "NO_PASSPHRASE", "PASSPHRASE_UNLOCK", "PASSPHRASE_NEW",
    "generate", "PublicKey", "SecretKey", "Keyring", "sign", "verify", "verify_signed",
    "MessageInfo", "inspect", "encrypt", "decrypt", "wipe", "read_file", "write_file",
    "Error", "ArgumentError", "FormatError", "NoKeyError", "SignatureError", "DecryptError",
    "PassphraseError", "RefusedError", "OSFailure", "OutOfMemoryError", "CanceledError", "InternalError",
]

if lib.kivo_init() != 0:
    raise ImportError("kivo: the cryptographic library cannot start (no source of random bytes)")

__version__: str = ffi.string(lib.kivo_version()).decode("ascii")

PASSPHRASE_UNLOCK: int = lib.KIVO_PASSPHRASE_UNLOCK
PASSPHRASE_NEW: int = lib.KIVO_PASSPHRASE_NEW


class _NoPassphrase:
    __slots__ = ()

    def __repr__(self) -> str:
        return "kivo.NO_PASSPHRASE"

    def __reduce__(self) -> str:
        return "NO_PASSPHRASE"


NO_PASSPHRASE = _NoPassphrase()
"""Asks for a key, or a passphrase message, made with no passphrase (-n)."""

Buffer = Union[bytes, bytearray, memoryview]
Passphrase = Union[bytes, bytearray, str, Callable[[int], Union[bytes, bytearray, None]], _NoPassphrase]


# Errors: one class per status.

class Error(Exception):
    """A failure of a library call.

    .status: the status's name ("KIVO_E_FORMAT"); .message: the command's
    report line for it, without "kivo: "; .errno: the system's error number
    for OSFailure, 0 otherwise."""

    status: str = "KIVO_E_UNKNOWN"

    def __init__(self, message: str = "", status: Optional[str] = None, errno: int = 0):
        Exception.__init__(self, message)
        self.message = message
        if status is not None:
            self.status = status
        self._errno = errno

    # OSFailure is also an OSError, whose errno is its own slot.
    @property
    def errno(self) -> int:  # type: ignore[override]
        return self._errno

    def __str__(self) -> str:
        return self.message


class ArgumentError(Error):
    """A missing or contradictory argument, or a sealed key where an unlocked one is needed."""
    status = "KIVO_E_ARGUMENT"


class FormatError(Error):
    """A malformed key, keyring, signature, signed message or encrypted message."""
    status = "KIVO_E_FORMAT"


class NoKeyError(Error):
    """No keyring entry for the identity, or a key other than the one the input names."""
    status = "KIVO_E_NO_KEY"


class SignatureError(Error):
    """The signature does not verify: "signature verification failed"."""
    status = "KIVO_E_SIGNATURE"


class DecryptError(Error):
    """A key-based message that does not open: altered, or not for this key."""
    status = "KIVO_E_DECRYPT"


class PassphraseError(Error):
    """A passphrase that does not open a secret key or a passphrase message."""
    status = "KIVO_E_PASSPHRASE"


class RefusedError(Error):
    """A safety rule: an input or output too large, a signed message that would never verify, a
    passphrase that cannot seal, a sender asked of a message that names none."""
    status = "KIVO_E_REFUSED"


class OSFailure(Error, OSError):
    """A system call failed (read_file and write_file only); .errno says why."""
    status = "KIVO_E_SYSTEM"

    def __init__(self, message: str = "", status: Optional[str] = None, errno: int = 0):
        OSError.__init__(self, errno, message)
        Error.__init__(self, message, status, errno)

    @property
    def errno(self) -> int:  # type: ignore[override]
        return self._errno

    def __str__(self) -> str:
        return self.message


class OutOfMemoryError(Error, MemoryError):
    """The library ran out of memory."""
    status = "KIVO_E_NOMEM"


class CanceledError(Error):
    """The passphrase callable declined (returned None)."""
    status = "KIVO_E_CANCELED"


class InternalError(Error):
    """A failure the library does not expect, such as a key that libsodium cannot use."""
    status = "KIVO_E_INTERNAL"


_ERRORS = {cls.status: cls for cls in (ArgumentError, FormatError, NoKeyError, SignatureError, DecryptError,
                                       PassphraseError, RefusedError, OSFailure, OutOfMemoryError, CanceledError,
                                       InternalError)}


def _text(p) -> str:
    return ffi.string(p).decode("utf-8", "surrogateescape") if p != ffi.NULL else ""


def _error(err) -> Error:
    """The exception for a failed call's record, which it then clears."""
    status = _text(lib.kivo_status_name(err.status))
    message = ffi.string(err.message).decode("utf-8", "backslashreplace") if err.message != ffi.NULL else status
    errno = err.sys_errno
    lib.kivo_error_clear(err)
    return _ERRORS.get(status, Error)(message, status, errno)


def _check(status, err, passphrase: "_Passphrase | None" = None) -> None:
    if status == lib.KIVO_OK:
        return
    failure = _error(err)
    # A callable that failed: its own exception, as the command reports its
    # own prompt's failure rather than "canceled".
    if passphrase is not None and passphrase.raised is not None and status == lib.KIVO_E_CANCELED:
        raise passphrase.raised from failure
    raise failure


# Arguments.

def _input(data, what: str, text_ok: bool = False):
    """A C view of a buffer-protocol input, with its length; the buffer stays
    exported (a bytearray cannot be resized) while the view lives."""
    if isinstance(data, str):
        if not text_ok:
            raise TypeError(f"kivo: {what} must be bytes-like, not str")
        data = data.encode("utf-8")
    try:
        view = ffi.from_buffer("uint8_t[]", data)
    except TypeError:
        raise TypeError(f"kivo: {what} must be bytes-like, not {type(data).__name__}") from None
    return view, len(view)


def _name(name: Optional[str]):
    """A name for reports: NULL (the library's "-") or a C string."""
    if name is None:
        return ffi.NULL
    if isinstance(name, (bytes, bytearray)):
        name = bytes(name)
    elif isinstance(name, str):
        name = name.encode("utf-8", "surrogateescape")
    else:
        raise TypeError(f"kivo: name must be str or bytes, not {type(name).__name__}")
    if b"\0" in name:
        raise ValueError("kivo: name holds a zero byte")
    return ffi.new("char[]", name)


def _ident(ident, what: str = "ident"):
    if isinstance(ident, str):
        ident = ident.encode("utf-8", "surrogateescape")
    elif isinstance(ident, (bytes, bytearray)):
        ident = bytes(ident)
    else:
        raise TypeError(f"kivo: {what} must be str or bytes, not {type(ident).__name__}")
    if b"\0" in ident:
        raise ValueError(f"kivo: {what} holds a zero byte")
    return ffi.new("char[]", ident)


def _wipe_bytearray(b: bytearray) -> None:
    if len(b):
        lib.kivo_py_wipe(ffi.from_buffer(b), len(b))


class _Passphrase:
    """A passphrase argument as the library's callback and its context."""

    def __init__(self, value):
        if isinstance(value, _NoPassphrase) or value is None:
            raise AssertionError("no passphrase has no callback")
        if isinstance(value, str):
            value = value.encode("utf-8")
        elif not isinstance(value, (bytes, bytearray)) and not callable(value):
            raise TypeError("kivo: a passphrase is bytes, bytearray, str, a callable or kivo.NO_PASSPHRASE, "
                            f"not {type(value).__name__}")
        self.value = value
        self.raised: Optional[BaseException] = None
        self.handle = ffi.new_handle(self)

    def fill(self, purpose: int, buf, cap: int, length) -> int:
        value = self.value
        if callable(value):
            value = value(purpose)
            if value is None:
                return 1
            if isinstance(value, str):
                value = value.encode("utf-8")
            if not isinstance(value, (bytes, bytearray)):
                raise TypeError(f"kivo: the passphrase callable returned {type(value).__name__}, "
                                "not bytes, bytearray or None")
            try:
                return self._copy(value, buf, cap, length)
            finally:
                if isinstance(value, bytearray):
                    _wipe_bytearray(value)
        return self._copy(value, buf, cap, length)

    @staticmethod
    def _copy(value, buf, cap: int, length) -> int:
        # More than cap bytes cannot be a passphrase the library accepts: it
        # takes at most 1023 bytes of a typed line and refuses a longer new
        # one, which cap + 1 bytes would be as well as any longer text.
        n = min(len(value), cap)
        if n:
            ffi.memmove(buf, ffi.from_buffer(value), n)
        length[0] = n
        return 0

    def done(self) -> None:
        if isinstance(self.value, bytearray):
            _wipe_bytearray(self.value)


@ffi.def_extern(error=1)
def _kivo_passphrase(ctx, purpose, buf, cap, length):
    source = ffi.from_handle(ctx)
    try:
        return source.fill(purpose, buf, cap, length)
    except BaseException as e:  # noqa: B902 -- carried to the caller, re-raised there
        source.raised = e
        return 1


def _callback(passphrase) -> "tuple[_Passphrase | None, object, object]":
    """(source, fn, ctx) for a passphrase argument; None and NO_PASSPHRASE give no callback."""
    if passphrase is None or isinstance(passphrase, _NoPassphrase):
        return None, ffi.NULL, ffi.NULL
    source = _Passphrase(passphrase)
    return source, lib._kivo_passphrase, source.handle


def _give_bytes(buf) -> bytes:
    try:
        return bytes(ffi.buffer(buf.data, buf.len)) if buf.len else b""
    finally:
        lib.kivo_buf_free(buf)


def _give_bytearray(buf) -> bytearray:
    try:
        out = bytearray(buf.len)
        if buf.len:
            ffi.memmove(out, buf.data, buf.len)
        return out
    finally:
        lib.kivo_buf_free(buf)


# Keys.

class PublicKey:
    """A parsed public key: immutable, shared freely between threads."""

    __slots__ = ("_ptr", "_owner", "__weakref__")

    def __init__(self, *args, **kwargs):
        raise TypeError("kivo.PublicKey is made by PublicKey.parse or Keyring.find")

    @classmethod
    def _wrap(cls, ptr, owner) -> "PublicKey":
        self = object.__new__(cls)
        self._ptr = ptr
        self._owner = owner
        return self

    @classmethod
    def parse(cls, text, name: Optional[str] = None) -> "PublicKey":
        """Parses a public key file's text (the text ends at its first zero
        byte); name is the file's name in reports ("-" when None)."""
        data, n = _input(text, "text", text_ok=True)
        out = ffi.new("kivo_pubkey **")
        err = ffi.new("kivo_error *")
        _check(lib.kivo_pubkey_parse(data, n, _name(name), out, err), err)
        return cls._wrap(ffi.gc(out[0], lib.kivo_pubkey_free), None)

    @property
    def ident(self) -> str:
        """The identity of the key's ident: line (undecodable bytes as surrogates)."""
        return _text(lib.kivo_pubkey_ident(self._ptr))

    @property
    def fingerprint(self) -> bytes:
        """The key pair's 8-byte fingerprint."""
        fp = ffi.new("uint8_t[8]")
        lib.kivo_pubkey_fingerprint(self._ptr, fp)
        return bytes(ffi.buffer(fp))

    def __repr__(self) -> str:
        return f"<kivo.PublicKey {self.ident!r} {self.fingerprint.hex()}>"


class SecretKey:
    """A parsed secret key, sealed until unlock() opens it (a key made
    without a passphrase is open from the start). The key lives in the
    library's wiped memory; close(), the end of a `with` block and
    collection free and wipe it."""

    __slots__ = ("_ptr", "__weakref__")

    def __init__(self, *args, **kwargs):
        raise TypeError("kivo.SecretKey is made by SecretKey.parse")

    @classmethod
    def parse(cls, text, name: Optional[str] = None) -> "SecretKey":
        """Parses a secret key file's text (a bytearray the caller may wipe
        afterwards: the key does not refer to it)."""
        data, n = _input(text, "text", text_ok=True)
        out = ffi.new("kivo_seckey **")
        err = ffi.new("kivo_error *")
        _check(lib.kivo_seckey_parse(data, n, _name(name), out, err), err)
        self = object.__new__(cls)
        self._ptr = ffi.gc(out[0], lib.kivo_seckey_free)
        return self

    def _key(self):
        if self._ptr is None:
            raise ValueError("kivo: the secret key is closed")
        return self._ptr

    @property
    def ident(self) -> str:
        """The identity of the key's ident: line."""
        return _text(lib.kivo_seckey_ident(self._key()))

    @property
    def fingerprint(self) -> bytes:
        """The key pair's 8-byte fingerprint."""
        fp = ffi.new("uint8_t[8]")
        lib.kivo_seckey_fingerprint(self._key(), fp)
        return bytes(ffi.buffer(fp))

    @property
    def sealed(self) -> bool:
        """True until the key is unlocked; False for a key made without a passphrase."""
        return bool(lib.kivo_seckey_sealed(self._key()))

    @property
    def closed(self) -> bool:
        """True once close() has freed the key."""
        return self._ptr is None

    def unlock(self, passphrase: Passphrase) -> None:
        """Opens a sealed key (an open one: nothing, no passphrase asked).
        Raises PassphraseError for a wrong one, and the key stays sealed."""
        key = self._key()
        source, fn, ctx = _callback(passphrase)
        err = ffi.new("kivo_error *")
        try:
            status = lib.kivo_seckey_unlock(key, fn, ctx, err)
        finally:
            if source is not None:
                source.done()
        _check(status, err, source)

    def close(self) -> None:
        """Wipes and frees the key; any later use raises ValueError."""
        # The key object holds the one lasting reference to the handle, so
        # dropping it frees the key at once; a call running in another
        # thread holds a reference of its own until it returns, so the key
        # is never freed under it.
        self._ptr = None

    def __enter__(self) -> "SecretKey":
        self._key()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._ptr is None:
            return "<kivo.SecretKey closed>"
        return f"<kivo.SecretKey {self.ident!r} {self.fingerprint.hex()}{' sealed' if self.sealed else ''}>"


class Keyring:
    """A parsed keyring: public key blocks one after the other. Immutable;
    shared freely between threads."""

    __slots__ = ("_ptr", "__weakref__")

    def __init__(self, *args, **kwargs):
        raise TypeError("kivo.Keyring is made by Keyring.parse")

    @classmethod
    def parse(cls, text, name: Optional[str] = None) -> "Keyring":
        """Parses a keyring's whole text; an empty text is a keyring of no entries."""
        data, n = _input(text, "text", text_ok=True)
        out = ffi.new("kivo_keyring **")
        err = ffi.new("kivo_error *")
        _check(lib.kivo_keyring_parse(data, n, _name(name), out, err), err)
        self = object.__new__(cls)
        self._ptr = ffi.gc(out[0], lib.kivo_keyring_free)
        return self

    def find(self, ident: str) -> Optional[PublicKey]:
        """The first entry whose identity is ident, compared byte for byte, or None."""
        found = lib.kivo_keyring_find(self._ptr, _ident(ident))
        return None if found == ffi.NULL else PublicKey._wrap(found, self)

    def __len__(self) -> int:
        return lib.kivo_keyring_count(self._ptr)

    def __contains__(self, ident: str) -> bool:
        return self.find(ident) is not None

    def __repr__(self) -> str:
        return f"<kivo.Keyring of {len(self)} keys>"


def _pub(key, what: str):
    if key is None:
        return ffi.NULL
    if not isinstance(key, PublicKey):
        raise TypeError(f"kivo: {what} must be a kivo.PublicKey, not {type(key).__name__}")
    return key._ptr


def _sec(key, what: str):
    if key is None:
        return ffi.NULL
    if not isinstance(key, SecretKey):
        raise TypeError(f"kivo: {what} must be a kivo.SecretKey, not {type(key).__name__}")
    return key._key()


def _ring(ring):
    if ring is None:
        return ffi.NULL
    if not isinstance(ring, Keyring):
        raise TypeError(f"kivo: keyring must be a kivo.Keyring, not {type(ring).__name__}")
    return ring._ptr


def _opt_ident(ident, what: str):
    return ffi.NULL if ident is None else _ident(ident, what)


# Operations.

def generate(ident: str, passphrase: Passphrase) -> "tuple[bytes, bytearray]":
    """Makes a key pair: (public key file's text, secret key file's text),
    as `kivo -G -i ident` writes them. The secret key is sealed under
    passphrase (asked with PASSPHRASE_NEW), or under none with
    NO_PASSPHRASE."""
    if passphrase is None:
        raise TypeError("kivo: generate needs a passphrase, or kivo.NO_PASSPHRASE for none")
    source, fn, ctx = _callback(passphrase)
    flags = lib.KIVO_NO_PASSPHRASE if isinstance(passphrase, _NoPassphrase) else 0
    pub = ffi.new("kivo_buf *")
    sec = ffi.new("kivo_buf *")
    err = ffi.new("kivo_error *")
    try:
        status = lib.kivo_generate(_ident(ident), flags, fn, ctx, pub, sec, err)
    finally:
        if source is not None:
            source.done()
    _check(status, err, source)
    secret = _give_bytearray(sec)
    return _give_bytes(pub), secret


def sign(key: SecretKey, msg, embed: bool = False, name: Optional[str] = None) -> bytes:
    """Signs msg with an unlocked key: a detached signature file's text,
    or with embed=True a signed message (`kivo -S -e`); name is the
    message's name in reports."""
    data, n = _input(msg, "msg")
    out = ffi.new("kivo_buf *")
    err = ffi.new("kivo_error *")
    sk = _sec(key, "key")
    if sk == ffi.NULL:
        raise TypeError("kivo: sign needs a kivo.SecretKey")
    _check(lib.kivo_sign(sk, data, n, _name(name), lib.KIVO_EMBED if embed else 0, out, err), err)
    return _give_bytes(out)


def verify(msg, sig, key: Optional[PublicKey] = None, keyring: Optional[Keyring] = None,
           signer: Optional[str] = None, name: Optional[str] = None) -> None:
    """Checks the detached signature sig (a signature file's text) of msg;
    returns None, raises on failure. The key is `key` when given, else the
    keyring's entry for signer (as -V -i), else its entry for the
    signature's identity. name is the signature's name in reports."""
    m, mn = _input(msg, "msg")
    s, sn = _input(sig, "sig")
    err = ffi.new("kivo_error *")
    _check(lib.kivo_verify(_pub(key, "key"), _ring(keyring), _opt_ident(signer, "signer"), m, mn, s, sn,
                           _name(name), err), err)


def verify_signed(signed, key: Optional[PublicKey] = None, keyring: Optional[Keyring] = None,
                  signer: Optional[str] = None, name: Optional[str] = None) -> memoryview:
    """Checks a signed message (`kivo -S -e`), finding its key as verify
    does, and returns the message: a read-only memoryview into signed,
    no copy."""
    data, n = _input(signed, "signed")
    off = ffi.new("size_t *")
    length = ffi.new("size_t *")
    err = ffi.new("kivo_error *")
    _check(lib.kivo_verify_signed(_pub(key, "key"), _ring(keyring), _opt_ident(signer, "signer"), data, n,
                                  _name(name), off, length, err), err)
    return memoryview(signed).cast("B")[off[0]:off[0] + length[0]].toreadonly()


class MessageInfo(NamedTuple):
    """An encrypted message's kind ("SP", "CS", "eC" or "eS") and the identity it carries."""
    kind: str
    ident: str


def inspect(enc, name: Optional[str] = None) -> MessageInfo:
    """Reads an encrypted message's header, armored or binary, without opening it."""
    data, n = _input(enc, "enc")
    kind = ffi.new("char[3]")
    ident = ffi.new("char[64]")
    err = ffi.new("kivo_error *")
    _check(lib.kivo_inspect(data, n, _name(name), kind, ident, err), err)
    return MessageInfo(ffi.string(kind).decode("ascii"), _text(ident))


def encrypt(msg, to: Optional[PublicKey] = None, sender: Optional[SecretKey] = None,
            passphrase: Optional[Passphrase] = None, static: bool = False, binary: bool = False,
            name: Optional[str] = None) -> bytes:
    """Encrypts msg: to `to` from the unlocked key `sender` (the ephemeral-
    key scheme, or with static=True the static-key one, `-E -1`), or with
    no `to` under a passphrase (asked with PASSPHRASE_NEW; NO_PASSPHRASE:
    the zero key of `-E -n`), which is then required. Armored text, or the
    binary form with binary=True."""
    data, n = _input(msg, "msg")
    if to is not None:
        source, fn, ctx = None, ffi.NULL, ffi.NULL
    else:
        source, fn, ctx = _callback(passphrase)
    flags = (lib.KIVO_STATIC if static else 0) | (lib.KIVO_BINARY if binary else 0)
    if to is None and isinstance(passphrase, _NoPassphrase):
        flags |= lib.KIVO_NO_PASSPHRASE
    out = ffi.new("kivo_buf *")
    err = ffi.new("kivo_error *")
    try:
        status = lib.kivo_encrypt(_sec(sender, "sender"), _pub(to, "to"), fn, ctx, data, n, _name(name), flags,
                                  out, err)
    finally:
        if isinstance(passphrase, bytearray):
            _wipe_bytearray(passphrase)
    _check(status, err, source)
    return _give_bytes(out)


def decrypt(enc, key: Optional[SecretKey] = None, peer: Optional[PublicKey] = None,
            keyring: Optional[Keyring] = None, sender: Optional[str] = None,
            passphrase: Optional[Passphrase] = None, name: Optional[str] = None) -> bytearray:
    """Opens an encrypted message into a bytearray, returned only once the
    whole message is authenticated. key: the unlocked secret key, for the
    key-based kinds; the other party's key is peer when given (as -D -p),
    else the keyring's entry for sender (as -D -i), else its entry for the
    identity in the message; passphrase: for a passphrase message."""
    data, n = _input(enc, "enc")
    source, fn, ctx = _callback(passphrase)
    out = ffi.new("kivo_buf *")
    err = ffi.new("kivo_error *")
    try:
        status = lib.kivo_decrypt(_sec(key, "key"), _pub(peer, "peer"), _ring(keyring),
                                  _opt_ident(sender, "sender"), fn, ctx, data, n, _name(name), out, err)
    finally:
        if source is not None:
            source.done()
    _check(status, err, source)
    return _give_bytearray(out)


def wipe(buf) -> None:
    """Zeroes a bytearray, or a writable memoryview (or other writable buffer), in place."""
    try:
        view = ffi.from_buffer(buf, require_writable=True)
    except (TypeError, BufferError):
        raise TypeError(f"kivo.wipe needs a writable buffer such as a bytearray, not {type(buf).__name__}") \
            from None
    if len(view):
        lib.kivo_py_wipe(view, len(view))


def read_file(path) -> bytearray:
    """Reads a whole file with the command's limits (2^30 bytes, no
    folder); "-" is a file of that name. Raises OSFailure, RefusedError."""
    out = ffi.new("kivo_buf *")
    err = ffi.new("kivo_error *")
    _check(lib.kivo_file_read(_path(path), out, err), err)
    return _give_bytearray(out)


def write_file(path, data, mode: int = 0o666) -> None:
    """Writes data as the file path, whole or not at all (a temporary file,
    synced, renamed), with mode less the umask; a symbolic link is refused."""
    d, n = _input(data, "data")
    err = ffi.new("kivo_error *")
    _check(lib.kivo_file_write(_path(path), d, n, mode, err), err)


def _path(path):
    p = os.fsencode(path)
    if b"\0" in p:
        raise ValueError("kivo: path holds a zero byte")
    return ffi.new("char[]", p)

