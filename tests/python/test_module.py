"""Every call of the module and every exception it raises, on memory: keys,
keyrings, signatures, signed messages, encrypted messages of every kind,
passphrases of every type, the wipes, and the file helpers."""
import array
import errno
import gc
import mmap
import re
import subprocess
import sys

import pytest

from conftest import BUILD, KIVO, ROOT, armored_record, pubkey_fields

MSG = b"Meet me at noon.\n"


def test_version_is_the_library_and_the_package_version(kivo):
    project = re.search(r"^project\(kivo VERSION (\S+) ", (ROOT / "CMakeLists.txt").read_text(), re.M)[1]
    package = re.search(r'^version = "([^"]+)"', (ROOT / "python" / "pyproject.toml").read_text(), re.M)[1]
    command = subprocess.run([KIVO, "--version"], capture_output=True, text=True).stdout.strip()
    assert kivo.__version__ == project == package and command == f"kivo {project}"


def test_public_names(kivo):
    names = {"__version__", "generate", "PublicKey", "SecretKey", "Keyring", "sign", "verify", "verify_signed",
             "inspect", "encrypt", "decrypt", "wipe", "Error", "ArgumentError", "FormatError", "NoKeyError",
             "SignatureError", "DecryptError", "PassphraseError", "RefusedError", "OSFailure", "OutOfMemoryError",
             "CanceledError", "InternalError", "NO_PASSPHRASE"}
    assert names <= set(kivo.__all__) and all(hasattr(kivo, n) for n in kivo.__all__)
    for name in kivo.__all__:
        obj = getattr(kivo, name)
        if callable(obj):
            assert obj.__doc__, name
    assert (BUILD / "python" / "kivo" / "py.typed").exists()


# Errors: every status has its class, with its attributes.

@pytest.mark.parametrize("status, cls, also", [
    ("KIVO_E_ARGUMENT", "ArgumentError", None), ("KIVO_E_FORMAT", "FormatError", None),
    ("KIVO_E_NO_KEY", "NoKeyError", None), ("KIVO_E_SIGNATURE", "SignatureError", None),
    ("KIVO_E_DECRYPT", "DecryptError", None), ("KIVO_E_PASSPHRASE", "PassphraseError", None),
    ("KIVO_E_REFUSED", "RefusedError", None), ("KIVO_E_SYSTEM", "OSFailure", OSError),
    ("KIVO_E_NOMEM", "OutOfMemoryError", MemoryError), ("KIVO_E_CANCELED", "CanceledError", None),
    ("KIVO_E_INTERNAL", "InternalError", None)])
def test_each_status_raises_its_own_class(kivo, status, cls, also):
    # The record of a failed call, as the library fills it.
    value = next(s for s in range(32) if kivo.ffi.string(kivo.lib.kivo_status_name(s)).decode() == status)
    err = kivo.ffi.new("kivo_error *")
    err.status = value
    err.sys_errno = errno.EACCES if status == "KIVO_E_SYSTEM" else 0
    err.message = kivo.ffi.NULL  # no memory for a message: the status's name stands for it
    with pytest.raises(getattr(kivo, cls)) as caught:
        kivo._check(value, err)
    e = caught.value
    assert type(e) is getattr(kivo, cls) and isinstance(e, kivo.Error)
    assert e.status == status and e.message == status and err.status == 0
    assert e.errno == (errno.EACCES if status == "KIVO_E_SYSTEM" else 0)
    assert str(e) == e.message
    if also:
        assert isinstance(e, also)


def test_os_failure_is_an_os_error_with_its_errno(kivo, tmp_path):
    with pytest.raises(OSError) as caught:
        kivo.read_file(tmp_path / "missing")
    e = caught.value
    assert type(e) is kivo.OSFailure and e.errno == errno.ENOENT and e.status == "KIVO_E_SYSTEM"
    assert e.message == f"can't open {tmp_path}/missing for reading: No such file or directory"
    with pytest.raises(kivo.OSFailure) as caught:
        kivo.read_file(tmp_path)
    assert caught.value.errno == 0 and caught.value.message == f"not a valid file: {tmp_path}"


def test_file_helpers_write_whole_and_read_back(kivo, tmp_path):
    kivo.write_file(tmp_path / "out", memoryview(MSG), 0o600)
    assert (tmp_path / "out").read_bytes() == MSG and (tmp_path / "out").stat().st_mode & 0o777 == 0o600
    back = kivo.read_file(str(tmp_path / "out"))
    assert type(back) is bytearray and back == MSG
    (tmp_path / "link").symlink_to(tmp_path / "out")
    with pytest.raises(kivo.OSFailure):
        kivo.write_file(tmp_path / "link", b"x")
    assert (tmp_path / "out").read_bytes() == MSG


