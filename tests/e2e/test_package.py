"""The release tarball, and the Debian package built from it."""
import os
import re
import subprocess
import tarfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def version():
    return re.search(r"^project\(kivo VERSION (\S+) ", (ROOT / "CMakeLists.txt").read_text(), re.M).group(1)


def make_tarball(dest):
    out = dest / f"kivo-{version()}.tar.gz"
    subprocess.run([str(ROOT / "scripts" / "dist"), str(out)], capture_output=True, check=True)
    return out


def committed_or_tree_files():
    if (ROOT / ".git").exists():
        listing = subprocess.run(["git", "-C", str(ROOT), "ls-tree", "-r", "-z", "--name-only", "HEAD"],
                                 capture_output=True, check=True).stdout
    else:
        listing = subprocess.run([str(ROOT / "scripts" / "source-files")], capture_output=True, check=True).stdout
    return sorted(filter(None, listing.decode().split("\0")))


def test_tarball_is_reproducible_and_holds_the_source_tree(tmp_path):
    first, second = tmp_path / "1", tmp_path / "2"
    first.mkdir()
    second.mkdir()
    a, b = make_tarball(first), make_tarball(second)
    assert a.read_bytes() == b.read_bytes()
    prefix = f"kivo-{version()}/"
    with tarfile.open(a) as tar:
        members = tar.getmembers()
    files = [m for m in members if m.isfile()]
    assert sorted(m.name.removeprefix(prefix) for m in files) == committed_or_tree_files()
    assert all(m.name.startswith(prefix) or m.name + "/" == prefix for m in members)
    assert {(m.uid, m.gid) for m in members} == {(0, 0)}
    assert len({m.mtime for m in members}) == 1
    assert {m.mode for m in files} == {0o644, 0o755}
    assert "kivo-" + version() + "/LICENSE" in {m.name for m in files}


def test_package_builds_from_the_release_tarball(tmp_path):
    # The package's build runs the whole suite, this file included; there it
    # would build the package inside itself.
    if os.environ.get("KIVO_PACKAGE_BUILD"):
        pytest.skip("inside the package's own build")
    tarball = make_tarball(tmp_path)
    (tmp_path / "unpacked").mkdir()
    subprocess.run(["tar", "-xzf", str(tarball), "-C", str(tmp_path / "unpacked")], check=True)
    tree = tmp_path / "unpacked" / f"kivo-{version()}"
    assert not (tree / ".git").exists()
    r = subprocess.run([str(tree / "scripts" / "build-deb"), str(tmp_path / "out")], capture_output=True,
                       env={**os.environ, "JOBS": "4"}, timeout=840)
    out = r.stdout.decode()
    assert r.returncode == 0, out[-8000:] + r.stderr.decode()[-2000:]
    assert "  FAIL " not in out and out.count("  ok   ") >= 10
    # The library's files and links are in the packages as `make install` puts them.
    for line in ("libkivo.so.1 same exports", "libkivo.a same members", "kivo.pc same contents",
                 "usr/include/kivo.h same contents", "libkivo.so links to libkivo.so.1",
                 "man3/kivo_version.3.gz links to kivo_init.3.gz", "libkivo1 depends on libsodium, not on libbsd",
                 "libkivo1 has its symbols file", "python3-kivo imports, signs and verifies with libkivo1's library",
                 "python3-kivo depends on libkivo1 and the cffi backend"):
        assert re.search(rf"^  ok   .*{re.escape(line)}", out, re.M), line
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == packages()
    # The tree it was built from is left as it was unpacked. (A tarball made
    # without git holds files only, no folder entries.)
    with tarfile.open(tarball) as tar:
        names = {m.name for m in tar.getmembers() if m.isfile()}
    assert {str(p.relative_to(tmp_path / "unpacked")) for p in tree.rglob("*") if not p.is_dir()} == names


def test_package_builds_without_its_tests_under_nocheck(tmp_path):
    if os.environ.get("KIVO_PACKAGE_BUILD"):
        pytest.skip("inside the package's own build")
    r = subprocess.run([str(ROOT / "scripts" / "build-deb"), str(tmp_path / "out")], capture_output=True,
                       env={**os.environ, "JOBS": "4", "DEB_BUILD_OPTIONS": "nocheck"}, timeout=840)
    out = r.stdout.decode()
    assert r.returncode == 0, out[-8000:] + r.stderr.decode()[-2000:]
    assert "dpkg-buildpackage -us -uc -b -Pnocheck in " in out
    assert "  ok   no test suite ran (nocheck)\n" in out
    assert "  ok   lintian --pedantic finds no error\n" in out and "  FAIL " not in out
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == packages()


def packages():
    """The four packages' files: the command, the library's two and the Python module."""
    return sorted(f"{name}_{version()}_{arch()}.deb" for name in ("kivo", "libkivo1", "libkivo-dev", "python3-kivo"))


def arch():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, check=True).stdout.decode().strip()
