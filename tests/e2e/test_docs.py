"""The user's side: manual page, bash completion, installation."""
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from code_reports import REPORTS, SYSTEM, USAGE_ERRORS, code_reports
from conftest import KIVO, USAGE

ROOT = Path(__file__).resolve().parents[2]
MANPAGE = ROOT / "kivo.1"
COMPLETIONS = ROOT / "completions"
ZSH_HARNESS = Path(__file__).resolve().parent / "zsh_complete.zsh"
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


def test_synopsis_is_the_usage_of_help(kivo):
    # One line for each mode, then --help and --version; the usage text that
    # a usage error prints is the older, shorter one and stays as it is.
    synopsis = section(render(MANPAGE), "SYNOPSIS")
    lines = [" ".join(line.split()) for line in synopsis.splitlines() if line.strip()]
    help_usage = kivo("--help").out.split("\nusage:\n", 1)[1].split("\n\n", 1)[0]
    assert lines == [" ".join(line.split()) for line in help_usage.splitlines()]
    assert [line.split()[1] for line in lines] == ["-G", "-S", "-V", "-E", "-D", "--help"]


def code_messages():
    """{(subsection, format)}: every message the code can report, with the
    subsection of DIAGNOSTICS that explains its form."""
    return {(form, message) for form, message, _ in code_reports()}


def documented_reports():
    """{subsection: [message heads]} of the page's DIAGNOSTICS."""
    text = section(render(MANPAGE), "DIAGNOSTICS")
    parts = re.split(r"^   (\S.*)\n", text, flags=re.M)
    return {title: re.findall(r'^     "(.*)"$', body, re.M) for title, body in zip(parts[1::2], parts[2::2])}


def test_every_report_in_the_code_is_explained_in_diagnostics():
    messages = code_messages()
    documented = documented_reports()
    assert set(documented) == {REPORTS, SYSTEM, USAGE_ERRORS}
    # A few that the code is known to hold, so that the search of it cannot
    # come back empty: plain, system-error, usage error, a handed-on one.
    assert {(REPORTS, "invalid key: %s"), (SYSTEM, "can't open %s for %s"), (USAGE_ERRORS, "need msgfile"),
            (USAGE_ERRORS, "must specify sigfile with - message"), (REPORTS, "out of memory"),
            (SYSTEM, "realloc keyring")} <= messages

    def pattern(message):
        return "\\S+".join(re.escape(part) for part in re.split(r"%s|%zu", message))

    # Every message is explained under its form; every explained message is
    # one the code has.
    missing = [m for form, m in messages if not any(re.fullmatch(pattern(m), d) for d in documented[form])]
    assert missing == []
    stale = [(form, d) for form, heads in documented.items() for d in heads
             if not any(f == form and re.fullmatch(pattern(m), d) for f, m in messages)]
    assert stale == []
    # Each head has its explanation: no item is left with no text of its own.
    assert all(heads for heads in documented.values())


def test_every_option_is_described():
    # The option string of the command line, less -C, which only ever ends in usage.
    described = set(re.findall(r"^\.It Fl (\S+)", MANPAGE.read_text(), re.M))
    assert described >= {*"1DEGSVbeimnpqsx"}
    assert "C" not in described


def test_usage_text_of_the_binary_is_the_one_documented(kivo):
    # The usage text the tests know is the one the binary prints.
    assert kivo().err == USAGE


def no_apt(tmp_path):
    """PATH with stand-ins for the package tools that log any call and fail."""
    bin_dir = tmp_path / "no-apt"
    bin_dir.mkdir()
    log = tmp_path / "apt.log"
    for tool in ("apt-get", "apt", "sudo", "dpkg-query"):
        (bin_dir / tool).write_text(f'#!/bin/sh\necho "{tool} $*" >> {log}\nexit 1\n')
        (bin_dir / tool).chmod(0o755)
    return f"{bin_dir}:{os.environ['PATH']}", log


