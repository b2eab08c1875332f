"""Passphrases at key generation: typed on the terminal (asked twice, never
echoed) or taken from the first line of standard input (no prompt, asked
once). Each new key is opened here independently, with python3-bcrypt and
PyNaCl, under the passphrase that should have sealed it."""
import os
import resource
import signal
import subprocess
import termios
import threading
import time

import nacl.exceptions
import pytest

from conftest import ENDING_SIGNALS, KIVO, USAGE, signal_name
from keyfiles import check_pair, open_seckey, read_seckey, snapshot
from terminal import run_on_terminal

PROMPT = "passphrase: "
CONFIRM = "confirm passphrase: "


@pytest.fixture
def env(home):
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "USER": "tester"}


def key_files(tmp_path):
    return (tmp_path / "k.pub").read_bytes(), (tmp_path / "k.sec").read_bytes()


def opens_with(sec_data, passphrase):
    _, sec = read_seckey(sec_data)
    try:
        open_seckey(sec, passphrase)
        return True
    except nacl.exceptions.CryptoError:
        return False


# ---- standard input -------------------------------------------------------

LONG = bytes(range(1, 256)).replace(b"\n", b"").replace(b"\r", b"") * 8  # 2016 bytes, every other value


@pytest.mark.parametrize(
    "stdin, passphrase",
    [
        (b"correct horse\n", b"correct horse"),
        (b"only line, no line end", b"only line, no line end"),
        (b"crlf\r\n", b"crlf"),
        (b"first\nsecond line is never asked for\n", b"first"),
        (b"  spaces kept \t\n", b"  spaces kept \t"),
        (b"cr-at-the-end\r", b"cr-at-the-end"),
        (LONG[:1023] + b"\n", LONG[:1023]),
        (LONG[:1023] + b"\r\n", LONG[:1023]),
        (LONG[:1023], LONG[:1023]),
    ],
    ids=["line", "no-line-end", "crlf", "one-line-only", "blanks", "cr-at-the-end", "1023-bytes", "1023-crlf",
         "1023-no-line-end"],
)
def test_passphrase_from_standard_input(kivo, tmp_path, stdin, passphrase):
    r = kivo("-G", "-p", "k.pub", "-s", "k.sec", input=stdin)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")  # no prompt shown
    pub, sec = key_files(tmp_path)
    check_pair(pub, sec, passphrase, rounds=42)
    assert not opens_with(sec, passphrase[:-1])


ZERO = "kivo: new passphrase holds a zero byte\n"
CR = "kivo: new passphrase holds a carriage return\n"
TOO_LONG = "kivo: new passphrase is longer than 1023 bytes\n"


# A new passphrase that the reader would cut short is refused, whichever way
# it seals something, and nothing is written: no key file, no container, an
# existing output untouched.
@pytest.mark.parametrize("mode", [["-G", "-p", "k.pub", "-s", "k.sec"], ["-E", "-m", "msg", "-x", "out"],
                                  ["-E", "-b", "-m", "msg", "-x", "out"]], ids=["G", "E", "E-binary"])
@pytest.mark.parametrize(
    "stdin, report",
    [
        (b"ab\0cd\n", ZERO),
        (b"\0\n", ZERO),
        (b"abcd\0\r\n", ZERO),
        (b"ab\rcd\n", CR),
        (b"ab\r\r\n", CR),
        (b"\rab", CR),
        (LONG[:1024] + b"\n", TOO_LONG),
        (LONG[:1024] + b"\r\n", TOO_LONG),
        (LONG[:1023] + b"\r\r\n", TOO_LONG),
        (LONG + b"\n", TOO_LONG),
        (LONG * 600, TOO_LONG),
    ],
    ids=["nul", "only-nul", "nul-crlf", "cr-inside", "two-crs", "leading-cr", "1024-bytes", "1024-crlf",
         "1023-cr-cr", "2016-bytes", "1.2-mb-no-line-end"],
)
def test_new_passphrase_that_would_be_cut_is_refused(kivo, tmp_path, mode, stdin, report):
    (tmp_path / "msg").write_bytes(b"the message\n")
    if "out" in mode:
        (tmp_path / "out").write_bytes(b"kept\n")
    before = snapshot(tmp_path)
    r = kivo(*mode, input=stdin)
    assert (r.status, r.err, r.stdout) == (1, report, b"")
    assert snapshot(tmp_path) == before


