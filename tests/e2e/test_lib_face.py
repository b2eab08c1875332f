"""The library's public face as files: the header compiles as C99 and as
C++, the examples compile against it, the symbol lists name its calls, the
symbol check tells a library of exactly those exports from one that drifts,
and the pkg-config template makes a valid kivo.pc."""
import re
import shutil
import subprocess

import pytest

from c_header import HEADER, ROOT, declared_functions

INCLUDE = ROOT / "include"
CHECK_SYMBOLS = ROOT / "tests" / "lib" / "check_symbols.sh"
STRICT_C = ["cc", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", f"-I{INCLUDE}"]


def compile_ok(cmd, source, tmp_path, name):
    path = tmp_path / name
    path.write_text(source)
    r = subprocess.run([*cmd, "-fsyntax-only", str(path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_header_compiles_as_c99_and_as_cxx_with_c_linkage(tmp_path):
    # Included twice: the guard holds.
    compile_ok(STRICT_C, "#include <kivo.h>\n#include <kivo.h>\nint main(void) { return kivo_init(); }\n",
               tmp_path, "twice.c")
    # A declaration with C linkage agrees with the header's only if the
    # header gives its calls C linkage too.
    compile_ok(["c++", "-std=c++17", "-pedantic", "-Wall", "-Wextra", "-Werror", f"-I{INCLUDE}"],
               '#include <kivo.h>\nextern "C" int kivo_init(void);\nextern "C" void kivo_buf_free(kivo_buf *);\n'
               "int main() { return kivo_init(); }\n", tmp_path, "linkage.cpp")


@pytest.mark.parametrize("example", ["verify.c", "decrypt.c"])
def test_example_compiles_against_the_header(example):
    r = subprocess.run([*STRICT_C, "-fsyntax-only", str(ROOT / "examples" / example)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def test_symbol_lists_name_every_call_of_the_header():
    calls = sorted(declared_functions())
    assert len(calls) >= 29 and "kivo_verify_signed" in calls
    assert (ROOT / "lib" / "kivo.symbols").read_text().splitlines() == calls
    lines = (ROOT / "debian" / "libkivo1.symbols").read_text().splitlines()
    assert lines[0] == "libkivo.so.1 libkivo1 #MINVER#"
    entries = [line for line in lines[1:] if not line.startswith("*")]
    assert entries == [" KIVO_1@KIVO_1 0.2.0"] + [f" {c}@KIVO_1 0.2.0" for c in calls]
    version_script = re.sub(r"/\*.*?\*/", "", (ROOT / "lib" / "kivo.map").read_text(), flags=re.S)
    assert version_script.split() == ["KIVO_1", "{", "global:", "kivo_*;", "local:", "*;", "};"]


def stand_in(tmp_path, calls, soname="libkivo.so.1", versioned=True):
    """A shared library that exports `calls` as empty functions, beside a
    helper that only the version script keeps hidden: a stand-in that shows
    what the check makes of a library's exports."""
    source = tmp_path / "stand_in.c"
    source.write_text("".join(f"void {c}(void);\nvoid {c}(void) {{}}\n" for c in calls)
                      + "int helper(void);\nint helper(void) { return 0; }\n")
    lib = tmp_path / "libkivo.so.1"
    script = [f"-Wl,--version-script={ROOT / 'lib' / 'kivo.map'}"] if versioned else []
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(source), f"-Wl,-soname,{soname}", *script],
                   check=True)
    return lib


@pytest.mark.parametrize("change, status, says", [
    ("none", 0, "exports the {} symbols"),
    ("a call less", 1, "-kivo_sign\n"),
    ("a call more", 1, "+kivo_extra\n"),
    ("no version script", 1, "exported without the version KIVO_1:\n"),
    ("another SONAME", 1, "SONAME is 'libkivo.so.2', not libkivo.so.1"),
])
def test_check_symbols_fails_on_any_drift(tmp_path, change, status, says):
    calls = sorted(declared_functions())
    if change == "a call less":
        calls.remove("kivo_sign")
    elif change == "a call more":
        calls.append("kivo_extra")
    lib = stand_in(tmp_path, calls, soname="libkivo.so.2" if change == "another SONAME" else "libkivo.so.1",
                   versioned=change != "no version script")
    r = subprocess.run([str(CHECK_SYMBOLS), str(lib)], capture_output=True, text=True)
    assert r.returncode == status, r.stdout + r.stderr
    assert says.format(len(declared_functions())) in r.stdout
    if change == "no version script":
        assert "+helper\n" in r.stdout


def test_debian_symbols_file_matches_a_library_of_exactly_those_exports(tmp_path):
    lib = stand_in(tmp_path, sorted(declared_functions()))
    r = subprocess.run(["dpkg-gensymbols", "-v0.2.0", "-plibkivo1", f"-e{lib}",
                        f"-I{ROOT / 'debian' / 'libkivo1.symbols'}", f"-O{tmp_path / 'out'}", "-c4"],
                       cwd=ROOT, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


def test_pkg_config_template_makes_a_valid_kivo_pc(tmp_path):
    text = (ROOT / "lib" / "kivo.pc.in").read_text()
    assert set(re.findall(r"@\w+@", text)) == {"@prefix@", "@libdir@", "@includedir@", "@VERSION@"}
    pc = tmp_path / "pc"
    pc.mkdir()
    (pc / "kivo.pc").write_text(text.replace("@prefix@", "/opt/k").replace("@libdir@", "/opt/k/lib/multi")
                                .replace("@includedir@", "/opt/k/include").replace("@VERSION@", "0.2.0"))
    env = {"PATH": "/usr/bin:/bin", "PKG_CONFIG_PATH": str(pc), "PKG_CONFIG_SYSROOT_DIR": str(tmp_path / "dest")}

    def pkg_config(*args):
        r = subprocess.run(["pkg-config", *args, "kivo"], env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        return r.stdout.split()

    pkg_config("--validate")
    assert pkg_config("--modversion") == ["0.2.0"]
    # libsodium's own flags come after kivo's, for the private requirement.
    assert pkg_config("--cflags")[0] == f"-I{tmp_path}/dest/opt/k/include"
    assert pkg_config("--libs") == [f"-L{tmp_path}/dest/opt/k/lib/multi", "-lkivo"]
    # Linking the static library takes libsodium and the C++ runtime too.
    assert {"-lsodium", "-lstdc++"} <= set(pkg_config("--static", "--libs"))