def make_install(dest, *args, env_path=None):
    build = Path(KIVO).parent
    env = {**os.environ, "PATH": env_path} if env_path else None
    return subprocess.run(["make", "-C", str(ROOT), f"BUILD={build}", f"DESTDIR={dest}", *args],
                          capture_output=True, env=env)


def page_aliases():
    """{other name: page} for every call that a section 3 page documents
    besides the one it is named after (kivo_version.3: kivo_init.3)."""
    aliases = {}
    for page in sorted((ROOT / "man").glob("*.3")):
        name_section = page.read_text().split(".Sh NAME\n", 1)[1].split("\n.Sh ", 1)[0]
        for call in re.findall(r"^\.Nm (\w+)", name_section, re.M):
            if f"{call}.3" != page.name:
                aliases[f"{call}.3"] = page.name
    return aliases


LIBRARY = Path(KIVO).parent / "lib"
# What `make install` puts where, under the default prefix: the command's
# files, and the library's (kivo.pc is made for the prefix: no source).
INSTALLED = {
    "usr/local/bin/kivo": (0o755, Path(KIVO)),
    "usr/local/share/man/man1/kivo.1": (0o644, MANPAGE),
    "usr/local/share/bash-completion/completions/kivo": (0o644, COMPLETIONS / "kivo.bash"),
    "usr/local/share/zsh/site-functions/_kivo": (0o644, COMPLETIONS / "_kivo"),
    "usr/local/share/fish/vendor_completions.d/kivo.fish": (0o644, COMPLETIONS / "kivo.fish"),
    "usr/local/include/kivo.h": (0o644, ROOT / "include" / "kivo.h"),
    "usr/local/lib/libkivo.so.1": (0o644, LIBRARY / "libkivo.so.1"),
    "usr/local/lib/libkivo.so": (0o644, LIBRARY / "libkivo.so.1"),
    "usr/local/lib/libkivo.a": (0o644, LIBRARY / "libkivo.a"),
    "usr/local/lib/pkgconfig/kivo.pc": (0o644, None),
    **{f"usr/local/share/man/man3/{p.name}": (0o644, p) for p in (ROOT / "man").glob("*.3")},
    **{f"usr/local/share/man/man3/{alias}": (0o644, ROOT / "man" / page) for alias, page in page_aliases().items()},
}
# Installed as links: the development link and the calls' other names.
LINKS = {"usr/local/lib/libkivo.so": "libkivo.so.1",
         **{f"usr/local/share/man/man3/{alias}": page for alias, page in page_aliases().items()}}


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A `make install` under the default prefix into a DESTDIR, with
    package tools that fail, of the build under test as it stands."""
    work = tmp_path_factory.mktemp("install")
    path, apt_log = no_apt(work)
    built = Path(KIVO).stat().st_mtime_ns
    r = make_install(work / "dest", "install", env_path=path)
    assert r.returncode == 0, r.stderr
    # Nothing was out of date, so nothing was built, and no package tool ran.
    assert Path(KIVO).stat().st_mtime_ns == built
    assert not apt_log.exists()
    return work / "dest"


def test_install_puts_exactly_the_expected_files(installed):
    files = {str(p.relative_to(installed)) for p in installed.rglob("*") if not p.is_dir()}
    assert files == set(INSTALLED)
    for name, (mode, source) in INSTALLED.items():
        path = installed / name
        assert stat.S_IMODE(path.stat().st_mode) == mode, name
        assert source is None or path.read_bytes() == source.read_bytes(), name
    assert {name: os.readlink(installed / name) for name in INSTALLED if (installed / name).is_symlink()} == LINKS
    assert len(LINKS) > 10 and LINKS["usr/local/share/man/man3/kivo_version.3"] == "kivo_init.3"


def test_make_builds_and_installs_with_the_build_packages_alone(tmp_path):
    # As on a machine with a compiler, CMake, libsodium and libbsd only: the
    # configure step finds no GoogleTest, no Google Benchmark and a python3
    # without the test modules.
    python = tmp_path / "python3"
    python.write_text("#!/bin/sh\nexit 1\n")
    python.chmod(0o755)
    flags = f"-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DKIVO_PYTHON={python}"
    path, apt_log = no_apt(tmp_path)
    build = tmp_path / "build"
    env = {**os.environ, "PATH": path}
    r = subprocess.run(["make", "-C", str(ROOT), f"BUILD={build}", "JOBS=4", f"CMAKE_FLAGS={flags}"],
                       capture_output=True, env=env)
    out = r.stdout.decode()
    assert r.returncode == 0, out[-3000:] + r.stderr.decode()
    assert "-- Tests not built: GoogleTest, the python3 modules pytest, bcrypt and nacl not found" in out
    assert "-- Benchmarks not built: Google Benchmark not found" in out
    assert subprocess.run([build / "kivo", "--version"], capture_output=True).stdout.startswith(b"kivo ")
    # The binary and the library are all that was built: no unit tests,
    # benchmarks, fuzz targets or fault injector.
    built = [p.name for p in build.rglob("*") if p.is_file() and os.access(p, os.X_OK) and "CMakeFiles" not in p.parts]
    assert sorted(built) == ["kivo", "libkivo.so", "libkivo.so.1"]
    assert (build / "lib" / "libkivo.a").is_file()
    dest = tmp_path / "dest"
    r = subprocess.run(["make", "-C", str(ROOT), f"BUILD={build}", f"DESTDIR={dest}", "install"],
                       capture_output=True, env=env)
    assert r.returncode == 0, r.stderr
    assert {str(p.relative_to(dest)) for p in dest.rglob("*") if not p.is_dir()} == set(INSTALLED)
    assert not apt_log.exists()
    # Asked for, the tests name the packages they need.
    r = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DKIVO_TESTS=ON"], capture_output=True)
    assert r.returncode != 0
    assert "install the Debian package(s) libgtest-dev libgmock-dev python3-pytest python3-bcrypt python3-nacl" \
        in " ".join(r.stderr.decode().split())


def test_uninstall_removes_what_install_put(tmp_path):
    dest = tmp_path / "dest"
    r = make_install(dest, "PREFIX=/usr", "install")
    assert r.returncode == 0, r.stderr
    files = {str(p.relative_to(dest)) for p in dest.rglob("*") if not p.is_dir()}
    assert files == {name.replace("usr/local/", "usr/", 1) for name in INSTALLED}
    r = make_install(dest, "PREFIX=/usr", "uninstall")
    assert r.returncode == 0, r.stderr
    assert [p for p in dest.rglob("*") if not p.is_dir()] == []
    # The shared directories stay.
    assert (dest / "usr/share/man/man1").is_dir()


def test_completion_folders_are_where_the_shells_look():
    # zsh: make install's folder under /usr/local and the package's.
    fpath = subprocess.run(["zsh", "-fc", "print -l $fpath"], capture_output=True, check=True).stdout.decode()
    assert {"/usr/local/share/zsh/site-functions", "/usr/share/zsh/vendor-completions"} <= set(fpath.split())
    # fish: the package's folder, and every XDG data folder's.
    env = {"PATH": os.environ["PATH"], "HOME": "/nonexistent", "XDG_DATA_DIRS": "/usr/local/share:/usr/share"}
    folders = subprocess.run(["fish", "-c", "printf '%s\\n' $fish_complete_path"], env=env,
                             capture_output=True, check=True).stdout.decode().split()
    assert {"/usr/local/share/fish/vendor_completions.d", "/usr/share/fish/vendor_completions.d"} <= set(folders)


def complete(shell, words, cwd, home, dest):
    """What the installed completion of `shell` offers for the command line
    `words`, the last word being the one completed, sorted and without
    duplicates; folders without their trailing slash."""
    share = dest / "usr/local/share"
    env = {"PATH": f"{dest / 'usr/local/bin'}:{os.environ['PATH']}", "HOME": str(home),
           "XDG_DATA_DIRS": str(share), "XDG_CONFIG_HOME": str(home / ".config")}
    if shell in ("bash", "plain-bash"):
        script = []
        if shell == "bash":
            # bash-completion loads it on demand from where make install put it.
            script += [f"source {BASH_COMPLETION}", "__load_completion kivo || exit 4"]
        else:
            script += [f"source {share / 'bash-completion/completions/kivo'}"]
        script += [
            'how=$(complete -p kivo) || exit 3',
            'fn=${how#*-F }; fn=${fn%% *}',
            'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))',
            'COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}',
            '"$fn" kivo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"',
            'printf "%s\\n" "${COMPREPLY[@]}"',
        ]
        cmd = ["bash", "--norc", "--noprofile", "-c", "\n".join(script), "bash", *words]
    elif shell == "zsh":
        cmd = ["zsh", "-f", str(ZSH_HARNESS), str(share / "zsh/site-functions"), " ".join(words)]
    else:
        # fish finds it by itself, in a folder of XDG_DATA_DIRS.
        cmd = ["fish", "-c", "complete -C $argv[1]", " ".join(words)]
    r = subprocess.run(cmd, capture_output=True, cwd=cwd, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    offered = {line.split("\t")[0].rstrip("/") for line in r.stdout.decode().split("\n")}
    return sorted(offered - {""})


MODES = ["-D", "-E", "-G", "-S", "-V"]
LONG = ["--help", "--version"]
E_OPTIONS = ["-1", "-b", "-i", "-m", "-n", "-p", "-s", "-x"]


# Each case: the words, then what bash offers, and what zsh and fish offer
# where they differ from bash (None: the same). zsh leaves out an option
# already given; fish offers options only after a "-", and clusters flags.
@pytest.mark.parametrize("shell", ["bash", "plain-bash", "zsh", "fish"])
@pytest.mark.parametrize(
    "words, offered, zsh, fish",
    [
        (["kivo", ""], MODES, MODES + LONG, []),
        (["kivo", "-"], MODES, MODES + LONG, MODES + LONG),
        (["kivo", "--"], LONG, None, None),
        # --help and --version only as the sole argument
        (["kivo", "-G", "--"], [], None, None),
        (["kivo", "-S", "-"], ["-e", "-m", "-s", "-x"], None, None),
        (["kivo", "-V", "-"], ["-e", "-i", "-m", "-p", "-q", "-x"], None, None),
        (["kivo", "-E", "-m", "letter", "-"], E_OPTIONS, [o for o in E_OPTIONS if o != "-m"], None),
        (["kivo", "-G", "-"], ["-i", "-n", "-p", "-s"], None, None),
        (["kivo", "-D", "-"], ["-i", "-m", "-p", "-s", "-x"], None, None),
        # "-G" here is the argument of -m, not a mode.
        (["kivo", "-m", "-G", "-V", "-q"], ["-q"], ["-qe", "-qi", "-qp", "-qx"], ["-qe", "-qi", "-qm", "-qp", "-qx"]),
        (["kivo", "-S", "-m", ""], ["letter", "letter.sig", "notes"], None, None),
        (["kivo", "-Sm", "let"], ["letter", "letter.sig"], None, None),
        (["kivo", "-V", "-x", "letter."], ["letter.sig"], None, None),
        (["kivo", "-E", "-i", ""], ["alice", "bob"], None, None),
        (["kivo", "-E", "-i", "b"], ["bob"], None, None),
        (["kivo", "-G", "-i", ""], ["alice", "bob"], None, None),
        (["kivo", "-V", "-i", "a"], ["alice"], None, None),
        (["kivo", "-D", "-i", "b"], ["bob"], None, None),
        (["kivo", "-D", "-m", "letter", "-i", ""], ["alice", "bob"], None, None),
    ],
)
def test_completion(tmp_path, home, installed, shell, words, offered, zsh, fish):
    if shell == "bash" and not BASH_COMPLETION.exists():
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
    own = {"zsh": zsh, "fish": fish}.get(shell)
    expected = offered if own is None else own
    assert complete(shell, words, work, home, installed) == sorted(expected)


# Only the targets for working on kivo set the machine up, each with what it
# needs (`make test` runs the libFuzzer targets only where clang is there
# already); building, installing and making the tarball use what is there.
@pytest.mark.parametrize("target, sets_up", [
    ("all", []), ("build", []), ("install", []), ("uninstall", []), ("dist", []),
    ("demo", ["build"]), ("test", ["test"]), ("test-sanitize", ["test"]), ("test-tsan", ["test"]),
    ("faults", ["test"]),
    ("fuzz", ["fuzz"]), ("fuzz-runs", ["fuzz"]), ("bench", ["bench"]), ("deps", [""]),
])
def test_which_targets_install_packages(tmp_path, target, sets_up):
    builds = [f"{var}={tmp_path / var}" for var in ("BUILD", "FUZZ_BUILD", "SANITIZE_BUILD")]
    r = subprocess.run(["make", "-n", "-C", str(ROOT), *builds, "DESTDIR=" + str(tmp_path / "dest"), target],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert re.findall(r"^scripts/install-deps ?(.*)$", r.stdout, re.M) == sets_up, r.stdout
    assert not (tmp_path / "dest").exists() and not (tmp_path / "BUILD").exists()


BUILD_PACKAGES = ["build-essential", "cmake", "pkg-config", "libsodium-dev", "libbsd-dev"]


def fake_apt(tmp_path, installed=(), root=False, sudo=False):
    """PATH for scripts/install-deps: dpkg-query knows the packages
    `installed`, id -u says root or not, apt-get and sudo log their calls
    (sudo then runs its command)."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(parents=True)
    log = tmp_path / "calls"
    tools = {
        "dpkg-query": f'for p in {" ".join(installed) or "-"}; do [ "$p" = "$3" ] && echo "install ok installed"; done',
        "id": f"echo {0 if root else 1000}",
        "apt-get": f'echo "apt-get $*" >> {log}',
    }
    if sudo:
        tools["sudo"] = f'echo "sudo" >> {log}; exec "$@"'
    for name, body in tools.items():
        (bin_dir / name).write_text(f"#!/bin/sh\n{body}\n")
        (bin_dir / name).chmod(0o755)
    os.symlink(shutil.which("grep"), bin_dir / "grep")
    return str(bin_dir), log