# Keys.

@pytest.mark.parametrize("make", [lambda: b"example", lambda: "example", lambda: bytearray(b"example"),
                                  lambda: (lambda purpose: b"example")], ids=["bytes", "str", "bytearray", "callable"])
def test_generate_seals_under_each_kind_of_passphrase(kivo, make):
    pub, sec = kivo.generate("alice", make())
    assert type(pub) is bytes and type(sec) is bytearray
    assert pub.startswith(b"-----BEGIN KIVO PUBLIC KEY-----\nident:alice\n")
    assert sec.startswith(b"-----BEGIN KIVO SECRET KEY-----\nident:alice\n")
    pk, sk = kivo.PublicKey.parse(pub), kivo.SecretKey.parse(sec)
    assert pk.ident == sk.ident == "alice" and pk.fingerprint == sk.fingerprint == pubkey_fields(pub)[0]
    assert sk.sealed
    with pytest.raises(kivo.ArgumentError):
        kivo.sign(sk, MSG)
    with pytest.raises(kivo.PassphraseError) as caught:
        sk.unlock(b"wrong")
    assert caught.value.message == "sym decryption failed" and sk.sealed
    sk.unlock(make())
    assert not sk.sealed
    kivo.verify(MSG, kivo.sign(sk, MSG), key=pk)


def test_generate_without_passphrase_needs_no_passphrase_asked(kivo):
    pub, sec = kivo.generate("bob", kivo.NO_PASSPHRASE)
    sk = kivo.SecretKey.parse(sec)
    assert not sk.sealed
    asked = []
    sk.unlock(lambda purpose: asked.append(purpose))  # open already: never called
    assert asked == []
    with pytest.raises(TypeError):
        kivo.generate("bob", None)


def test_callable_passphrase_is_called_once_with_its_purpose_and_its_bytearray_wiped(kivo):
    given, asked = [], []

    def ask(purpose):
        asked.append(purpose)
        given.append(bytearray(b"example"))
        return given[-1]

    _, sec = kivo.generate("carol", ask)
    sk = kivo.SecretKey.parse(sec)
    sk.unlock(ask)
    assert asked == [kivo.PASSPHRASE_NEW, kivo.PASSPHRASE_UNLOCK]
    assert given == [bytearray(7), bytearray(7)]


def test_bytearray_passphrase_is_wiped_after_use_success_or_not(kivo):
    pw = bytearray(b"example")
    _, sec = kivo.generate("carol", pw)
    assert pw == bytearray(7)
    sk = kivo.SecretKey.parse(sec)
    wrong = bytearray(b"wrong")
    with pytest.raises(kivo.PassphraseError):
        sk.unlock(wrong)
    assert wrong == bytearray(5)


@pytest.mark.parametrize("passphrase, message", [
    (b"", "please provide a password"), (b"a\0b", "new passphrase holds a zero byte"),
    (b"a\rb", "new passphrase holds a carriage return"), (b"x" * 1024, "new passphrase is longer than 1023 bytes"),
    (b"x" * 5000, "new passphrase is longer than 1023 bytes")])
def test_generate_refuses_a_passphrase_that_cannot_seal(kivo, passphrase, message):
    with pytest.raises(kivo.RefusedError) as caught:
        kivo.generate("dave", passphrase)
    assert caught.value.message == message and caught.value.status == "KIVO_E_REFUSED"


def test_declining_callable_cancels_and_a_raising_one_raises_its_own(kivo):
    with pytest.raises(kivo.CanceledError):
        kivo.generate("erin", lambda purpose: None)

    class Mine(Exception):
        pass

    def fails(purpose):
        raise Mine("no terminal")

    with pytest.raises(Mine) as caught:
        kivo.generate("erin", fails)
    assert isinstance(caught.value.__cause__, kivo.CanceledError)
    with pytest.raises(TypeError):
        kivo.generate("erin", lambda purpose: 42)
    with pytest.raises(TypeError):
        kivo.generate("erin", 42)


@pytest.mark.parametrize("ident", ["", "a b", "x" * 64, "a\x1bb", "a\u0085b"])
def test_generate_refuses_an_identity_as_the_command_does(kivo, ident, tmp_path):
    with pytest.raises(kivo.ArgumentError) as caught:
        kivo.generate(ident, kivo.NO_PASSPHRASE)
    r = subprocess.run([KIVO, "-G", "-n", "-i", ident, "-p", "p", "-s", "s"], cwd=tmp_path, capture_output=True)
    assert r.returncode == 1 and r.stderr.decode("utf-8", "backslashreplace") == f"kivo: {caught.value.message}\n"


