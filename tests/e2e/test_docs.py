"""The user's side: manual page, bash completion, installation."""
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from conftest import KIVO, USAGE

ROOT = Path(__file__).resolve().parents[2]
MANPAGE = ROOT / "kivo.1"
COMPLETION = ROOT / "completions" / "kivo.bash"
BASH_COMPLETION = Path("/usr/share/bash-completion/bash_completion")


def render(page):
    """The page as plain text, wide enough that no line is folded."""
    out = subprocess.run(
        ["mandoc", "-T", "ascii", "-O", "width=200", str(page)],
        capture_output=True, check=True,
    ).stdout.decode()
    return re.sub(r".\x08", "", out)


def section(text, title):
    m = re.search(rf"^{title}\n(.*?)(?=^[A-Z][A-Z ]+\n)", text, re.S | re.M)
    assert m, title
    return m.group(1)


def test_manual_page_passes_mandoc_lint():
    r = subprocess.run(["mandoc", "-T", "lint", "-W", "all", str(MANPAGE)], capture_output=True)
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")


def test_synopsis_is_the_usage_text():
    synopsis = section(render(MANPAGE), "SYNOPSIS")
    lines = [" ".join(line.split()) for line in synopsis.splitlines() if line.strip()]
    usage = [" ".join(line.split()) for line in USAGE.removeprefix("usage:").splitlines()]
    assert lines == usage


def test_every_option_is_described():
    # The option string of the command line, less -C, which only ever ends in usage.
    described = set(re.findall(r"^\.It Fl (\S+)", MANPAGE.read_text(), re.M))
    assert described >= {*"1DEGSVbeimnpqsx"}
    assert "C" not in described


def test_usage_text_of_the_binary_is_the_one_documented(kivo):
    # The synopsis is compared with the usage text the tests know; this ties
    # that text to the binary.
    assert kivo().err == USAGE


def complete(words, cwd, home, full=True):
    """COMPREPLY of kivo's completion for the command line `words`, the last
    word being the one completed."""
    script = []
    if full:
        script.append(f"source {BASH_COMPLETION}")
    script += [
        f"source {COMPLETION}",
        'spec=$(complete -p kivo) || exit 3',
        'fn=${spec#*-F }; fn=${fn%% *}',
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))',
        'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}',
        '"$fn" kivo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"',
        'printf "%s\\n" "${COMPREPLY[@]}"',
    ]
    r = subprocess.run(
        ["bash", "--norc", "--noprofile", "-c", "\n".join(script), "bash", *words],
        capture_output=True, cwd=cwd, env={"PATH": os.environ["PATH"], "HOME": str(home)},
    )
    assert r.returncode == 0, r.stderr
    return sorted(filter(None, r.stdout.decode().split("\n")))


@pytest.mark.parametrize("full", [True, False], ids=["bash-completion", "plain-bash"])
@pytest.mark.parametrize(
    "words, expected",
    [
        (["kivo", ""], ["-D", "-E", "-G", "-S", "-V"]),
        (["kivo", "-"], ["-D", "-E", "-G", "-S", "-V"]),
        (["kivo", "-S", "-"], ["-e", "-m", "-s", "-x"]),
        (["kivo", "-V", "-"], ["-e", "-m", "-p", "-q", "-x"]),
        (["kivo", "-E", "-m", "letter", "-"], ["-1", "-b", "-i", "-m", "-n", "-p", "-s", "-x"]),
        (["kivo", "-G", "-"], ["-i", "-n", "-p", "-s"]),
        (["kivo", "-D", "-"], ["-m", "-p", "-s", "-x"]),
        # "-G" here is the argument of -m, not a mode.
        (["kivo", "-m", "-G", "-V", "-q"], ["-q"]),
        (["kivo", "-S", "-m", ""], ["letter", "letter.sig", "notes"]),
        (["kivo", "-Sm", "let"], ["letter", "letter.sig"]),
        (["kivo", "-V", "-x", "letter."], ["letter.sig"]),
        (["kivo", "-E", "-i", ""], ["alice", "bob"]),
        (["kivo", "-E", "-i", "b"], ["bob"]),
    ],
)
def test_completion(tmp_path, home, full, words, expected):
    if full and not BASH_COMPLETION.exists():
        pytest.fail("bash-completion is not installed (scripts/install-deps installs it)")
    work = tmp_path / "work"
    (work / "notes").mkdir(parents=True)
    for name in ("letter", "letter.sig"):
        (work / name).write_text("x")
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_text(
        "-----BEGIN KIVO PUBLIC KEY-----\nident:alice\nAAAA\n-----END KIVO PUBLIC KEY-----\n\n"
        "-----BEGIN KIVO PUBLIC KEY-----\nident: bob\nAAAA\n-----END KIVO PUBLIC KEY-----\n"
    )
    got = complete(words, work, home, full)
    if full:
        assert got == expected
    else:
        # Without bash-completion, directories are offered as plain names.
        assert [g.rstrip("/") for g in got] == expected


def test_install_and_uninstall(tmp_path):
    if shutil.which("make") is None:
        pytest.fail("make is not installed")
    dest = tmp_path / "dest"
    build = Path(KIVO).parent
    common = ["make", "-C", str(ROOT), f"BUILD={build}", f"DESTDIR={dest}", "PREFIX=/usr"]
    # -o build: use the binary under test as it is, without configuring or building again.
    r = subprocess.run([*common, "-o", "build", "install"], capture_output=True)
    assert r.returncode == 0, r.stderr
    installed = {
        "usr/bin/kivo": (0o755, Path(KIVO)),
        "usr/share/man/man1/kivo.1": (0o644, MANPAGE),
        "usr/share/bash-completion/completions/kivo": (0o644, COMPLETION),
    }
    files = {str(p.relative_to(dest)) for p in dest.rglob("*") if not p.is_dir()}
    assert files == set(installed)
    for name, (mode, source) in installed.items():
        path = dest / name
        assert stat.S_IMODE(path.stat().st_mode) == mode, name
        assert path.read_bytes() == source.read_bytes(), name
    r = subprocess.run([*common, "uninstall"], capture_output=True)
    assert r.returncode == 0, r.stderr
    assert [p for p in dest.rglob("*") if not p.is_dir()] == []
    # The shared directories stay.
    assert (dest / "usr/share/man/man1").is_dir()