# Unlocking reads a passphrase line exactly as before: keys and messages
# sealed under what the reader kept of a line still open with that line.
@pytest.mark.parametrize(
    "sealed, typed",
    [(b"ab", b"ab\0cd\n"), (b"ab", b"ab\rcd\n"), (LONG[:1023], LONG + b"\n"), (b"crlf", b"crlf\r\n")],
    ids=["nul", "cr", "2016-bytes", "crlf"],
)
def test_unlocking_reads_the_line_as_before(kivo, tmp_path, sealed, typed):
    (tmp_path / "msg").write_bytes(b"the message\n")
    assert kivo("-G", "-p", "k.pub", "-s", "k.sec", input=sealed + b"\n").status == 0
    assert kivo("-E", "-m", "msg", "-x", "msg.enc", input=sealed + b"\n").status == 0
    r = kivo("-S", "-s", "k.sec", "-m", "msg", input=typed)
    assert (r.status, r.stderr) == (0, b"")
    assert kivo("-V", "-p", "k.pub", "-m", "msg").out == "Signature Verified\n"
    r = kivo("-D", "-x", "msg.enc", "-m", "clear", input=typed)
    assert (r.status, r.stderr, (tmp_path / "clear").read_bytes()) == (0, b"", b"the message\n")


@pytest.mark.parametrize("stdin", [b"", b"\n", b"\r\n"], ids=["empty-pipe", "empty-line", "empty-crlf"])
def test_empty_passphrase_from_standard_input(kivo, tmp_path, home, stdin):
    r = kivo("-G", input=stdin)
    assert (r.status, r.err, r.stdout) == (1, "kivo: please provide a password\n", b"")
    # The key directory is made before the passphrase is read; no key file is.
    assert snapshot(tmp_path) == {"home": None, "home/.kivo": None}


def test_unreadable_standard_input(tmp_path, env):
    # Standard input closed: nothing can be read from it.
    r = subprocess.run([KIVO, "-G", "-p", "k.pub", "-s", "k.sec"], capture_output=True, cwd=tmp_path, env=env,
                       preexec_fn=lambda: os.close(0), timeout=60)
    assert (r.returncode, r.stderr) == (1, b"kivo: unable to read passphrase\n")
    assert snapshot(tmp_path) == {"home": None}


def test_pipe_is_used_even_with_a_terminal(tmp_path, env):
    r = run_on_terminal(["-G", "-p", "k.pub", "-s", "k.sec"], env=env, cwd=tmp_path, stdin=b"piped\n")
    assert (r.status, r.screen, r.stderr) == (0, b"", b"")
    pub, sec = key_files(tmp_path)
    check_pair(pub, sec, b"piped", rounds=42)


# ---- the terminal ---------------------------------------------------------

def test_terminal_asks_twice_and_echoes_nothing(tmp_path, env, home):
    r = run_on_terminal(["-G"], [(PROMPT, "typed secret"), (CONFIRM, "typed secret")], env=env, cwd=tmp_path)
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    # Each prompt, then the line end the library writes for the unechoed Enter.
    assert r.screen == b"passphrase: \r\nconfirm passphrase: \r\n"
    keydir = home / ".kivo"
    check_pair((keydir / "pubkey").read_bytes(), (keydir / "seckey").read_bytes(), b"typed secret", rounds=42)