def install_deps(tmp_path, *targets, **fake):
    path, log = fake_apt(tmp_path, **fake)
    r = subprocess.run([str(ROOT / "scripts" / "install-deps"), *targets], capture_output=True, text=True,
                       env={"PATH": path})
    calls = log.read_text().splitlines() if log.exists() else []
    return r, calls


def test_install_deps_installs_what_is_missing_with_apt_get_or_sudo(tmp_path):
    installed = ["cmake", "libbsd-dev"]
    missing = " ".join(p for p in BUILD_PACKAGES if p not in installed)
    r, calls = install_deps(tmp_path / "root", "build", installed=installed, root=True)
    assert (r.returncode, calls) == (0, ["apt-get update -qq",
                                         f"apt-get install -y -qq --no-install-recommends {missing}"]), r.stderr
    assert r.stdout == f"install-deps: installing {missing}\n"
    r, calls = install_deps(tmp_path / "sudo", "build", installed=installed, sudo=True)
    assert (r.returncode, calls) == (0, ["sudo", "apt-get update -qq", "sudo",
                                         f"apt-get install -y -qq --no-install-recommends {missing}"]), r.stderr
    r, calls = install_deps(tmp_path / "all-there", "build", installed=BUILD_PACKAGES)
    assert (r.returncode, r.stdout, r.stderr, calls) == (0, "", "", [])


