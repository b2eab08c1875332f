"""The command line: mode letters, options, default names, failure forms."""
import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import KIVO, USAGE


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
        ["-m", "-"],
        # parsing stops at a second mode letter, and at the first operand:
        # the unknown -Z after them draws no diagnostic
        ["-G", "-G", "-Z"],
        ["-S", "-m", "msg", "extra", "-Z"],
    ],
)
def test_usage_alone(kivo, tmp_path, args):
    r = kivo(*args)
    assert r.status == 1
    assert r.err == USAGE
    assert r.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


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


def test_missing_option_argument_diagnostic_is_one_line(kivo):
    r = kivo("-E", "-x")
    assert r.status == 1
    first = r.err[: -len(USAGE)]
    assert r.err.endswith(USAGE) and first.count("\n") == 1 and "x" in first


@pytest.mark.parametrize("mode, suffix", [("-S", ".sig"), ("-V", ".sig"), ("-D", ".enc"), ("-E", ".enc")])
def test_default_name_too_long_is_a_plain_report(kivo, tmp_path, mode, suffix):
    (tmp_path / "m").write_bytes(b"message")
    r = kivo(mode, "-m", "m" * 1020)
    assert (r.status, r.err, r.stdout) == (1, "kivo: path too long\n", b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "m"]


# An empty argv[0] gives an empty name, as the option parser and errx have it.
@pytest.mark.parametrize("argv0, name", [("/opt/tools/renamed", "renamed"), ("k", "k"), ("./bin/kv2", "kv2"), ("", "")])
def test_reports_carry_the_invoked_name_usage_text_does_not(kivo, argv0, name):
    r = kivo("-S", "-m", "m" * 1020, argv0=argv0)
    assert (r.status, r.err) == (1, name + ": path too long\n")
    r = kivo("-D", argv0=argv0)
    assert (r.status, r.err) == (1, "need msgfile\n" + USAGE)
    r = kivo(argv0=argv0)
    assert (r.status, r.err) == (1, USAGE)
    # the option parser's own diagnostic carries the same short name
    r = kivo("-Z", argv0=argv0)
    assert r.status == 1 and r.err.startswith(name + ": ") and r.err.endswith(USAGE)


# Paths in reports, by the rule for text from files: control bytes (C0, DEL,
# C1 raw or in UTF-8) become \xNN, whatever the report and its form; any
# other path, with blanks, UTF-8 letters or Latin-1 bytes, prints as given.
# In str form, a surrogate stands for a raw byte that is not UTF-8.
NOENT = ": No such file or directory"


@pytest.mark.parametrize(
    "name, make, args, report",
    [
        ("evil\x1b[2K\rkivo: ok\n", None, ["-V", "-p", "k", "-m", "{p}"],
         "can't open evil\\x1b[2K\\x0dkivo: ok\\x0a for reading" + NOENT),
        ("c1\udc9b2J\u009b2J\x7f", "dir", ["-S", "-s", "k", "-m", "{p}"], "not a valid file: c1\\x9b2J\\xc2\\x9b2J\\x7f"),
        ("m\x1b]0;x\x07", "file", ["-S", "-s", "k", "-m", "{p}", "-x", "{p}"],
         "output m\\x1b]0;x\\x07 is the same file as input m\\x1b]0;x\\x07"),
        ("my J\u00fcrgen \u201cnotes\u201d", None, ["-V", "-p", "k", "-m", "{p}"],
         "can't open my J\u00fcrgen \u201cnotes\u201d for reading" + NOENT),
        ("J\udcfcrgen", None, ["-V", "-p", "k", "-m", "{p}"], "can't open J\udcfcrgen for reading" + NOENT),
        ("tab\tname", None, ["-D", "-n", "-x", "{p}", "-m", "-"], "can't open tab\\x09name for reading" + NOENT),
    ],
    ids=["escape-sequence", "c1-directory", "same-file", "blank-and-utf8", "latin1", "tab"],
)
def test_paths_are_echoed_without_terminal_controls(kivo, tmp_path, name, make, args, report):
    if make == "dir":
        (tmp_path / name).mkdir()
    elif make == "file":
        (tmp_path / name).write_bytes(b"a message\n")
    r = kivo(*[a.format(p=name) for a in args])
    assert (r.status, r.stdout) == (1, b"")
    assert r.stderr.decode("utf-8", "surrogateescape") == f"kivo: {report}\n"


