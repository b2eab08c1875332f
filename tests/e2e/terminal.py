"""Runs kivo with a fresh pseudo-terminal as its controlling terminal, the way
a user at a terminal would, also on machines that have no terminal of their
own. Standard output and standard error stay pipes, so what appears on the
terminal (the screen) is only what kivo wrote to the terminal itself."""
import fcntl
import os
import select
import subprocess
import termios
import time

from conftest import KIVO


class TerminalRun:
    def __init__(self, status, screen, stdout, stderr):
        self.status = status
        self.screen = screen
        self.stdout = stdout
        self.stderr = stderr

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")


def _read_ready(master, wait):
    ready, _, _ = select.select([master], [], [], wait)
    if not ready:
        return b""
    try:
        return os.read(master, 4096)
    except OSError:
        return b""


def run_on_terminal(args, answers=(), *, env, cwd, stdin=None, timeout=60):
    """Runs kivo in a new session whose controlling terminal is a new pty.

    `answers` is a list of (prompt, line): once the screen shows `prompt`
    (after the previous answer), `line` is typed and Enter pressed. Standard
    input is the terminal as well, unless `stdin` gives bytes to send through
    a pipe instead."""
    master, slave = os.openpty()
    try:
        proc = subprocess.Popen(
            [KIVO, *map(str, args)],
            stdin=slave if stdin is None else subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=cwd,
            env=env,
            start_new_session=True,
            # After setsid, before exec: the pty becomes the terminal of the new session.
            preexec_fn=lambda: fcntl.ioctl(slave, termios.TIOCSCTTY, 0),
        )
        if stdin is not None:
            proc.stdin.write(stdin)
            proc.stdin.close()
        screen = b""
        pending = list(answers)
        seen = 0
        deadline = time.monotonic() + timeout
        # The slave stays open here until the end, so the screen can still be
        # read after kivo has exited.
        while proc.poll() is None:
            if time.monotonic() > deadline:
                proc.kill()
                proc.wait()
                raise AssertionError(f"kivo still running after {timeout}s; screen: {screen!r}")
            screen += _read_ready(master, 0.05)
            if pending and pending[0][0].encode() in screen[seen:]:
                prompt, line = pending.pop(0)
                seen = screen.index(prompt.encode(), seen) + len(prompt)
                os.write(master, line.encode() + b"\r")
        while chunk := _read_ready(master, 0.05):
            screen += chunk
        # kivo has exited: its pipes hold all they will ever hold.
        stdout, stderr = proc.stdout.read(), proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        return TerminalRun(proc.returncode, screen, stdout, stderr)
    finally:
        os.close(slave)
        os.close(master)
