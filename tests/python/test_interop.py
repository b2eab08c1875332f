"""The module and the command read each other's files, of every scheme and
form; and code independent of both, PyNaCl and bcrypt driven by this file
over the layouts of docs/formats.md, checks the module's signatures and
writes messages of every kind that the module then opens."""
import bcrypt
import nacl.exceptions
import nacl.public
import nacl.secret
import nacl.signing
import nacl.utils
import pytest

from conftest import (armored_container, armored_record, binary_container, command, pubkey_fields)

MSG = b"Meet me at noon.\n"
FORMS = [pytest.param(armored_container, id="armored"), pytest.param(binary_container, id="binary")]


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    """alice (sealed under "example") and bob (no passphrase), made by the
    command; carol (sealed under "example") and dave (none), by the module."""
    import kivo
    d = tmp_path_factory.mktemp("interop")
    command(d, "-G", "-i", "alice", "-p", "alice.pub", "-s", "alice.sec", input=b"example\n")
    command(d, "-G", "-n", "-i", "bob", "-p", "bob.pub", "-s", "bob.sec")
    for who, pw in (("carol", b"example"), ("dave", kivo.NO_PASSPHRASE)):
        pub, sec = kivo.generate(who, pw)
        kivo.write_file(d / f"{who}.pub", pub)
        kivo.write_file(d / f"{who}.sec", sec, 0o600)
    (d / "note").write_bytes(MSG)
    ring = b"".join((d / f"{w}.pub").read_bytes() for w in ("alice", "bob", "carol", "dave"))
    (d / "ring").write_bytes(ring)
    return d


def keys(kivo, work, who):
    pk = kivo.PublicKey.parse((work / f"{who}.pub").read_bytes(), name=f"{who}.pub")
    sk = kivo.SecretKey.parse((work / f"{who}.sec").read_bytes(), name=f"{who}.sec")
    sk.unlock(b"example")
    return pk, sk


# The command's files, opened by the module.

def test_module_verifies_what_the_command_signed(kivo, work):
    pk, _ = keys(kivo, work, "alice")
    ring = kivo.Keyring.parse((work / "ring").read_bytes())
    command(work, "-S", "-s", "alice.sec", "-m", "note", "-x", "note.sig", input=b"example\n")
    command(work, "-S", "-e", "-s", "alice.sec", "-m", "note", "-x", "note.signed", input=b"example\n")
    sig, signed = (work / "note.sig").read_bytes(), (work / "note.signed").read_bytes()
    kivo.verify(MSG, sig, key=pk)
    kivo.verify(MSG, sig, keyring=ring)
    assert kivo.verify_signed(signed, keyring=ring, signer="alice") == MSG
    with pytest.raises(kivo.NoKeyError):
        kivo.verify(MSG, sig, keyring=ring, signer="bob")


@pytest.mark.parametrize("binary", [[], ["-b"]], ids=["armored", "binary"])
@pytest.mark.parametrize("scheme, args, stdin", [
    ("SP", [], b"example\n"), ("SP-n", ["-n"], b""), ("CS", ["-1", "-p", "bob.pub", "-s", "alice.sec"], b"example\n"),
    ("eC", ["-p", "bob.pub", "-s", "alice.sec"], b"example\n")])
def test_module_opens_what_the_command_encrypted(kivo, work, scheme, args, stdin, binary):
    out = f"note.{scheme}{''.join(binary)}.enc"
    command(work, "-E", *args, *binary, "-m", "note", "-x", out, input=stdin)
    enc = (work / out).read_bytes()
    assert enc.startswith(b"KMB\0") == bool(binary)
    apk, ask = keys(kivo, work, "alice")
    bpk, bsk = keys(kivo, work, "bob")
    if scheme == "SP":
        assert kivo.inspect(enc) == ("SP", "<symmetric>")
        assert kivo.decrypt(enc, passphrase=b"example") == MSG
    elif scheme == "SP-n":
        assert kivo.decrypt(enc, passphrase=kivo.NO_PASSPHRASE) == MSG
    else:
        assert kivo.inspect(enc) == (scheme, "alice")
        assert kivo.decrypt(enc, key=bsk, peer=apk) == MSG
        assert kivo.decrypt(enc, key=bsk, keyring=kivo.Keyring.parse((work / "ring").read_bytes())) == MSG
        if scheme == "CS":
            assert kivo.decrypt(enc, key=ask, peer=bpk) == MSG