def stderr_writes(home, *args):
    """Runs kivo with standard error on a packet socket: one record per write."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with ours, theirs:
        proc = subprocess.run(
            [KIVO, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=theirs,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home)}, cwd=home, timeout=60,
        )
        theirs.close()
        writes = []
        while True:
            record = ours.recv(65536)
            if not record:
                break
            writes.append(record)
    return proc.returncode, writes


@pytest.mark.parametrize(
    "args, writes",
    [
        ([], [USAGE]),
        (["-C"], [USAGE]),
        (["-S", "-m", "-"], ["must specify sigfile with - message\n", USAGE]),
        (["-V", "-m", "m" * 1020], ["kivo: path too long\n"]),
    ],
)
def test_usage_text_is_one_write(home, args, writes):
    status, got = stderr_writes(home, *args)
    assert status == 1
    assert got == [w.encode() for w in writes]


@pytest.mark.parametrize("tail", [[], ["--"]])
def test_success_is_status_0_and_silent(kivo, tmp_path, tail):
    r = kivo("-G", "-n", "-p", "pub", "-s", "sec", *tail)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert (tmp_path / "pub").exists() and (tmp_path / "sec").exists()


def test_later_message_option_wins(kivo, tmp_path):
    assert kivo("-G", "-n", "-p", "pub", "-s", "sec").status == 0
    (tmp_path / "first").write_bytes(b"one\n")
    (tmp_path / "second").write_bytes(b"two\n")
    r = kivo("-S", "-s", "sec", "-m", "first", "-m", "second")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert (tmp_path / "second.sig").exists() and not (tmp_path / "first.sig").exists()
    r = kivo("-V", "-p", "pub", "-m", "first", "-m", "second")
    assert (r.status, r.out) == (0, "Signature Verified\n")


def test_encrypted_file_default_name_both_ways(kivo, tmp_path):
    (tmp_path / "plain").write_bytes(b"hello\n")
    r = kivo("-E", "-n", "-m", "plain")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    (tmp_path / "plain").unlink()
    # -D reads plain.enc and writes plain; -i names a sender, which a
    # passphrase message has none of
    r = kivo("-D", "-i", "nobody", "-m", "plain")
    assert (r.status, r.err) == (1, "kivo: -i nobody names a sender, but plain.enc is a passphrase message: "
                                    "it authenticates no sender\n")
    r = kivo("-D", "-m", "plain")
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert (tmp_path / "plain").read_bytes() == b"hello\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home", "plain", "plain.enc"]


def project_version():
    root = Path(__file__).resolve().parents[2]
    version = re.search(r"^project\(kivo VERSION (\S+) ", (root / "CMakeLists.txt").read_text(), re.M).group(1)
    # The package's version is the project's.
    assert (root / "debian" / "changelog").read_text().startswith(f"kivo ({version}) ")
    return version


def test_version_is_the_projects_on_standard_output(kivo, tmp_path):
    r = kivo("--version")
    assert (r.status, r.out, r.stderr) == (0, f"kivo {project_version()}\n", b"")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


def test_help_on_standard_output_names_every_mode_and_option(kivo, tmp_path):
    r = kivo("--help")
    assert (r.status, r.stderr) == (0, b"")
    described = re.findall(r"^  -(\S) ", r.out, re.M)
    assert sorted(described) == sorted("GSVED" "1beimnpqsx")
    assert "\nexamples:\n" in r.out and r.out.endswith("\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


# --help and --version only as the sole argument; everything else parses as
# the options of a mode, -h included.
@pytest.mark.parametrize("args, first_line", [
    (["-h"], "kivo: invalid option -- 'h'\n"),
    (["--help", "-G"], "kivo: invalid option -- '-'\n"),
    (["-G", "--version"], "kivo: invalid option -- '-'\n"),
    (["--version", "--help"], "kivo: invalid option -- '-'\n"),
    (["--helpme"], "kivo: invalid option -- '-'\n"),
])
def test_help_and_version_are_sole_arguments(kivo, tmp_path, args, first_line):
    r = kivo(*args)
    assert (r.status, r.stdout) == (1, b"")
    assert r.err == first_line + USAGE
    assert sorted(p.name for p in tmp_path.iterdir()) == ["home"]


@pytest.mark.parametrize("arg", ["--help", "--version"])
def test_help_and_version_report_a_failed_write(kivo, arg):
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([KIVO, arg], stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert (proc.returncode, proc.stderr) == (1, b"kivo: write to -: No space left on device\n")