# The confirmation sorting after the passphrase and before it, and each a
# prefix of the other: a check that catches only one of them is no check.
MISMATCHES = [("one", "two"), ("two", "one"), ("secret", "secre"), ("secre", "secret")]


@pytest.mark.parametrize("first, second", MISMATCHES)
def test_terminal_passphrases_differ(tmp_path, env, first, second):
    r = run_on_terminal(["-G", "-p", "k.pub", "-s", "k.sec"], [(PROMPT, first), (CONFIRM, second)], env=env,
                        cwd=tmp_path)
    assert (r.status, r.err) == (1, "kivo: passwords don't match\n")
    assert r.screen == b"passphrase: \r\nconfirm passphrase: \r\n"
    assert snapshot(tmp_path) == {"home": None}


def test_terminal_empty_passphrase_is_not_confirmed(tmp_path, env):
    r = run_on_terminal(["-G", "-p", "k.pub", "-s", "k.sec"], [(PROMPT, "")], env=env, cwd=tmp_path)
    assert (r.status, r.err) == (1, "kivo: please provide a password\n")
    assert r.screen == b"passphrase: \r\n"
    assert snapshot(tmp_path) == {"home": None}


def test_terminal_without_passphrase_asks_nothing(tmp_path, env):
    r = run_on_terminal(["-G", "-n", "-p", "k.pub", "-s", "k.sec"], env=env, cwd=tmp_path)
    assert (r.status, r.screen, r.stderr) == (0, b"", b"")
    check_pair(*key_files(tmp_path))


def test_existing_secret_key_fails_after_the_prompts(tmp_path, env):
    (tmp_path / "k.sec").write_bytes(b"kept\n")
    r = run_on_terminal(["-G", "-p", "k.pub", "-s", "k.sec"], [(PROMPT, "pw"), (CONFIRM, "pw")], env=env,
                        cwd=tmp_path)
    assert (r.status, r.err) == (1, "kivo: can't open k.sec for writing: File exists\n")
    assert r.screen == b"passphrase: \r\nconfirm passphrase: \r\n"
    assert snapshot(tmp_path) == {"home": None, "k.sec": b"kept\n"}


# ---- standard input that carries a key or the data ------------------------
# When any input of the run comes from standard input, the passphrase is asked
# on the terminal, and without a terminal the run fails as it always has for
# a message on standard input.

MESSAGE = b"own-pw\nis the first line here, not the passphrase\n"

INPUT_ON_STDIN = {
    "sign-key": (["-S", "-s", "-", "-m", "msg", "-x", "out"], "own.sec"),
    "sign-embedded-key": (["-S", "-e", "-s", "-", "-m", "msg", "-x", "out"], "own.sec"),
    "sign-message": (["-S", "-s", "own.sec", "-m", "-", "-x", "out"], "msg"),
    "encrypt-recipient": (["-E", "-p", "-", "-s", "own.sec", "-m", "msg", "-x", "out"], "peer.pub"),
    "encrypt-sender": (["-E", "-p", "peer.pub", "-s", "-", "-m", "msg", "-x", "out"], "own.sec"),
    "encrypt-static-sender": (["-E", "-1", "-p", "peer.pub", "-s", "-", "-m", "msg", "-x", "out"], "own.sec"),
    "decrypt-secret-key": (["-D", "-p", "peer.pub", "-s", "-", "-x", "c", "-m", "out"], "own.sec"),
    "decrypt-sender": (["-D", "-p", "-", "-s", "own.sec", "-x", "c", "-m", "out"], "peer.pub"),
}


@pytest.fixture
def own_and_peer(kivo, tmp_path):
    """own.* sealed under "own-pw", peer.* without a passphrase, the message
    msg, and c: msg encrypted from peer to own."""
    assert kivo("-G", "-i", "own", "-p", "own.pub", "-s", "own.sec", input=b"own-pw\n").status == 0
    assert kivo("-G", "-n", "-i", "peer", "-p", "peer.pub", "-s", "peer.sec").status == 0
    (tmp_path / "msg").write_bytes(MESSAGE)
    assert kivo("-E", "-p", "own.pub", "-s", "peer.sec", "-m", "msg", "-x", "c").status == 0


