"""The library as a program that uses it finds it: the built libkivo.so.1
needs no more than it should, and the two example programs build with
pkg-config against a `make install DESTDIR=...` tree alone (never the
source tree's headers) and do their work, against that tree's library, on
files the command wrote."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import KIVO

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KIVO_BUILD", Path(KIVO).parent))
LIBRARY = BUILD / "lib" / "libkivo.so.1"


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\((NEEDED|SONAME)\)\s+\S+ \S+: \[([^\]]+)\]", out)


def test_shared_library_needs_libsodium_and_the_shared_cxx_runtime_and_no_libbsd():
    entries = dynamic_section(LIBRARY)
    needed = {name for kind, name in entries if kind == "NEEDED"}
    assert ("SONAME", "libkivo.so.1") in entries
    assert "libstdc++.so.6" in needed and any(n.startswith("libsodium.so.") for n in needed), needed
    assert not any("libbsd" in n for n in needed), needed
    # Nothing of the C++ inside is exported, defined or not.
    symbols = subprocess.run(["nm", "-D", "--defined-only", str(LIBRARY)], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    assert [s for s in symbols if s and not re.search(r" (kivo_\w+@@KIVO_1|KIVO_1)$", s)] == []


def test_command_carries_the_library_code_itself():
    needed = {name for kind, name in dynamic_section(KIVO) if kind == "NEEDED"}
    assert not any(n.startswith("libkivo") for n in needed), needed


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A `make install` of the build under test into a DESTDIR, and the
    environment that points pkg-config and the loader into it."""
    work = tmp_path_factory.mktemp("lib-install")
    dest = work / "dest"
    r = subprocess.run(["make", "-C", str(ROOT), f"BUILD={BUILD}", f"DESTDIR={dest}", "install"], capture_output=True)
    assert r.returncode == 0, r.stderr
    env = {**os.environ, "PKG_CONFIG_SYSROOT_DIR": str(dest),
           "PKG_CONFIG_PATH": str(dest / "usr/local/lib/pkgconfig"),
           "LD_LIBRARY_PATH": str(dest / "usr/local/lib")}
    return work, dest, env


def build_example(tree, name):
    work, dest, env = tree
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "kivo"], env=env, capture_output=True, text=True)
    assert flags.returncode == 0, flags.stderr
    args = flags.stdout.split()
    # Only the installed tree: its header and its library.
    assert f"-I{dest}/usr/local/include" in args and f"-L{dest}/usr/local/lib" in args, args
    assert not any(str(ROOT) in a for a in args), args
    program = work / name
    # A library built under the sanitizers needs their runtime first in the
    # program that loads it: the example is then built under them too.
    sanitized = any(lib.startswith("libasan") for kind, lib in dynamic_section(LIBRARY) if kind == "NEEDED")
    sanitizers = ["-fsanitize=address,undefined"] if sanitized else []
    r = subprocess.run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", *sanitizers, "-o", str(program),
                        str(ROOT / "examples" / f"{name}.c"), *args], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    loaded = subprocess.run(["ldd", str(program)], env=env, capture_output=True, text=True).stdout
    assert f"libkivo.so.1 => {dest}/usr/local/lib/libkivo.so.1" in loaded, loaded
    return program


def command(work, *args):
    r = subprocess.run([KIVO, *args], cwd=work, capture_output=True, env={"PATH": "/usr/bin:/bin"})
    assert r.returncode == 0, r.stderr
    return r


def keys(work, who):
    command(work, "-G", "-n", "-i", who, "-p", f"{who}.pub", "-s", f"{who}.sec")


def test_verify_example_checks_what_the_command_signed(tree):
    work, _, env = tree
    verify = build_example(tree, "verify")
    keys(work, "alice")
    (work / "note").write_bytes(b"a note to check\n")
    command(work, "-S", "-s", "alice.sec", "-m", "note", "-x", "note.sig")
    command(work, "-S", "-e", "-s", "alice.sec", "-m", "note", "-x", "note.signed")

    def run(*args):
        return subprocess.run([str(verify), *args], cwd=work, env=env, capture_output=True)

    r = run("alice.pub", "note", "note.sig")
    assert r.returncode == 0, r.stderr
    r = run("alice.pub", "note.signed")
    assert r.returncode == 0 and r.stdout == b"a note to check\n", r.stderr
    (work / "altered").write_bytes(b"a note to chock\n")
    r = run("alice.pub", "altered", "note.sig")
    assert r.returncode == 1 and b"signature verification failed (KIVO_E_SIGNATURE)" in r.stderr, r.stderr


def test_decrypt_example_opens_what_the_command_encrypted(tree):
    work, _, env = tree
    decrypt = build_example(tree, "decrypt")
    for who in ("bob", "carol"):
        keys(work, who)
    (work / "letter").write_bytes(b"dear carol\n")
    command(work, "-E", "-p", "carol.pub", "-s", "bob.sec", "-m", "letter", "-x", "letter.enc")
    command(work, "-E", "-n", "-m", "letter", "-x", "open.enc")

    def run(*args):
        return subprocess.run([str(decrypt), *args], cwd=work, env=env, capture_output=True)

    r = run("-s", "carol.sec", "-p", "bob.pub", "letter.enc", "letter.out")
    assert r.returncode == 0, r.stderr
    assert (work / "letter.out").read_bytes() == b"dear carol\n"
    r = run("open.enc", "open.out")
    assert r.returncode == 0, r.stderr
    assert (work / "open.out").read_bytes() == b"dear carol\n"
    # Not from bob's key pair's peer: refused, and nothing written.
    r = run("-s", "carol.sec", "-p", "carol.pub", "letter.enc", "wrong.out")
    assert r.returncode == 1 and not (work / "wrong.out").exists(), r.stderr