def test_install_deps_without_root_or_sudo_names_the_packages_and_the_command(tmp_path):
    r, calls = install_deps(tmp_path, "build", installed=["cmake"])
    missing = " ".join(p for p in BUILD_PACKAGES if p != "cmake")
    assert (r.returncode, r.stdout, calls) == (1, "", [])
    assert f"these Debian packages are missing: {missing}\n" in r.stderr
    assert f"apt-get install --no-install-recommends {missing}'" in r.stderr


# Each target asks for its own packages: the build's alone for the binary,
# never clang for the tests, never the tests' for fuzzing or benchmarks.
@pytest.mark.parametrize("targets, wanted, unwanted", [
    (["build"], BUILD_PACKAGES, ["libgtest-dev", "python3-pytest", "libbenchmark-dev", "clang", "lintian", "age"]),
    (["package"], ["debhelper", "lintian", "bash-completion"], ["libgtest-dev", "clang", "hyperfine"]),
    (["test"], ["libgtest-dev", "python3-nacl", "lintian", "zsh", "fish", "xxd"], ["clang", "llvm", "hyperfine"]),
    (["fuzz"], ["clang", "libclang-rt-14-dev", "llvm"], ["libgtest-dev", "hyperfine"]),
    (["bench"], ["libbenchmark-dev", "age", "minisign", "hyperfine"], ["libgtest-dev", "clang"]),
    ([], ["libgtest-dev", "clang", "hyperfine", "lintian"], []),
])
def test_install_deps_asks_for_each_targets_own_packages(tmp_path, targets, wanted, unwanted):
    r, _ = install_deps(tmp_path, *targets)
    asked = re.search(r"missing: (.*)", r.stderr).group(1).split()
    assert set(BUILD_PACKAGES + wanted) <= set(asked) and not set(unwanted) & set(asked), asked
    assert len(asked) == len(set(asked))


