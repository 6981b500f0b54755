# Starting without arguments in a terminal: as the leader of a terminal session of its own (as a
# desktop launcher starts it) the program shows its version and usage and waits for a key; started
# from a shell in a terminal it behaves as from a pipe.
import os
import pty
import select
import termios
import time

import pytest

from conftest import USAGE, VERSION_LINE

PROMPT = b"\n  Push Any Key ... "
DEADLINE = 20  # seconds for any step; nothing here may hang


def spawn(argv, stdin_null=False):
    """Fork a child that leads a new session with a pseudo-terminal as its controlling terminal
    and standard streams (standard input on /dev/null with stdin_null), and exec argv in it.
    Returns (pid, master fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            if stdin_null:
                null = os.open(os.devnull, os.O_RDONLY)
                os.dup2(null, 0)
                os.close(null)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    return pid, fd


def read_until(fd, pid, predicate, timeout=DEADLINE):
    """Read from the master until predicate(data) holds, the child's side closes, or timeout."""
    data = b""
    end = time.monotonic() + timeout
    while not predicate(data) and time.monotonic() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # EIO: the terminal's other side is closed
            break
        if not chunk:
            break
        data += chunk
    return data


def wait_exit(pid, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    pytest.fail("the program did not end")


def lflag(fd):
    return termios.tcgetattr(fd)[3]


@pytest.mark.parametrize("stdin_null", [False, True], ids=["stdin-terminal", "stdin-null"])
def test_session_leader_waits_for_a_key(zyvrel, stdin_null):
    # The key is read from the controlling terminal, also when standard input is elsewhere.
    pid, fd = spawn([zyvrel.path], stdin_null=stdin_null)
    try:
        before = lflag(fd)
        text = read_until(fd, pid, lambda d: d.endswith(PROMPT.replace(b"\n", b"\r\n")))
        text = text.replace(b"\r\n", b"\n")
        assert text.startswith(VERSION_LINE), text
        assert text.endswith(b"\n\n" + USAGE + PROMPT), text
        # Waiting for the key: still running, the terminal in raw single-key mode.
        end = time.monotonic() + DEADLINE
        while lflag(fd) & (termios.ICANON | termios.ECHO) and time.monotonic() < end:
            time.sleep(0.05)
        assert not lflag(fd) & (termios.ICANON | termios.ECHO)
        time.sleep(0.2)
        assert os.waitpid(pid, os.WNOHANG) == (0, 0), "ended without waiting for a key"
        os.write(fd, b"x")
        rest = read_until(fd, pid, lambda d: False, timeout=2)
        assert wait_exit(pid) == 0
        assert b"x" not in rest  # the key is not echoed
        assert lflag(fd) & (termios.ICANON | termios.ECHO) == before & (termios.ICANON
                                                                           | termios.ECHO)
    finally:
        try:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(fd)


def test_terminal_shared_with_a_shell_does_not_wait(zyvrel):
    # sh leads the session; the program is its child and must not ask for a key.
    pid, fd = spawn(["/bin/sh", "-c", '"$0"; exit $?', zyvrel.path])
    try:
        text = read_until(fd, pid, lambda d: False, timeout=5)
        assert wait_exit(pid) == 255
        text = text.replace(b"\r\n", b"\n")
        assert text.startswith(VERSION_LINE) and text.endswith(b"\n\n" + USAGE), text
        assert b"Push Any Key" not in text
    finally:
        os.close(fd)
