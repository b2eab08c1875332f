"""Runs kivo with a fresh pseudo-terminal as its controlling terminal, the way
a user at a terminal would, also on machines that have no terminal of their
own. Standard output and standard error stay pipes, so what appears on the
terminal (the screen) is only what kivo wrote to the terminal itself."""
import fcntl
import os
import select
import subprocess
import termios
import threading
import time

from conftest import KIVO


class TerminalRun:
    def __init__(self, status, screen, stdout, stderr, echo):
        self.status = status
        self.screen = screen
        self.stdout = stdout
        self.stderr = stderr
        self.echo = echo  # whether the terminal echoes, once kivo has ended

    @property
    def err(self):
        return self.stderr.decode("utf-8", "replace")

    @property
    def tty(self):
        return self.screen.decode("utf-8", "replace")


def _read_ready(master, wait):
    ready, _, _ = select.select([master], [], [], wait)
    if not ready:
        return b""
    try:
        return os.read(master, 4096)
    except OSError:
        return b""


def _feed(pipe, data):
    try:
        pipe.write(data)
        pipe.close()
    except BrokenPipeError:
        pass


def run_on_terminal(args, answers=(), *, env, cwd, stdin=None, timeout=60, controlling=True, before_exec=None):
    """Runs kivo in a new session with a new pty.

    The pty is the session's controlling terminal, or, with `controlling`
    false, only kivo's standard input, in a session without a controlling
    terminal (as under setsid or some service managers); prompts are then
    looked for on standard error. `answers` is a list of (prompt, answer):
    once `prompt` shows (after the previous answer), a str answer is typed
    and Enter pressed, a callable one is called with the process and the
    terminal (a descriptor of the pty) and what it returns, if anything, is
    typed. Standard input is the terminal as well,
    unless `stdin` gives bytes to send through a pipe instead. `before_exec`
    runs in the child just before kivo starts."""
    master, slave = os.openpty()

    def setup():
        if controlling:
            # After setsid: the pty becomes the terminal of the new session.
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        if before_exec:
            before_exec()

    try:
        proc = subprocess.Popen(
            [KIVO, *map(str, args)],
            stdin=slave if stdin is None else subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            cwd=cwd,
            env=env,
            start_new_session=True,
            preexec_fn=setup,
        )
        # Standard input is fed from a thread of its own, so that a large
        # input never holds up the prompts.
        feeder = threading.Thread(target=_feed, args=(proc.stdin, stdin)) if stdin is not None else None
        if feeder:
            feeder.start()
        screen = b""
        pipes = {proc.stdout.fileno(): b"", proc.stderr.fileno(): b""}
        err_fd = proc.stderr.fileno()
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
            for fd in pipes:
                pipes[fd] += _read_ready(fd, 0)
            shown = screen if controlling else pipes[err_fd]
            if pending and pending[0][0].encode() in shown[seen:]:
                prompt, answer = pending.pop(0)
                seen = shown.index(prompt.encode(), seen) + len(prompt)
                if callable(answer):
                    answer = answer(proc, slave)
                if answer is not None:
                    os.write(master, answer.encode() + b"\r")
        while chunk := _read_ready(master, 0.05):
            screen += chunk
        # kivo has exited: its pipes hold all they will ever hold.
        stdout = pipes[proc.stdout.fileno()] + proc.stdout.read()
        stderr = pipes[err_fd] + proc.stderr.read()
        proc.stdout.close()
        proc.stderr.close()
        echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
        if feeder:
            feeder.join()
        return TerminalRun(proc.returncode, screen, stdout, stderr, echo)
    finally:
        os.close(slave)
        os.close(master)