def made_by_own(kivo, tmp_path, args):
    """Whether `out` is what the run in `args` should have made."""
    if args[0] == "-S":
        check = kivo("-V", "-p", "own.pub", "-x", "out") if "-e" in args else kivo("-V", "-p", "own.pub",
                                                                                     "-m", "msg", "-x", "out")
        return check.out == "Signature Verified\n"
    if args[0] == "-E":
        check = kivo("-D", "-p", "own.pub", "-s", "peer.sec", "-x", "out", "-m", "-")
        return check.stdout == MESSAGE
    return (tmp_path / "out").read_bytes() == MESSAGE


@pytest.mark.parametrize("case", INPUT_ON_STDIN)
def test_input_on_stdin_leaves_the_passphrase_to_the_terminal(kivo, tmp_path, env, own_and_peer, case):
    args, piped = INPUT_ON_STDIN[case]
    r = run_on_terminal(args, [(PROMPT, "own-pw")], env=env, cwd=tmp_path, stdin=(tmp_path / piped).read_bytes())
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert r.screen == b"passphrase: \r\n"  # asked once, never confirmed
    assert made_by_own(kivo, tmp_path, args)


@pytest.mark.parametrize("case", INPUT_ON_STDIN)
def test_input_on_stdin_without_a_terminal_fails_as_before(tmp_path, env, own_and_peer, case):
    args, piped = INPUT_ON_STDIN[case]
    before = snapshot(tmp_path)
    # A new session has no controlling terminal: nobody can be asked.
    r = subprocess.run([KIVO, *args], input=(tmp_path / piped).read_bytes() + b"own-pw\n", capture_output=True,
                       cwd=tmp_path, env=env, start_new_session=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"passphrase: kivo: please provide a password\n")
    assert snapshot(tmp_path) == before


# Standard input counts by the file it is: when it is the same file as an
# input named on the command line, or as a key file found by default, the
# passphrase is asked on the terminal as for "-", never taken from the first
# line of that file (the message's first line here is the passphrase), and
# without a terminal the run fails as it does for "-".
STDIN_IS_AN_INPUT = {
    "sign-message": (["-S", "-s", "own.sec", "-m", "msg", "-x", "out"], "msg"),
    "sign-key": (["-S", "-e", "-s", "own.sec", "-m", "msg", "-x", "out"], "own.sec"),
    # The static-key sender is asked before the message is read.
    "encrypt-static-message": (["-E", "-1", "-p", "peer.pub", "-s", "own.sec", "-m", "msg", "-x", "out"], "msg"),
    "encrypt-sender": (["-E", "-p", "peer.pub", "-s", "own.sec", "-m", "msg", "-x", "out"], "own.sec"),
    "decrypt-container": (["-D", "-p", "peer.pub", "-s", "own.sec", "-x", "c", "-m", "out"], "c"),
    "decrypt-default-key": (["-D", "-p", "peer.pub", "-x", "c", "-m", "out"], "home/.kivo/seckey"),
}


def default_key(tmp_path, home):
    (home / ".kivo").mkdir()
    (home / ".kivo" / "seckey").write_bytes((tmp_path / "own.sec").read_bytes())


def stdin_from(path):
    def redirect():
        fd = os.open(path, os.O_RDONLY)
        os.dup2(fd, 0)
        os.close(fd)
    return redirect


@pytest.mark.parametrize("case", STDIN_IS_AN_INPUT)
def test_stdin_that_is_an_input_leaves_the_passphrase_to_the_terminal(kivo, tmp_path, env, home, own_and_peer,
                                                                        case):
    args, file = STDIN_IS_AN_INPUT[case]
    default_key(tmp_path, home)
    r = run_on_terminal(args, [(PROMPT, "own-pw")], env=env, cwd=tmp_path, before_exec=stdin_from(tmp_path / file))
    assert (r.status, r.stdout, r.stderr) == (0, b"", b"")
    assert r.screen == b"passphrase: \r\n"
    assert made_by_own(kivo, tmp_path, args)


