"""The calls that include/kivo.h declares, read from its text."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "include" / "kivo.h"


def normal_type(text):
    """A C type or parameter with one blank between words and none after a
    star: "const char  * name" is "const char *name"."""
    text = " ".join(text.split())
    return re.sub(r"\s*\*\s*", " *", text).replace("* *", "**").strip()


def declared_functions(text=None):
    """{name: (return type, [parameters])} of every kivo_* function that the
    header declares."""
    text = re.sub(r"/\*.*?\*/", " ", HEADER.read_text() if text is None else text, flags=re.S)
    text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
    found = {}
    for statement in text.split(";"):
        m = re.search(r"([\w\s\*]+?)\b(kivo_\w+)\s*\(([^()]*)\)\s*$", statement.split("{")[-1], re.S)
        if m and not m.group(1).strip().startswith("typedef"):
            params = [normal_type(p) for p in m.group(3).split(",")]
            found[m.group(2)] = (normal_type(m.group(1)), params)
    return found