def test_package_build_depends_are_what_install_deps_installs(tmp_path):
    # Without the test-only Build-Depends (marked <!nocheck>) the package
    # builds with what `install-deps package` installs; with them, with what
    # `install-deps test` does. (debhelper-compat and dh-sequence-bash-completion
    # are provided by debhelper and bash-completion, make by build-essential.)
    control = (ROOT / "debian" / "control").read_text()
    field = re.search(r"^Build-Depends:(.*?)^\S", control, re.S | re.M).group(1)
    entries = [e.strip() for e in field.split(",") if e.strip()]
    provided = {"debhelper-compat", "dh-sequence-bash-completion", "make"}
    always = {e.split()[0] for e in entries if "<!nocheck>" not in e} - provided
    for_tests = {e.split()[0] for e in entries if "<!nocheck>" in e}
    assert for_tests and all(e.endswith("<!nocheck>") for e in entries if "<" in e)

    asked = {}
    for target in ("package", "test"):
        r, _ = install_deps(tmp_path / target, target)
        asked[target] = set(re.search(r"missing: (.*)", r.stderr).group(1).split())
    assert always <= asked["package"] and {"debhelper", "bash-completion"} <= asked["package"]
    # mandoc: scripts/build-deb itself checks the manual page with it.
    assert for_tests <= asked["test"] and not for_tests & (asked["package"] - {"mandoc"})


