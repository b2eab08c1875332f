"""Builds kivo._kivo, the module's C part: cffi's out-of-line API mode over
kivo.h, linked with libkivo.so.1.

Where the header and the library are:
  - KIVO_INCLUDE_DIR and KIVO_LIBRARY_DIR, when set (the source tree's
    build sets them to include/ and build/lib);
  - otherwise pkg-config's kivo.pc (PKG_CONFIG_PATH and
    PKG_CONFIG_SYSROOT_DIR reach an installed tree outside the system's
    folders);
  - otherwise the compiler's own search paths.
CFLAGS and LDFLAGS are honoured as for any extension.

The declarations are the header's own, read from the file the extension is
compiled against, so the two cannot drift apart: what lies between the
visibility pragmas, less comments and preprocessor lines.

`python3 kivo_build.py --out DIR` builds the package in DIR (DIR/kivo, its
Python files and the compiled module): what the source tree's tests import,
and what the Debian package installs. setup.py hands `ffibuilder` to
setuptools for pip.
"""
import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from cffi import FFI

HERE = Path(__file__).resolve().parent


def pkg_config(*args):
    try:
        r = subprocess.run(["pkg-config", *args, "kivo"], capture_output=True, text=True)
    except OSError:
        return None
    return shlex.split(r.stdout) if r.returncode == 0 else None


def locations():
    """The include and library folders: (include_dirs, library_dirs)."""
    inc, lib = os.environ.get("KIVO_INCLUDE_DIR"), os.environ.get("KIVO_LIBRARY_DIR")
    if inc or lib:
        return [inc] if inc else [], [lib] if lib else []
    incs = pkg_config("--cflags-only-I") or []
    libs = pkg_config("--libs-only-L") or []
    return [a[2:] for a in incs if a.startswith("-I")], [a[2:] for a in libs if a.startswith("-L")]


def find_header(include_dirs):
    for d in [*include_dirs, "/usr/local/include", "/usr/include"]:
        p = Path(d) / "kivo.h"
        if p.is_file():
            return p
    sys.exit("kivo_build: kivo.h not found: install libkivo-dev (or `make install`), set PKG_CONFIG_PATH to "
             "where kivo.pc is, or KIVO_INCLUDE_DIR and KIVO_LIBRARY_DIR")


def declarations(header_text):
    """The C declarations of the header, as cffi's cdef takes them."""
    text = re.sub(r"/\*.*?\*/", " ", header_text, flags=re.S)
    out, skipping = [], 0
    for line in text.split("\n"):
        stripped = line.strip()
        if stripped.startswith("#"):
            # extern "C" { ... } lies inside #ifdef __cplusplus blocks.
            if re.match(r"#\s*ifdef\s+__cplusplus", stripped):
                skipping += 1
            elif skipping and re.match(r"#\s*endif", stripped):
                skipping -= 1
            continue
        if not skipping:
            out.append(line)
    return "\n".join(out)


# What the module adds in C: the passphrase callback, which cffi runs in
# Python with the interpreter's lock taken again, and a wipe that the
# compiler may not drop.
EXTRA_CDEF = """
extern "Python" int _kivo_passphrase(void *ctx, int purpose, char *buf, size_t cap, size_t *len);
void kivo_py_wipe(void *p, size_t n);
"""

EXTRA_SOURCE = """
#include <string.h>
#include <kivo.h>

static void kivo_py_wipe(void *p, size_t n)
{
    explicit_bzero(p, n);
}
"""


def make_builder():
    include_dirs, library_dirs = locations()
    header = find_header(include_dirs)
    ffi = FFI()
    ffi.cdef(declarations(header.read_text()) + EXTRA_CDEF)
    rpath = os.environ.get("KIVO_RPATH")
    ffi.set_source("kivo._kivo", EXTRA_SOURCE, libraries=["kivo"],
                   include_dirs=include_dirs or [str(header.parent)], library_dirs=library_dirs,
                   runtime_library_dirs=[rpath] if rpath else [])
    return ffi


ffibuilder = make_builder() if __name__ != "__main__" else None


def build_package(out):
    """DIR/kivo: the package's Python files and the compiled module."""
    package = Path(out) / "kivo"
    package.mkdir(parents=True, exist_ok=True)
    for f in (HERE / "kivo").iterdir():
        if f.suffix in (".py", ".pyi") or f.name == "py.typed":
            shutil.copyfile(f, package / f.name)
    with tempfile.TemporaryDirectory(prefix="kivo-cffi-") as tmp:
        built = make_builder().compile(tmpdir=tmp, verbose=False)
        target = package / Path(built).name
        shutil.copyfile(built, target)
    return package


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="build the kivo package into a folder")
    parser.add_argument("--out", required=True, help="folder that receives kivo/")
    args = parser.parse_args()
    print(build_package(args.out))