def test_parse_takes_any_buffer_and_names_its_input_in_reports(kivo, pair):
    pub, sec, pk, _ = pair
    for text in (pub, bytearray(pub), memoryview(pub), array.array("B", pub), pub.decode()):
        assert kivo.PublicKey.parse(text).fingerprint == pk.fingerprint
    with mmap.mmap(-1, len(sec)) as m:
        m.write(bytes(sec))
        assert kivo.SecretKey.parse(m).fingerprint == pk.fingerprint
    bad = pub.replace(b"RW", b"!!", 1)
    with pytest.raises(kivo.FormatError) as caught:
        kivo.PublicKey.parse(bad, name="alice.pub")
    assert caught.value.message == "invalid b64 encoding: alice.pub"
    with pytest.raises(kivo.FormatError) as caught:
        kivo.SecretKey.parse(b"not a key")
    assert caught.value.status == "KIVO_E_FORMAT" and "-" in caught.value.message
    with pytest.raises(TypeError):
        kivo.PublicKey.parse(12)
    with pytest.raises(TypeError):
        kivo.PublicKey()


def test_fingerprint_and_ident_are_the_records(kivo, pair):
    pub, _, pk, _ = pair
    ident, _ = armored_record(pub)
    assert pk.ident == ident == "alice" and pk.fingerprint == pubkey_fields(pub)[0] and len(pk.fingerprint) == 8


def test_secret_key_is_freed_on_close_exit_and_collection(kivo, pair, monkeypatch):
    """Freeing the key is what wipes it (the library's wipe-log tests show
    kivo_seckey_free wiping): each way of letting go of a SecretKey frees it
    once, and a closed key refuses every use."""
    _, sec, _, _ = pair
    freed = []
    real = kivo.lib

    class Lib:
        def __getattr__(self, name):
            return getattr(real, name)

        @staticmethod
        def kivo_seckey_free(p):
            freed.append(int(kivo.ffi.cast("uintptr_t", p)))
            real.kivo_seckey_free(p)

    monkeypatch.setattr(kivo, "lib", Lib())
    sk = kivo.SecretKey.parse(sec)
    sk.close()
    sk.close()
    assert len(freed) == 1 and sk.closed
    for use in (lambda: kivo.sign(sk, MSG), lambda: sk.sealed, lambda: sk.ident, lambda: sk.unlock(b"x")):
        with pytest.raises(ValueError):
            use()
    with kivo.SecretKey.parse(sec) as sk2:
        kivo.sign(sk2, MSG)
        assert len(freed) == 1
    assert len(freed) == 2 and sk2.closed
    sk3 = kivo.SecretKey.parse(sec)
    del sk3
    gc.collect()
    assert len(freed) == 3
    # A call under way keeps the key until it returns, closed or not.
    sk4 = kivo.SecretKey.parse(sec)
    held = sk4._key()
    sk4.close()
    assert len(freed) == 3 and sk4.closed
    kivo.sign(kivo.SecretKey.parse(sec), MSG)
    del held
    gc.collect()
    assert len(freed) == 5


def test_keyring_finds_its_entries(kivo, pair):
    pub, _, pk, _ = pair
    other, _ = kivo.generate("bob", kivo.NO_PASSPHRASE)
    ring = kivo.Keyring.parse(b"\n" + pub + b"\n" + other)
    assert len(ring) == 2 and "bob" in ring and "mallory" not in ring
    found = ring.find("alice")
    assert found.ident == "alice" and found.fingerprint == pk.fingerprint
    assert ring.find("alic") is None
    del ring
    gc.collect()
    assert found.fingerprint == pk.fingerprint  # an entry keeps its keyring
    assert len(kivo.Keyring.parse(b"")) == 0
    with pytest.raises(kivo.FormatError) as caught:
        kivo.Keyring.parse(pub + b"junk\n", name="ring")
    assert caught.value.message.startswith("invalid keyring line")


# Signatures.

def test_sign_and_verify_detached_with_each_way_of_finding_the_key(kivo, pair):
    pub, _, pk, sk = pair
    sig = kivo.sign(sk, MSG)
    assert type(sig) is bytes and armored_record(sig)[0] == "alice"
    ring = kivo.Keyring.parse(pub)
    for kw in ({"key": pk}, {"keyring": ring}, {"keyring": ring, "signer": "alice"}):
        assert kivo.verify(MSG, sig, **kw) is None
    for m in (bytearray(MSG), memoryview(MSG), array.array("B", MSG)):
        kivo.verify(m, memoryview(sig), key=pk)
    with pytest.raises(TypeError):
        kivo.verify(MSG.decode(), sig, key=pk)