def test_install_deps_refuses_an_unknown_target(tmp_path):
    r, calls = install_deps(tmp_path, "everything")
    assert (r.returncode, r.stderr, calls) == (
        2, "install-deps: unknown target 'everything': build, package, test, fuzz or bench\n", [])


FORMATS = ROOT / "docs" / "formats.md"


def documented_examples(dest):
    """Writes every file shown in docs/formats.md into dest, and returns the
    binary dumps the page shows, {(label, file name): bytes}."""
    text = FORMATS.read_text()
    for name, body in re.findall(r"<!-- file: (\S+) -->\n```text\n(.*?)```\n", text, re.S):
        (dest / name).write_bytes(body.encode())
    dumps = {}
    for label, name, body in re.findall(r"<!-- ([a-z ()]+): (\S+) -->\n```text\n(.*?)```\n", text, re.S):
        if label == "file":
            continue
        data = subprocess.run(["xxd", "-r"], input=body.encode(), capture_output=True, check=True).stdout
        if label == "file (xxd)":
            (dest / name).write_bytes(data)
        dumps[label, name] = data
    return dumps


def armored_parts(path):
    """The decoded base64 parts of an armored file: one for a key or
    signature block, the header and the ciphertext for an encrypted message."""
    import base64

    text = path.read_text()
    body = text.split("\n", 2)[2]
    if "-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n" in body:
        header, rest = body.split("-----BEGIN KIVO ENCRYPTED MESSAGE DATA-----\n")
        data = rest.split("-----END KIVO ENCRYPTED MESSAGE-----\n")[0]
        return base64.b64decode(header), base64.b64decode(data)
    return (base64.b64decode(body.split("-----END KIVO")[0]),)


