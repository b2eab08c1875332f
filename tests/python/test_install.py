"""The path of a user who has the library installed: `make install` into a
DESTDIR, a virtual environment made with `python3 -m venv
--system-site-packages` (Debian's Python refuses a system-wide pip
install), and `pip install --no-build-isolation ./python` with Debian's own
setuptools and cffi, downloading nothing. The build finds the installed
header and library through pkg-config alone (never the source tree's), and
the module, imported outside the source tree, loads that tree's
libkivo.so.1."""
import shutil
import subprocess

from conftest import BUILD, ROOT, command


def test_pip_install_into_a_venv_against_an_installed_tree(tmp_path):
    dest = tmp_path / "dest"
    r = subprocess.run(["make", "-C", str(ROOT), f"BUILD={BUILD}", f"DESTDIR={dest}", "install"], capture_output=True)
    assert r.returncode == 0, r.stderr
    lib = dest / "usr/local/lib"
    # A copy of python/, as a user's checkout or unpacked tarball: pip builds in place.
    source = tmp_path / "python"
    shutil.copytree(ROOT / "python", source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {"PATH": f"{venv}/bin:/usr/bin:/bin", "HOME": str(tmp_path), "PIP_NO_INDEX": "1",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1", "PKG_CONFIG_SYSROOT_DIR": str(dest),
           "PKG_CONFIG_PATH": str(lib / "pkgconfig")}
    r = subprocess.run([f"{venv}/bin/pip", "install", "--no-build-isolation", "--no-index", "-v", str(source)],
                       env=env, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr
    # Compiled against the installed header, linked against the installed library.
    log = r.stdout + r.stderr
    assert f"-I{dest}/usr/local/include" in log and f"-L{lib}" in log, log[-4000:]
    assert str(ROOT / "include") not in log and str(BUILD / "lib") not in log

    work = tmp_path / "work"
    work.mkdir()
    command(work, "-G", "-n", "-i", "alice", "-p", "alice.pub", "-s", "alice.sec")
    (work / "note").write_bytes(b"a note\n")
    command(work, "-S", "-s", "alice.sec", "-m", "note", "-x", "note.sig")
    script = """
import os, kivo
assert kivo.__file__.startswith(os.environ["VIRTUAL_ENV"]), kivo.__file__
pk = kivo.PublicKey.parse(open("alice.pub", "rb").read())
kivo.verify(b"a note\\n", open("note.sig", "rb").read(), key=pk)
sk = kivo.SecretKey.parse(kivo.read_file("alice.sec"))
open("by-module.sig", "wb").write(kivo.sign(sk, b"a note\\n"))
print(kivo.__version__)
"""
    run_env = {"PATH": env["PATH"], "VIRTUAL_ENV": str(venv), "LD_LIBRARY_PATH": str(lib)}
    r = subprocess.run([f"{venv}/bin/python", "-c", script], cwd=work, env=run_env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    loaded = subprocess.run(["sh", "-c", f"ldd {venv}/lib/python3*/site-packages/kivo/_kivo*.so"], env=run_env,
                            capture_output=True, text=True).stdout
    assert f"libkivo.so.1 => {lib}/libkivo.so.1" in loaded, loaded
    out, _ = command(work, "-V", "-p", "alice.pub", "-m", "note", "-x", "by-module.sig")
    assert out == b"Signature Verified\n"