def test_verify_failures(kivo, pair):
    pub, _, pk, sk = pair
    sig = kivo.sign(sk, MSG)
    other_pub, other_sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
    cases = [
        (dict(msg=MSG + b"!", sig=sig, key=pk), kivo.SignatureError, "signature verification failed"),
        (dict(msg=MSG, sig=sig, key=kivo.PublicKey.parse(other_pub)), kivo.NoKeyError,
         "verification failed: checked against wrong key"),
        (dict(msg=MSG, sig=sig, keyring=kivo.Keyring.parse(pub), signer="bob"), kivo.NoKeyError,
         "unable to find a pubkey for bob"),
        (dict(msg=MSG, sig=b"garbage", key=pk, name="m.sig"), kivo.FormatError, None),
        (dict(msg=MSG, sig=sig), kivo.ArgumentError, None),
    ]
    for kw, cls, message in cases:
        with pytest.raises(cls) as caught:
            kivo.verify(**kw)
        if message:
            assert caught.value.message == message


def test_signed_message_verifies_into_a_view_of_its_input(kivo, pair):
    pub, _, pk, sk = pair
    signed = kivo.sign(sk, MSG, embed=True)
    assert signed.startswith(b"-----BEGIN KIVO SIGNED MESSAGE-----\n" + MSG)
    buf = bytearray(signed)
    body = kivo.verify_signed(buf, key=pk)
    assert type(body) is memoryview and body.readonly and body == MSG and body.obj is buf
    body.release()
    assert kivo.verify_signed(signed, keyring=kivo.Keyring.parse(pub)) == MSG
    with pytest.raises(kivo.SignatureError):
        kivo.verify_signed(signed.replace(b"noon", b"nine"), key=pk)
    with pytest.raises(kivo.FormatError) as caught:
        kivo.verify_signed(b"nothing signed", key=pk, name="x.signed")
    assert caught.value.message == "invalid signature: x.signed"


def test_sign_refuses_an_embedded_message_that_would_never_verify(kivo, pair):
    *_, sk = pair
    for msg in (b"a\n-----BEGIN KIVO SIGNATURE-----\nb", b"a\0b"):
        with pytest.raises(kivo.RefusedError):
            kivo.sign(sk, msg, embed=True, name="note")
        kivo.sign(sk, msg)  # detached: any bytes
    with pytest.raises(TypeError):
        kivo.sign(None, MSG)


# Encrypted messages.

@pytest.mark.parametrize("binary", [False, True], ids=["armored", "binary"])
def test_every_scheme_round_trips_and_inspects(kivo, pair, binary):
    pub, _, apk, ask = pair
    bpub, bsec = kivo.generate("bob", kivo.NO_PASSPHRASE)
    bpk, bsk = kivo.PublicKey.parse(bpub), kivo.SecretKey.parse(bsec)
    ring = kivo.Keyring.parse(pub + bpub)
    enc = kivo.encrypt(MSG, to=bpk, sender=ask, binary=binary)
    assert kivo.inspect(enc) == ("eC", "alice") and enc.startswith(b"KMB\0") == binary
    for kw in ({"peer": apk}, {"keyring": ring}, {"keyring": ring, "sender": "alice"}):
        plain = kivo.decrypt(enc, key=bsk, **kw)
        assert type(plain) is bytearray and plain == MSG
    enc = kivo.encrypt(MSG, to=bpk, sender=ask, static=True, binary=binary)
    assert kivo.inspect(enc).kind == "CS"
    assert kivo.decrypt(enc, key=bsk, peer=apk) == MSG
    assert kivo.decrypt(enc, key=ask, peer=bpk) == MSG  # its sender reads it back
    asked = []

    def ask_pw(purpose):
        asked.append(purpose)
        return b"example"

    enc = kivo.encrypt(MSG, passphrase=ask_pw, binary=binary)
    info = kivo.inspect(enc)
    assert info.kind == "SP" and info.ident == "<symmetric>"
    assert kivo.decrypt(enc, passphrase=ask_pw) == MSG and asked == [kivo.PASSPHRASE_NEW, kivo.PASSPHRASE_UNLOCK]
    assert kivo.decrypt(enc, passphrase="example") == MSG
    enc = kivo.encrypt(MSG, passphrase=kivo.NO_PASSPHRASE, binary=binary)
    assert kivo.decrypt(enc, passphrase=kivo.NO_PASSPHRASE) == MSG