def test_format_examples_are_real_and_open_with_kivo(kivo, tmp_path, home):
    assert "Not generated yet" not in FORMATS.read_text()
    dumps = documented_examples(tmp_path)
    # The dumps are those of the files shown.
    for (label, name), data in dumps.items():
        if label == "record of":
            assert armored_parts(tmp_path / name) == (data,), name
        elif label == "header of":
            assert armored_parts(tmp_path / name)[0] == data, name
        elif label == "ciphertext of":
            assert armored_parts(tmp_path / name)[1] == data, name
        elif label == "bytes of":
            assert (tmp_path / name).read_bytes() == data, name
    assert {label for label, _ in dumps} == {"record of", "header of", "ciphertext of", "bytes of", "file (xxd)"}
    message = (tmp_path / "note.txt").read_bytes()

    for args in (
        ["-V", "-p", "alice.pub", "-m", "note.txt"],
        ["-V", "-p", "alice.pub", "-x", "note.signed"],
    ):
        r = kivo(*args)
        assert (r.status, r.out) == (0, "Signature Verified\n"), (args, r.err)
    # The documented keyring finds the signer by the identity in the signature.
    (home / ".kivo").mkdir()
    (home / ".kivo" / "pubkeyring").write_bytes((tmp_path / "pubkeyring").read_bytes())
    r = kivo("-V", "-m", "note.txt")
    assert (r.status, r.out) == (0, "Signature Verified\n"), r.err

    # Every encrypted example gives the message back; alice's key and the
    # passphrase message open with the documented passphrase.
    for name, args, passphrase in [
        ("note.sp.enc", [], b"example\n"),
        ("note.cs.enc", ["-p", "alice.pub", "-s", "bob.sec"], b""),
        ("note.cs.enc", ["-p", "bob.pub", "-s", "alice.sec"], b"example\n"),
        ("note.ec.enc", ["-p", "alice.pub", "-s", "bob.sec"], b""),
        ("note.ec.bin", ["-p", "alice.pub", "-s", "bob.sec"], b""),
        ("note.es.enc", ["-s", "bob.sec"], b""),
    ]:
        out = tmp_path / "opened"
        out.unlink(missing_ok=True)
        r = kivo("-D", *args, "-x", name, "-m", out, input=passphrase)
        assert r.status == 0, (name, args, r.err)
        assert out.read_bytes() == message, name


