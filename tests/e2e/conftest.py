"""Shared harness for the end-to-end tests: runs the built kivo binary."""
import os
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

KIVO = os.environ.get("KIVO") or str(Path(__file__).resolve().parents[2] / "build" / "kivo")

USAGE = (
    "usage:\tkivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    "\tkivo -D [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -E [-1b] [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -S [-e] [-x sigfile] -s seckey -m message\n"
    "\tkivo -V [-eq] [-x sigfile] -p pubkey -m message\n"
)

# The signals that end a run after it has cleaned up: removed its temporary
# and uncommitted files and put the terminal back (the signals of a crash
# are not among them). Parametrize with ids=signal_name.
ENDING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
                  signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU, signal.SIGPIPE, signal.SIGABRT]


def signal_name(signo):
    return signal.Signals(signo).name


class Result:
    def __init__(self, proc):
        self.status = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def out(self):
        return self.stdout.decode("utf-8", "replace")


@pytest.fixture
def home(tmp_path):
    """A throwaway HOME without a key directory."""
    h = tmp_path / "home"
    h.mkdir()
    return h


@pytest.fixture
def kivo(tmp_path, home):
    """kivo(*args, input=b"", env=None) runs the binary in tmp_path with HOME=home.

    argv0= gives the program another name to be invoked by."""

    def run(*args, input=b"", env=None, cwd=None, timeout=120, argv0=None):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}
        if env:
            for k, v in env.items():
                if v is None:
                    e.pop(k, None)
                else:
                    e[k] = v
        proc = subprocess.run(
            [KIVO if argv0 is None else argv0, *map(str, args)],
            executable=KIVO,
            input=input,
            capture_output=True,
            cwd=cwd or tmp_path,
            env=e,
            timeout=timeout,
        )
        return Result(proc)

    return run


def reachable_dir():
    """A new directory under /tmp, mode 0755, that every user can reach,
    whatever TMPDIR says (pytest's tmp_path is private, mode 0700); the
    caller removes it."""
    d = Path(tempfile.mkdtemp(prefix="kivo-test-", dir="/tmp"))
    os.chmod(d, 0o755)
    return d


@pytest.fixture(scope="session")
def kivo_for_anyone():
    """The path of a copy of the binary that every user can run, for tests
    that run it as another user: the build itself may lie where only its
    owner can reach it (a checkout in a home of mode 0700)."""
    d = reachable_dir()
    try:
        path = d / "kivo"
        shutil.copy2(KIVO, path)
        os.chmod(path, 0o755)
        yield str(path)
    finally:
        shutil.rmtree(d)


@pytest.fixture
def keys(tmp_path):
    """A directory for the key files that a test makes."""
    d = tmp_path / "keys"
    d.mkdir()
    return d


# Two parties with key pairs made by kivo, without passphrases. (The signing
# tests take their own, from sigtools, which overrides these.)
@pytest.fixture
def alice(kivo, keys):
    from crypt_support import make_party  # imported here: it imports this module itself

    return make_party(kivo, keys, "alice")


@pytest.fixture
def bob(kivo, keys):
    from crypt_support import make_party

    return make_party(kivo, keys, "bob")
