#!/usr/bin/python3
"""The layers' include rule, checked over the tree.

usage: check_layering.py [ROOT]

Each folder of src/ is one layer, and a layer may include only its own
headers and those of the layers it may use. The CLI reaches keys through
key generation, keys/keygen.hpp, the passphrase source it hands on,
keys/passphrase.hpp, and what its runners sequence: the opening of a
secret key (keys/protect.hpp) and the records (keys/records.hpp).
Formats and operations (keys, sign, crypt) never use the host: they work
on memory, and the command's runners (cli) read and write the files. The library's C face (lib) sits on the
operations and never on the host or the command; no layer uses it, and
only the tests reach its own headers: everyone else, the command included,
sees the library through include/kivo.h alone.
Tests, benchmarks and fuzz targets may use every other layer, through
headers only. Prints one line per broken rule and exits 1 when there is any.
"""
import re
import sys
from pathlib import Path

# What each layer may use besides itself.
MAY_USE = {
    "cli": {"sign", "crypt", "keys", "host", "base"},
    # The C face: the operations on memory, never the host or the command.
    "lib": {"sign", "crypt", "keys", "base"},
    "sign": {"keys", "base"},
    "crypt": {"keys", "base"},
    "keys": {"base"},
    "host": {"base"},
    "base": set(),
}
# Of keys, the CLI sees only what -G and the passphrase prompt need, and
# what the runners of -S, -V, -E and -D need to read and unlock the keys
# named on the command line: the records, the key readers of memory.
CLI_KEYS_HEADERS = {"keys/keygen.hpp", "keys/passphrase.hpp", "keys/records.hpp", "keys/protect.hpp",
                    "keys/armor.hpp", "keys/keyring.hpp"}
# Folders outside src/ whose includes of ours must be headers.
USERS = ["tests/unit", "tests/lib", "bench", "fuzz"]
# Of those, the ones that may include the C face's own headers.
LIB_USERS = ["tests/"]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h", ".cc"}
HEADER_SUFFIXES = {".hpp", ".h"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def resolve(root, including, quote, name):
    """The file of ours that an include names, as the compiler finds it:
    beside the including file (quotes only), then under src/; None for a
    header not of ours."""
    src = (root / "src").resolve()
    candidates = ([including.parent / name] if quote == '"' else []) + [src / name]
    for c in candidates:
        c = c.resolve()
        if c.is_file():
            return c
    return None


def layer_of(root, path):
    """The layer a file of src/ belongs to, or None outside src/."""
    try:
        rel = path.relative_to((root / "src").resolve())
    except ValueError:
        return None
    return rel.parts[0] if len(rel.parts) > 1 else None


def check(root):
    root = Path(root).resolve()
    src = root / "src"
    problems = []
    files = [p for p in sorted(src.rglob("*")) if p.suffix in SOURCE_SUFFIXES]
    for folder in USERS:
        files += [p for p in sorted((root / folder).rglob("*")) if p.suffix in SOURCE_SUFFIXES]
    for path in files:
        path = path.resolve()
        rel = path.relative_to(root)
        own = layer_of(root, path)
        if path.is_relative_to(src.resolve()) and own not in MAY_USE:
            problems.append(f"{rel}: outside every layer")
            continue
        text = path.read_text(errors="replace")
        for m in INCLUDE.finditer(text):
            quote, name = m[1], m[2]
            target = resolve(root, path, quote, name)
            if target is None:
                continue
            line = text.count("\n", 0, m.start()) + 1
            where = f"{rel}:{line}: {quote}{name}{'>' if quote == '<' else quote}"
            theirs = layer_of(root, target)
            if theirs is None:
                continue  # a file of the including folder itself, outside src/
            header = target.relative_to(src.resolve()).as_posix()
            if target.suffix not in HEADER_SUFFIXES:
                problems.append(f"{where}: includes a source file, not a header")
            elif own is None and theirs == "lib" and not rel.as_posix().startswith(tuple(LIB_USERS)):
                problems.append(f"{where}: only tests use lib's own headers; the rest use include/kivo.h")
            elif own is None or own == theirs:
                continue
            elif theirs not in MAY_USE[own]:
                problems.append(f"{where}: {own} may not use {theirs}")
            elif own == "cli" and theirs == "keys" and header not in CLI_KEYS_HEADERS:
                problems.append(f"{where}: cli uses keys only through {', '.join(sorted(CLI_KEYS_HEADERS))}")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else Path(__file__).resolve().parent.parent.parent
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