def test_empty_message_and_buffer_inputs(kivo, pair):
    *_, pk, sk = pair
    assert kivo.decrypt(kivo.encrypt(b"", to=pk, sender=sk), key=sk, peer=pk) == b""
    enc = kivo.encrypt(memoryview(MSG), to=pk, sender=sk)
    assert kivo.decrypt(bytearray(enc), key=sk, peer=pk) == MSG


def test_decrypt_failures(kivo, pair):
    pub, _, apk, ask = pair
    bpub, bsec = kivo.generate("bob", kivo.NO_PASSPHRASE)
    bpk, bsk = kivo.PublicKey.parse(bpub), kivo.SecretKey.parse(bsec)
    enc = kivo.encrypt(MSG, to=bpk, sender=ask, binary=True)
    altered = enc[:-1] + bytes([enc[-1] ^ 1])
    sp = kivo.encrypt(MSG, passphrase=b"example")
    wrong_pw = bytearray(b"wrong")
    cases = [
        (dict(enc=altered, key=bsk, peer=apk), kivo.DecryptError, "pub decryption failed"),
        (dict(enc=enc, key=bsk, keyring=kivo.Keyring.parse(bpub)), kivo.NoKeyError,
         "unable to find a pubkey for alice"),
        (dict(enc=enc, key=ask, peer=apk), kivo.NoKeyError, "fingerprint mismatch"),
        (dict(enc=enc, key=bsk), kivo.ArgumentError, None),
        (dict(enc=sp, passphrase=wrong_pw), kivo.PassphraseError, "sym decryption failed"),
        (dict(enc=sp), kivo.ArgumentError, None),
        (dict(enc=sp, passphrase=b"example", peer=apk), kivo.RefusedError, None),
        (dict(enc=b"not a message", name="x.enc"), kivo.FormatError, "invalid encrypted message: x.enc"),
        (dict(enc=sp, passphrase=lambda purpose: None), kivo.CanceledError, None),
    ]
    for kw, cls, message in cases:
        with pytest.raises(cls) as caught:
            kivo.decrypt(**kw)
        if message:
            assert caught.value.message == message, kw
    assert wrong_pw == bytearray(5)
    with pytest.raises(kivo.FormatError):
        kivo.inspect(b"not a message")


def test_encrypt_failures(kivo, pair):
    *_, pk, sk = pair
    with pytest.raises(kivo.ArgumentError):
        kivo.encrypt(MSG)  # no recipient and no passphrase
    with pytest.raises(kivo.ArgumentError):
        kivo.encrypt(MSG, to=pk)  # no sender
    with pytest.raises(kivo.RefusedError) as caught:
        kivo.encrypt(MSG, passphrase=b"")
    assert caught.value.message == "please provide a password"
    with pytest.raises(TypeError):
        kivo.encrypt(MSG, to=sk, sender=sk)


def test_wipe_zeroes_writable_buffers_in_place(kivo):
    b = bytearray(b"secret text")
    kivo.wipe(memoryview(b)[0:6])
    assert b == bytearray(6) + b" text"
    kivo.wipe(b)
    assert b == bytearray(11)
    kivo.wipe(bytearray())
    for ro in (b"bytes", memoryview(b"bytes")):
        with pytest.raises(TypeError):
            kivo.wipe(ro)


def test_out_of_memory_is_a_memory_error(tmp_path):
    """The library's own allocation failing (the address space limited
    after the message is made) raises OutOfMemoryError, a MemoryError."""
    script = r"""
import resource, kivo
pub, sec = kivo.generate("alice", kivo.NO_PASSPHRASE)
sk, pk = kivo.SecretKey.parse(sec), kivo.PublicKey.parse(pub)
msg = bytes(256 << 20)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (64 << 20), resource.RLIM_INFINITY))
try:
    kivo.encrypt(msg, to=pk, sender=sk)
except kivo.OutOfMemoryError as e:
    assert isinstance(e, MemoryError) and e.status == "KIVO_E_NOMEM", e
    print("nomem", e.message)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.startswith("nomem "), r.stderr


@pytest.mark.parametrize("readme", ["README.md", "python/README.md"])
def test_readme_example_runs(kivo, readme):
    text = (ROOT / readme).read_text()
    blocks = re.findall(r"```python\n(.*?)```", text, re.S)
    assert len(blocks) == 1
    scope = {}
    exec(compile(blocks[0], readme, "exec"), scope)
    assert scope["sk"].closed
    with pytest.raises(kivo.SignatureError):
        kivo.verify(b"a note?\n", scope["sig"], key=kivo.PublicKey.parse(scope["pub"]))
