"""The command line: mode letters, options, default names, failure forms."""
import pytest

from conftest import USAGE


@pytest.mark.parametrize(
    "args",
    [
        [],
        ["-G", "-G"],
        ["-GS"],
        ["-S", "-V", "-m", "msg"],
        ["-C"],
        ["-G", "-C"],
        ["-S", "-m", "msg", "extra"],
        ["-G", "--", "x"],
        ["-m", "msg", "-x", "out"],
    ],
)
def test_usage_alone(kivo, args):
    r = kivo(*args)
    assert r.status == 1
    assert r.err == USAGE
    assert r.stdout == b""


@pytest.mark.parametrize(
    "args, message",
    [
        (["-S", "-m", "-"], "must specify sigfile with - message"),
        (["-V", "-m", "-"], "must specify sigfile with - message"),
        (["-D"], "need msgfile"),
        (["-D", "-x", "file.enc"], "need msgfile"),
        (["-E", "-m", "-"], "must specify encfile with - message"),
        (["-E", "-s", "key", "-m", "-"], "must specify encfile with - message"),
        (["-V"], "must specify message or sigfile"),
        (["-S"], "must specify message"),
        (["-E", "-s", "sec", "-m", "msg"], "specify a pubkey or ident"),
        (["-G", "-p", "pub"], "must specify pubkey and seckey"),
        (["-G", "-s", "sec"], "must specify pubkey and seckey"),
    ],
)
def test_usage_error(kivo, tmp_path, args, message):
    r = kivo(*args)
    assert r.status == 1
    assert r.err == message + "\n" + USAGE
    assert r.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


def test_unknown_option_has_diagnostic_then_usage(kivo):
    r = kivo("-Z")
    assert r.status == 1
    assert r.err.endswith(USAGE)
    first = r.err[: -len(USAGE)]
    assert first.count("\n") == 1 and "Z" in first


def test_missing_option_argument(kivo):
    r = kivo("-S", "-m")
    assert r.status == 1
    assert r.err.endswith(USAGE) and r.err != USAGE


def test_default_name_length_limit(kivo):
    long_name = "a" * 1020
    r = kivo("-S", "-m", long_name)
    assert r.status == 1
    assert r.err == "kivo: path too long\n"