@pytest.mark.parametrize("case", STDIN_IS_AN_INPUT)
def test_stdin_that_is_an_input_without_a_terminal_fails_as_for_dash(tmp_path, env, home, own_and_peer, case):
    args, file = STDIN_IS_AN_INPUT[case]
    default_key(tmp_path, home)
    before = snapshot(tmp_path)
    with open(tmp_path / file, "rb") as stdin:
        r = subprocess.run([KIVO, *args], stdin=stdin, capture_output=True, cwd=tmp_path, env=env,
                           start_new_session=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"passphrase: kivo: please provide a password\n")
    assert snapshot(tmp_path) == before


def test_message_on_stdin_by_name_is_sealed_under_the_typed_passphrase(kivo, tmp_path, env):
    # kivo -E -m letter < letter: asked and confirmed on the terminal.
    (tmp_path / "letter").write_bytes(b"first line\nthe rest\n")
    r = run_on_terminal(["-E", "-m", "letter", "-x", "out"], [(PROMPT, "typed"), (CONFIRM, "typed")], env=env,
                        cwd=tmp_path, before_exec=stdin_from(tmp_path / "letter"))
    assert (r.status, r.stderr, r.screen) == (0, b"", b"passphrase: \r\nconfirm passphrase: \r\n")
    opened = kivo("-D", "-x", "out", "-m", "-", input=b"typed\n")
    assert (opened.status, opened.stdout) == (0, b"first line\nthe rest\n")


# ---- a terminal on standard input only --------------------------------------
# Without a controlling terminal (under setsid, in some service managers) the
# passphrase is read from standard input when that is a terminal: echo goes
# off there too, and the prompts go to standard error.

@pytest.mark.parametrize("operation", ["-G", "-S"])
def test_terminal_without_controlling_terminal_echoes_nothing(kivo, tmp_path, env, operation):
    (tmp_path / "msg").write_bytes(b"the message\n")
    if operation == "-S":
        assert kivo("-G", "-p", "k.pub", "-s", "k.sec", input=b"typed secret\n").status == 0
        args, answers = ["-S", "-s", "k.sec", "-m", "msg"], [(PROMPT, "typed secret")]
        shown = "passphrase: \n"
    else:
        args, answers = ["-G", "-p", "k.pub", "-s", "k.sec"], [(PROMPT, "typed secret"), (CONFIRM, "typed secret")]
        shown = "passphrase: \nconfirm passphrase: \n"
    r = run_on_terminal(args, answers, env=env, cwd=tmp_path, controlling=False)
    assert (r.status, r.screen, r.stdout, r.err) == (0, b"", b"", shown)
    assert r.echo  # restored
    check_pair(*key_files(tmp_path), b"typed secret", rounds=42)
    if operation == "-S":
        assert kivo("-V", "-p", "k.pub", "-m", "msg").out == "Signature Verified\n"


# Every signal that ends the run, on the controlling terminal (where the
# prompt's reader catches some signals itself) and on a terminal that is only
# standard input: echo is back on, no file is left, and the run ends by the
# signal (128+N in the shell).
@pytest.mark.parametrize("controlling", [True, False], ids=["controlling", "standard-input"])
@pytest.mark.parametrize("signo", ENDING_SIGNALS, ids=signal_name)
def test_signal_at_the_prompt_restores_echo(tmp_path, env, signo, controlling):
    echo_at_prompt = []

    def interrupt(proc, terminal):
        # A moment for the prompt's reader to wait on the terminal.
        time.sleep(0.1)
        echo_at_prompt.append(bool(termios.tcgetattr(terminal)[3] & termios.ECHO))
        proc.send_signal(signo)

    r = run_on_terminal(["-G", "-p", "k.pub", "-s", "k.sec"], [(PROMPT, interrupt)], env=env, cwd=tmp_path,
                        controlling=controlling)
    assert r.status == -signo
    if controlling:
        # The reader ends the line itself after the signals it catches.
        assert (r.screen in (PROMPT.encode(), PROMPT.encode() + b"\r\n"), r.err) == (True, "")
    else:
        assert (r.screen, r.err) == (b"", PROMPT)
    assert (echo_at_prompt, r.echo) == ([False], True)
    assert snapshot(tmp_path) == {"home": None}


