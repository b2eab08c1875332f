"""Hostile files: every kind of file kivo reads, made valid by kivo itself, then
changed one byte at a time, cut short and grown by inserted bytes, with fixed
seeds, and read by the real binary. Whatever the bytes:

- the run ends with status 0 or 1, never by a signal, and in bounded time;
- a failure writes exactly one report line without control characters (or
  the usage form), a success writes nothing to standard error;
- a failed decryption leaves no output file, and one that succeeds yields
  exactly the message that was encrypted;
- a failed signing or encryption leaves the existing output as it was.

Keys have no passphrase and standard input is empty, so that a changed rounds
count fails at the passphrase instead of running for hours; the runs have no
controlling terminal, so nothing can wait for a person.
"""
import os
import random
import re
import subprocess
from pathlib import Path

import nacl.bindings as sodium
import pytest

from conftest import KIVO, USAGE
from crypt_support import write_container
from formats import read_block

MESSAGE = b"Meet me at noon.\n\x00\xff and bring the papers\n"
TEXT = b"Signed, with no zero byte in it, which would end the text.\n"
EXISTING = b"an output that was there before\n"
REPORT = re.compile(rb"kivo: [^\x00-\x1f\x7f]*\n")
# C1 controls, as UTF-8 (U+0080 to U+009F) or as bytes of no UTF-8 sequence
# (surrogate escapes of 0x80 to 0x9F).
C1 = re.compile("[\u0080-\u009f\udc80-\udc9f]")
USAGE_BYTES = USAGE.encode()

# Mutations per file and way of reading it, by kind of change.
CHANGES, CUTS, INSERTIONS = 96, 20, 28
# Bytes that matter to the formats: line ends, padding, markers, zero.
TELLING = b"\n\r\0=-:+/ A\t\xff"


def run(args, home, cwd, input=b"", timeout=60):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}
    return subprocess.run([KIVO, *map(str, args)], input=input, capture_output=True, cwd=cwd, env=env,
                          timeout=timeout, start_new_session=True)


def made(args, home, cwd):
    r = run(args, home, cwd)
    assert (r.returncode, r.stderr) == (0, b""), args
    return r


def one_byte(rng):
    return bytes([rng.choice(TELLING)]) if rng.random() < 0.4 else bytes([rng.randrange(256)])


def mutations(data, seed):
    """(description, bytes) pairs, the same for the same seed."""
    rng = random.Random(seed)
    out = []
    for _ in range(CHANGES):
        i = rng.randrange(len(data))
        b = one_byte(rng)
        while b[0] == data[i]:
            b = bytes([(b[0] + 1) % 256])
        out.append((f"byte {i} {data[i]:#04x} -> {b[0]:#04x}", data[:i] + b + data[i + 1:]))
    for _ in range(CUTS):
        n = rng.randrange(len(data))
        out.append((f"cut to {n} bytes", data[:n]))
    for _ in range(INSERTIONS):
        i = rng.randrange(len(data) + 1)
        if rng.random() < 0.5:
            piece = b"".join(one_byte(rng) for _ in range(rng.randrange(1, 9)))
        else:
            a = rng.randrange(len(data))
            piece = data[a:a + rng.randrange(1, 80)]
        out.append((f"{len(piece)} bytes inserted at {i}", data[:i] + piece + data[i:]))
    return out


def check_outcome(r, what, prompt=False):
    """The problems with one run, as text; empty when there are none. With
    `prompt`, the passphrase prompt may come first: with the data on standard
    input and no terminal, the prompt goes to standard error (and the
    passphrase read after the data is empty)."""
    if r.returncode < 0:
        return [f"{what}: killed by signal {-r.returncode}: {r.stderr[-400:]!r}"]
    if r.returncode not in (0, 1):
        return [f"{what}: exit status {r.returncode}: {r.stderr[-400:]!r}"]
    if r.returncode == 0:
        return [] if r.stderr == b"" else [f"{what}: success with a report {r.stderr!r}"]
    err = r.stderr
    if prompt and err.startswith(b"passphrase: "):
        err = err[len(b"passphrase: "):]
    if err != USAGE_BYTES and C1.search(err.decode("utf-8", "surrogateescape")):
        return [f"{what}: report holds a C1 control: {err!r}"]
    if REPORT.fullmatch(err) or err == USAGE_BYTES:
        return []
    first, _, rest = err.partition(b"\n")
    if rest == USAGE_BYTES and re.fullmatch(rb"[^\x00-\x1f\x7f]+", first):
        return []
    return [f"{what}: report is not one line: {err!r}"]


def anonymous_to(pub_block, message, binary):
    """An "eS" message, the kind kivo reads but never writes."""
    _, record = read_block(pub_block)
    eph_public, eph_secret = sodium.crypto_box_keypair()
    nonce = bytes(range(24))
    sealed = sodium.crypto_box(message, nonce, record[44:76], eph_secret)
    header = b"eS" + record[4:12] + eph_public + nonce + sealed[:16]
    return write_container(header, b"nobody", sealed[16:], binary)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """Valid files of every kind: alice's and bob's keys, a message, alice's
    signatures of it, a keyring, and messages from alice to bob of every kind."""
    d = tmp_path_factory.mktemp("hostile")
    home = d / "home"
    (home / ".kivo").mkdir(parents=True)
    for name in ("alice", "bob"):
        made(["-G", "-n", "-i", name, "-p", f"{name}.pub", "-s", f"{name}.sec"], home, d)
    (d / "msg").write_bytes(MESSAGE)
    (d / "text").write_bytes(TEXT)
    made(["-S", "-s", "alice.sec", "-m", "msg", "-x", "msg.sig"], home, d)
    made(["-S", "-e", "-s", "alice.sec", "-m", "text", "-x", "text.signed"], home, d)
    ring = (d / "alice.pub").read_bytes() + b"\n" + (d / "bob.pub").read_bytes()
    (home / ".kivo" / "pubkeyring").write_bytes(ring)
    for form, flag in (("armored", []), ("binary", ["-b"])):
        made(["-E", *flag, "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", f"eC.{form}"], home, d)
        made(["-E", *flag, "-1", "-p", "bob.pub", "-s", "alice.sec", "-m", "msg", "-x", f"CS.{form}"], home, d)
        made(["-E", *flag, "-n", "-m", "msg", "-x", f"SP.{form}"], home, d)
        (d / f"eS.{form}").write_bytes(anonymous_to((d / "bob.pub").read_bytes(), MESSAGE, form == "binary"))
    return d, home


