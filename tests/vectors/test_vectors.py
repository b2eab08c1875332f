"""Every vector of vectors/ through the command, the C library and the
Python module: each must give the verdict the vector expects and, on
failure, its report line (and, for the library and the module, its status);
on success the SHA-256 of the output and the identity and fingerprint read,
wherever the implementation shows them."""
import sys
from pathlib import Path

import pytest

from runners import BUILD, ROOT, Library, expected_report, field, load, run_command, run_module

VECTORS = load()
IDS = [v["id"] for v in VECTORS]


def check(vector, got, *, has_status):
    expect = vector["expect"]
    if expect["result"] == "fail":
        assert (got.ok, got.report) == (False, expected_report(vector))
        if has_status:
            assert got.status == expect["status"]
        return
    assert (got.ok, got.report) == (True, None)
    if "sha256" in expect and got.sha256 is not None:
        assert got.sha256 == expect["sha256"]
    if "fingerprint" in expect and got.fingerprint is not None:
        assert (got.ident, got.fingerprint) == (field(expect, "ident"), expect["fingerprint"])


@pytest.mark.parametrize("vector", VECTORS, ids=IDS)
def test_command(vector):
    got = run_command(vector)
    check(vector, got, has_status=False)
    # What the command shows of a success: the signature made, the
    # plaintext, or the line of a good signature (run_command checks it).
    if vector["expect"]["result"] == "ok" and vector["operation"] in ("seckey", "decrypt"):
        assert got.sha256 == vector["expect"]["sha256"]


@pytest.fixture(scope="module")
def library():
    return Library()


@pytest.mark.parametrize("vector", VECTORS, ids=IDS)
def test_library(library, vector):
    got = library.run(vector)
    check(vector, got, has_status=True)
    if vector["expect"]["result"] == "ok":
        assert got.sha256 == vector["expect"].get("sha256", got.sha256)
        assert (got.fingerprint is None) == ("fingerprint" not in vector["expect"])


@pytest.fixture(scope="module")
def module():
    # The module runs wherever the tree holds it; only while it is not
    # there yet is this part of the kit skipped.
    if not (ROOT / "python" / "kivo" / "__init__.py").is_file():
        pytest.skip("the Python module is not in this tree (python/kivo): the kit runs through it once it is")
    sys.path.insert(0, str(BUILD / "python"))
    import kivo
    return kivo


@pytest.mark.parametrize("vector", VECTORS, ids=IDS)
def test_module(module, vector):
    got = run_module(module, vector)
    check(vector, got, has_status=True)
    if vector["expect"]["result"] == "ok":
        assert got.sha256 == vector["expect"].get("sha256", got.sha256)
        assert (got.fingerprint is None) == ("fingerprint" not in vector["expect"])