# ---- core dumps -------------------------------------------------------------

def out_of_dumps(pid):
    """The number of mappings of `pid` left out of core dumps ("dd"), or None
    when they cannot be read. (Whether they are locked too is for the unit
    tests: a sanitized build cannot lock memory.)"""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            return sum(1 for line in f if line.startswith("VmFlags:") and "dd" in line.split())
    except PermissionError:
        return None


# At the prompt, the secrets of the run already exist, each in memory of its
# own that no dump holds: the passphrase buffer and the key it will
# make, and the secret key record that it will open.
@pytest.mark.parametrize(
    "args, secrets",
    [
        (["-G", "-p", "k.pub", "-s", "k.sec"], 3),
        (["-E", "-m", "msg", "-x", "out"], 2),
        (["-E", "-1", "-p", "peer.pub", "-s", "own.sec", "-m", "msg", "-x", "out"], 3),
        (["-E", "-p", "peer.pub", "-s", "own.sec", "-m", "msg", "-x", "out"], 3),
        (["-S", "-s", "own.sec", "-m", "msg", "-x", "out"], 3),
        (["-D", "-p", "peer.pub", "-s", "own.sec", "-x", "c", "-m", "out"], 3),
    ],
    ids=["G", "E-passphrase", "E-static", "E-ephemeral", "S", "D"],
)
def test_no_core_dump_while_at_the_prompt(tmp_path, env, own_and_peer, args, secrets):
    _, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if hard == 0:
        pytest.skip("core dumps are not allowed here at all")
    seen = []

    def look(proc, terminal):
        with open(f"/proc/{proc.pid}/limits") as f:
            seen.append(next(line.split()[4:6] for line in f if line.startswith("Max core file size")))
        seen.append(out_of_dumps(proc.pid))
        return "own-pw"

    r = run_on_terminal(args, [(PROMPT, look), (CONFIRM, "own-pw")], env=env, cwd=tmp_path,
                        before_exec=lambda: resource.setrlimit(resource.RLIMIT_CORE, (hard, hard)))
    assert (r.status, r.stderr) == (0, b"")
    limit, kept_out = seen
    assert limit == ["0", "0"]  # soft and hard limit
    if kept_out is not None:  # a process that cannot be dumped shows its mappings only to a privileged reader
        assert kept_out >= secrets


def places_holding(pid, needles):
    """For each needle, the VmFlags of every mapping of `pid` that holds it,
    or None when the memory of `pid` cannot be read."""
    try:
        with open(f"/proc/{pid}/smaps") as f:
            smaps = f.read().splitlines()
        mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
    except PermissionError:
        return None
    mappings, current = [], None
    for line in smaps:
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
            begin, end = (int(x, 16) for x in fields[0].split("-"))
            current = [begin, end, fields[1]]
            mappings.append(current)
        elif fields[0] == "VmFlags:":
            current.append(fields[1:])
    found = {needle: [] for needle in needles}
    with mem:
        for begin, end, perms, flags in mappings:
            if "r" not in perms or end - begin > 1 << 30:  # sanitizers reserve vast unread shadows
                continue
            try:
                mem.seek(begin)
                content = mem.read(end - begin)
            except OSError:
                continue
            for needle in needles:
                found[needle] += [flags] * content.count(needle)
    return found