# What is read, and how: the file to change, the arguments that read it
# (HOSTILE stands for the changed file, "-" for the changed file given on
# standard input), and what a failure must not do.
CASES = {
    "pubkey-verify": ("alice.pub", ["-V", "-p", "HOSTILE", "-m", "msg", "-x", "msg.sig"], None),
    "pubkey-encrypt": ("bob.pub", ["-E", "-p", "HOSTILE", "-s", "alice.sec", "-m", "msg", "-x", "out"], "keep"),
    "seckey-sign": ("alice.sec", ["-S", "-s", "HOSTILE", "-m", "msg", "-x", "out"], "keep"),
    "seckey-sign-embedded": ("alice.sec", ["-S", "-e", "-s", "HOSTILE", "-m", "text", "-x", "out"], "keep"),
    "seckey-decrypt": ("bob.sec", ["-D", "-p", "alice.pub", "-s", "HOSTILE", "-x", "eC.armored", "-m", "out"],
                       "absent"),
    "signature": ("msg.sig", ["-V", "-p", "alice.pub", "-m", "msg", "-x", "HOSTILE"], None),
    "signed-message": ("text.signed", ["-V", "-p", "alice.pub", "-x", "HOSTILE"], None),
    "signed-message-keyring": ("text.signed", ["-V", "-x", "HOSTILE"], None),
    "signed-message-stdin": ("text.signed", ["-V", "-p", "alice.pub", "-x", "-"], None),
    "signature-stdin": ("msg.sig", ["-V", "-p", "alice.pub", "-m", "msg", "-x", "-"], None),
    "container-stdin-armored": ("eC.armored", ["-D", "-p", "alice.pub", "-s", "bob.sec", "-x", "-", "-m", "out"],
                                "absent"),
    "container-stdin-binary": ("SP.binary", ["-D", "-x", "-", "-m", "out"], "absent"),
    "keyring-verify": ("KEYRING", ["-V", "-x", "text.signed"], None),
    "keyring-decrypt": ("KEYRING", ["-D", "-s", "bob.sec", "-x", "eC.binary", "-m", "out"], "absent"),
    "keyring-encrypt": ("KEYRING", ["-E", "-i", "bob", "-s", "alice.sec", "-m", "msg", "-x", "out"], "keep"),
    # -p only for the kinds that authenticate a sender: the others refuse it.
    **{
        f"container-{kind}-{form}": (f"{kind}.{form}",
                                     ["-D", *sender, "-s", "bob.sec", "-x", "HOSTILE", "-m", "out"], "absent")
        for kind, sender in (("eC", ["-p", "alice.pub"]), ("CS", ["-p", "alice.pub"]), ("SP", []), ("eS", []))
        for form in ("armored", "binary")
    },
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_hostile_files(world, case):
    d, home = world
    source, args, guard = CASES[case]
    keyring = home / ".kivo" / "pubkeyring"
    original = keyring.read_bytes() if source == "KEYRING" else (d / source).read_bytes()
    out = d / "out"
    hostile = d / "hostile"
    problems = []
    refused = 0
    try:
        # The unchanged file is read, so that what is refused below is
        # refused for its changes.
        for what, data in [("unchanged", original)] + mutations(original, case):
            stdin = b""
            if source == "KEYRING":
                keyring.write_bytes(data)
                argv = args
            elif "-" in args:
                stdin, argv = data, args
            else:
                hostile.write_bytes(data)
                argv = [str(hostile) if a == "HOSTILE" else a for a in args]
            if guard == "keep":
                out.write_bytes(EXISTING)
            elif out.exists():
                out.unlink()
            try:
                r = run(argv, home, d, input=stdin)
            except subprocess.TimeoutExpired:
                problems.append(f"{what}: no end within 60 s")
                continue
            problems += check_outcome(r, what, prompt="-" in args)
            if what == "unchanged" and r.returncode != 0:
                problems.append(f"the unchanged file is refused: {r.stderr!r}")
            if r.returncode == 0:
                if args[0] == "-D" and out.read_bytes() != MESSAGE:
                    problems.append(f"{what}: decrypted to something else than the message")
            elif r.returncode == 1:
                refused += 1
                if guard == "absent" and out.exists():
                    problems.append(f"{what}: a failed decryption left an output file")
                if guard == "keep" and out.read_bytes() != EXISTING:
                    problems.append(f"{what}: a failure changed the existing output")
    finally:
        keyring.write_bytes((d / "alice.pub").read_bytes() + b"\n" + (d / "bob.pub").read_bytes())
    assert not problems, f"{len(problems)} problems, first ones:\n" + "\n".join(problems[:10])
    assert refused > 0