def test_format_examples_script_still_makes_every_example(tmp_path):
    # The script checks each example with kivo as it makes it; here it runs
    # against the binary under test and must fill every place of the page.
    page = tmp_path / "formats.md"
    page.write_text(FORMATS.read_text())
    r = subprocess.run([str(ROOT / "scripts" / "format-examples"), "--write", str(page), KIVO],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    made = page.read_text()
    names = re.findall(r"<!-- example: (\w+) -->", made)
    assert names == ["pubkey", "seckey", "keyring", "signature", "signed", "encrypted"]
    # Fresh keys and nonces: the same structure, other bytes.
    assert made != FORMATS.read_text()
    assert re.findall(r"<!-- [a-z ()]+: \S+ -->", made) == re.findall(r"<!-- [a-z ()]+: \S+ -->", FORMATS.read_text())


def test_readme_quick_start_runs_as_written(tmp_path):
    # The README's quick start, pasted into bash from the top of a tree whose
    # build/kivo is the binary under test, and pasted again: each paste makes
    # a scratch folder of its own with mktemp, here under the test's TMPDIR.
    readme = (ROOT / "README.md").read_text()
    quick = readme.split("## Quick start", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sh\n(.*?)```", quick, re.S)
    assert len(blocks) == 3
    tree = tmp_path / "tree"
    (tree / "build").mkdir(parents=True)
    (tree / "build" / "kivo").symlink_to(KIVO)
    temp = tmp_path / "tmp"
    temp.mkdir()
    script = "\n".join([
        "set -e", blocks[0], "set +e",
        blocks[1], 'echo "status $?"',
        blocks[2], 'echo "status $?"',
    ])
    for paste in (1, 2):
        r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script], cwd=tree, capture_output=True,
                           env={"PATH": os.environ["PATH"], "HOME": str(tmp_path / "nobody"), "TMPDIR": str(temp)})
        out, err = r.stdout.decode(), r.stderr.decode()
        assert r.returncode == 0, err
        assert out.splitlines() == ["Signature Verified", "Meet me at noon.", "status 1", "status 1"]
        assert err.splitlines() == ["kivo: signature verification failed", "kivo: fingerprint mismatch"]
        scratches = list(temp.iterdir())
        assert len(scratches) == paste
    for scratch in scratches:
        assert (scratch / "for-bob.txt").read_text() == "Meet me at noon.\n"
        assert not (scratch / "mine.txt").exists()
    # Nothing was written outside the scratch folders.
    assert not (tmp_path / "nobody").exists()
    assert sorted(p.name for p in tree.iterdir()) == ["build"]


def test_demo_shows_what_tampers_with_a_file_before_its_failure(tmp_path):
    # As a terminal shows it: the reports among the steps.
    r = subprocess.run([str(ROOT / "scripts" / "demo"), KIVO], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       env={"PATH": os.environ["PATH"], "TMPDIR": str(tmp_path)})
    out = r.stdout.decode()
    assert r.returncode == 0, out
    assert out.rstrip().endswith("demo finished: every step ended as expected")
    # Each tampering is a step of its own, shown as written, right before
    # the step that refuses the file.
    for tamper, refused in [
        ("sed 's/noon/midnight/' note.txt > forged.txt",
         "bob$ {kivo} -V -p alice/.kivo/pubkey -m forged.txt -x note.txt.sig\n"
         "kivo: signature verification failed\n[exit status 1]\n"),
        ("printf 'x' >> letter.bin",
         "alice$ echo alice-secret | {kivo} -D -m letter.bad -x letter.bin\n"
         "kivo: pub decryption failed\n[exit status 1]\n"),
    ]:
        assert f"\nmallory$ {tamper}\n[exit status 0]\n\n" + refused.format(kivo=KIVO) in out
    # So is what puts each public key in the other's keyring.
    assert "\nbob$ cat alice/.kivo/pubkey >> bob/.kivo/pubkeyring\n[exit status 0]\n" in out


def test_licence_is_isc_and_the_package_says_so():
    licence = (ROOT / "LICENSE").read_text()
    head, notice = licence.split("\n\n", 2)[1:]
    assert head == "Copyright (c) 2026 the kivo developers"
    copyright = (ROOT / "debian" / "copyright").read_text()
    assert re.search(r"^Files: \*\nCopyright: 2026 the kivo developers\nLicense: ISC$", copyright, re.M)
    # The package's copy of the notice, in the file's indented form, is the licence's.
    body = copyright.split("\nLicense: ISC\n")[-1]
    lines = [line.removeprefix(" ") for line in body.splitlines()]
    assert "\n".join("" if line == "." else line for line in lines) + "\n" == notice
    assert "ISC licence" in (ROOT / "README.md").read_text()