def assert_only_out_of_dumps(found, needles):
    if found is None:  # a process that cannot be dumped lets only a privileged reader see its memory
        return
    for needle in needles:
        assert found[needle], "the plaintext is not in memory at all: the test looks in the wrong place"
        assert all("dd" in flags for flags in found[needle])


# The plaintext at the prompt (the message to encrypt, read before it) and
# while a decrypted message is being written is only in memory that no dump
# holds: its first, middle and last bytes, in a buffer from the heap or, when
# large, a mapping of its own.
@pytest.mark.parametrize("size", [200, 300_000])
@pytest.mark.parametrize("scheme", [[], ["-p", "peer.pub", "-s", "own.sec"]], ids=["passphrase", "ephemeral"])
def test_message_to_encrypt_is_left_out_of_dumps(tmp_path, env, own_and_peer, size, scheme):
    message = os.urandom(size)
    (tmp_path / "big").write_bytes(message)
    needles = [message[:64], message[size // 2:size // 2 + 64], message[-64:]]
    found = []

    def look(proc, terminal):
        found.append(places_holding(proc.pid, needles))
        return "own-pw"

    r = run_on_terminal(["-E", *scheme, "-m", "big", "-x", "out"], [(PROMPT, look), (CONFIRM, "own-pw")], env=env,
                        cwd=tmp_path)
    assert (r.status, r.stderr) == (0, b"")
    assert_only_out_of_dumps(found[0], needles)


@pytest.mark.parametrize("form", [[], ["-b"]], ids=["armored", "binary"])
def test_decrypted_message_is_left_out_of_dumps(kivo, tmp_path, env, own_and_peer, form):
    message = os.urandom(300_000)  # more than a pipe holds: writing it waits for the reader
    (tmp_path / "big").write_bytes(message)
    assert kivo("-E", *form, "-p", "own.pub", "-s", "peer.sec", "-m", "big", "-x", "big.enc").status == 0
    os.mkfifo(tmp_path / "fifo")
    needles = [message[:64], message[150_000:150_064], message[-64:]]
    started, seen = [], {}

    def read_the_output():
        while not started:
            time.sleep(0.01)
        with open(tmp_path / "fifo", "rb") as fifo:  # returns once kivo has opened it
            time.sleep(0.3)  # kivo is now held up in its write
            seen["found"] = places_holding(started[0].pid, needles)
            seen["output"] = fifo.read()

    reader = threading.Thread(target=read_the_output)
    reader.start()
    r = run_on_terminal(["-D", "-p", "peer.pub", "-s", "own.sec", "-x", "big.enc", "-m", "fifo"],
                        [(PROMPT, lambda proc, terminal: started.append(proc) or "own-pw")], env=env, cwd=tmp_path)
    reader.join(timeout=60)
    assert (r.status, r.stderr, seen["output"] == message) == (0, b"", True)
    assert_only_out_of_dumps(seen["found"], needles)


@pytest.mark.parametrize(
    "args, change, report",
    [
        (["-i", "a b"], {}, 'kivo: invalid ident "a b": it must be 1 to 63 bytes without white space\n'),
        ([], {"USER": ""}, 'kivo: invalid ident "": it must be 1 to 63 bytes without white space\n'),
        ([], {"HOME": None}, "kivo: can't find HOME\n"),
        ([], {"plain file": True}, "Can't use default files without ~/.kivo\n" + USAGE),
    ],
)
def test_refusals_come_before_the_prompt(tmp_path, env, home, args, change, report):
    if change.pop("plain file", False):
        (home / ".kivo").write_bytes(b"")
    for name, value in change.items():
        if value is None:
            env.pop(name)
        else:
            env[name] = value
    before = snapshot(tmp_path)
    r = run_on_terminal(["-G", *args], env=env, cwd=tmp_path)
    assert (r.status, r.err, r.screen) == (1, report, b"")
    assert snapshot(tmp_path) == before
