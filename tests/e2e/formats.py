"""kivo's armored text, written and read independently of kivo: the one
place the tests spell it out.

An armored block is a BEGIN line, an "ident:" line, the record's base64 in
lines of 76 characters (the last one shorter or as long), and an END line.
"""
import base64
from pathlib import Path


def b64_lines(record: bytes) -> bytes:
    """The base64 of `record` in lines of 76, each ended by a line end."""
    text = base64.b64encode(record)
    return b"".join(text[i : i + 76] + b"\n" for i in range(0, len(text), 76))


def block(label: str, ident: str, record: bytes) -> bytes:
    return (
        f"-----BEGIN KIVO {label}-----\nident:{ident}\n".encode()
        + b64_lines(record)
        + f"-----END KIVO {label}-----\n".encode()
    )


def read_block(source, label=None):
    """(identity, record) of one armored block as kivo writes it, given as
    bytes or as the path of its file; parsed strictly, and with `label` the
    BEGIN and END lines must name it."""
    data = source.read_bytes() if isinstance(source, Path) else source
    lines = data.decode("utf-8").split("\n")
    assert lines[-1] == "", "a block ends with a line end"
    lines = lines[:-1]
    name = lines[0][len("-----BEGIN KIVO ") : -len("-----")]
    assert lines[0] == f"-----BEGIN KIVO {name}-----" and lines[-1] == f"-----END KIVO {name}-----"
    assert label is None or name == label, (name, label)
    assert lines[1].startswith("ident:")
    body = lines[2:-1]
    assert body and all(len(line) == 76 for line in body[:-1]) and 1 <= len(body[-1]) <= 76
    return lines[1][len("ident:") :], base64.b64decode("".join(body), validate=True)