# The module's files, opened by the command.

@pytest.mark.parametrize("signer", ["alice", "carol"])
def test_command_verifies_what_the_module_signed(kivo, work, signer):
    _, sk = keys(kivo, work, signer)
    (work / f"{signer}.sig").write_bytes(kivo.sign(sk, MSG))
    (work / f"{signer}.signed").write_bytes(kivo.sign(sk, MSG, embed=True))
    out, _ = command(work, "-V", "-p", f"{signer}.pub", "-m", "note", "-x", f"{signer}.sig")
    assert out == b"Signature Verified\n"
    out, _ = command(work, "-V", "-p", f"{signer}.pub", "-x", f"{signer}.signed")
    assert out == b"Signature Verified\n"


def test_command_uses_the_module_made_keys(kivo, work):
    command(work, "-S", "-s", "carol.sec", "-m", "note", "-x", "carol-cmd.sig", input=b"example\n")
    pk, _ = keys(kivo, work, "carol")
    kivo.verify(MSG, (work / "carol-cmd.sig").read_bytes(), key=pk)
    command(work, "-E", "-p", "carol.pub", "-s", "dave.sec", "-m", "note", "-x", "to-carol.enc")
    _, csk = keys(kivo, work, "carol")
    dpk, _ = keys(kivo, work, "dave")
    assert kivo.decrypt((work / "to-carol.enc").read_bytes(), key=csk, peer=dpk) == MSG


@pytest.mark.parametrize("binary", [False, True], ids=["armored", "binary"])
@pytest.mark.parametrize("scheme", ["SP", "SP-n", "CS", "eC"])
def test_command_opens_what_the_module_encrypted(kivo, work, scheme, binary):
    apk, ask = keys(kivo, work, "carol")
    bpk, _ = keys(kivo, work, "bob")
    name = f"module.{scheme}.{int(binary)}.enc"
    if scheme == "SP":
        enc = kivo.encrypt(MSG, passphrase=b"example", binary=binary)
        args, stdin = [], b"example\n"
    elif scheme == "SP-n":
        enc = kivo.encrypt(MSG, passphrase=kivo.NO_PASSPHRASE, binary=binary)
        args, stdin = [], b""
    else:
        enc = kivo.encrypt(MSG, to=bpk, sender=ask, static=scheme == "CS", binary=binary)
        args, stdin = ["-p", "carol.pub", "-s", "bob.sec"], b""
    (work / name).write_bytes(enc)
    command(work, "-D", *args, "-x", name, "-m", name + ".out", input=stdin)
    assert (work / (name + ".out")).read_bytes() == MSG


# Independent code: PyNaCl and bcrypt over the documented layouts.

def test_module_signature_verifies_with_pynacl(kivo, work):
    _, sk = keys(kivo, work, "carol")
    pub = (work / "carol.pub").read_bytes()
    fingerprint, sigkey, _ = pubkey_fields(pub)
    _, rec = armored_record(kivo.sign(sk, MSG))
    assert len(rec) == 74 and rec[:2] == b"Ed" and rec[2:10] == fingerprint
    vk = nacl.signing.VerifyKey(sigkey)
    assert vk.verify(MSG, rec[10:]) == MSG
    with pytest.raises(nacl.exceptions.BadSignatureError):
        vk.verify(MSG + b"!", rec[10:])
    # The signed message's signature is the same Ed25519 signature.
    signed = kivo.sign(sk, MSG, embed=True)
    head = b"-----BEGIN KIVO SIGNED MESSAGE-----\n"
    rest = signed[len(head) + len(MSG):]
    _, rec2 = armored_record(rest.replace(b"-----END KIVO SIGNED MESSAGE-----", b"-----END KIVO SIGNATURE-----"))
    assert vk.verify(MSG, rec2[10:]) == MSG


def secret_enckey(sec_text):
    """The Curve25519 secret key of a secret key file made without a
    passphrase: its sealing key is 32 zero bytes."""
    _, rec = armored_record(sec_text)
    assert len(rec) == 172 and int.from_bytes(rec[16:20], "big") == 0
    nonce, tag, sealed = rec[36:60], rec[60:76], rec[76:172]
    opened = nacl.secret.SecretBox(bytes(32)).decrypt(tag + sealed, nonce)
    return rec[8:16], opened[64:96]


def box(msg, nonce, pub, sec):
    """crypto_box_detached: (ciphertext, tag)."""
    sealed = nacl.public.Box(nacl.public.PrivateKey(sec), nacl.public.PublicKey(pub)).encrypt(msg, nonce).ciphertext
    return sealed[16:], sealed[:16]


@pytest.mark.parametrize("form", FORMS)
def test_module_opens_an_anonymous_message_that_pynacl_sealed(kivo, work, form):
    fingerprint, _, enckey = pubkey_fields((work / "bob.pub").read_bytes())
    eph = nacl.public.PrivateKey.generate()
    nonce = nacl.utils.random(24)
    ct, tag = box(MSG, nonce, enckey, bytes(eph))
    header = b"eS" + fingerprint + bytes(eph.public_key) + nonce + tag
    assert len(header) == 82
    enc = form(b"anonymous", header, ct)
    _, bsk = keys(kivo, work, "bob")
    assert kivo.inspect(enc) == ("eS", "anonymous")
    assert kivo.decrypt(enc, key=bsk) == MSG
    # Refused, as -D -p is, for a message that names no sender.
    with pytest.raises(kivo.RefusedError):
        kivo.decrypt(enc, key=bsk, peer=kivo.PublicKey.parse((work / "bob.pub").read_bytes()))
    altered = form(b"anonymous", header, bytes([ct[0] ^ 1]) + ct[1:])
    with pytest.raises(kivo.DecryptError):
        kivo.decrypt(altered, key=bsk)
    # And the command opens it too.
    (work / "anon.enc").write_bytes(enc)
    command(work, "-D", "-s", "bob.sec", "-x", "anon.enc", "-m", "anon.out")
    assert (work / "anon.out").read_bytes() == MSG


@pytest.mark.parametrize("form", FORMS)
def test_module_opens_key_messages_that_pynacl_boxed(kivo, work, form):
    """dave (no passphrase) to bob: static-key and ephemeral-key messages
    written here, the keys taken from their records."""
    dave_fp, dave_sec = secret_enckey((work / "dave.sec").read_bytes())
    bob_fp, _, bob_enc = pubkey_fields((work / "bob.pub").read_bytes())
    assert dave_fp == pubkey_fields((work / "dave.pub").read_bytes())[0]
    nonce = nacl.utils.random(24)
    ct, tag = box(MSG, nonce, bob_enc, dave_sec)
    cs = form(b"dave", b"CS" + dave_fp + bob_fp + nonce + tag, ct)
    eph = nacl.public.PrivateKey.generate()
    ephnonce, nonce = nacl.utils.random(24), nacl.utils.random(24)
    sealed_eph, ephtag = box(bytes(eph.public_key), ephnonce, bob_enc, dave_sec)
    ct, tag = box(MSG, nonce, bob_enc, bytes(eph))
    ec = form(b"dave", b"eC" + dave_fp + bob_fp + sealed_eph + ephnonce + ephtag + nonce + tag, ct)
    _, bsk = keys(kivo, work, "bob")
    ring = kivo.Keyring.parse((work / "ring").read_bytes())
    for enc in (cs, ec):
        assert kivo.decrypt(enc, key=bsk, keyring=ring) == MSG


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("rounds", [42, 0])
def test_module_opens_a_passphrase_message_sealed_with_bcrypt_and_pynacl(kivo, form, rounds):
    salt, nonce = nacl.utils.random(16), nacl.utils.random(24)
    key = bcrypt.kdf(b"example", salt, 32, rounds, ignore_few_rounds=True) if rounds else bytes(32)
    sealed = nacl.secret.SecretBox(key).encrypt(MSG, nonce).ciphertext
    header = b"SPBK" + rounds.to_bytes(4, "big") + salt + nonce + sealed[:16]
    enc = form(b"<symmetric>", header, sealed[16:])
    assert kivo.decrypt(enc, passphrase=b"example" if rounds else kivo.NO_PASSPHRASE) == MSG
    if rounds:
        with pytest.raises(kivo.PassphraseError):
            kivo.decrypt(enc, passphrase=b"Example")
