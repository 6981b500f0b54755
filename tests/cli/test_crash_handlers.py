# The fatal-signal handlers are in place in the running program: while it waits for a key (a
# start in a terminal of its own) it catches SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP,
# and a fatal signal still ends it with that signal.
import os
import pty
import select
import signal
import time

import pytest

PROMPT = b"Push Any Key ... "
DEADLINE = 20  # seconds for any step; nothing here may hang
FATAL = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT,
         signal.SIGTRAP]


def start_waiting(path, env):
    """Start the program as the leader of a terminal session of its own and read until it asks
    for a key. Returns (pid, master fd)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(path, [path], {**os.environ, **env})
        finally:
            os._exit(127)
    data, end = b"", time.monotonic() + DEADLINE
    while PROMPT not in data and time.monotonic() < end:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    if PROMPT not in data:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail(f"no key prompt: {data!r}")
    return pid, fd


def wait_signal(pid):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the program did not end")


def caught_signals(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigCgt:"):
                mask = int(line.split()[1], 16)
                return {s for s in range(1, 65) if mask & (1 << (s - 1))}
    return set()


@pytest.mark.parametrize("sig", [signal.SIGSEGV, signal.SIGABRT, signal.SIGFPE],
                         ids=lambda s: s.name)
def test_handlers_installed_and_signal_ends_the_program(zyvrel, tmp_path, sig):
    pid, fd = start_waiting(zyvrel.path, {"TMPDIR": str(tmp_path)})
    try:
        assert set(FATAL) <= caught_signals(pid)
        os.kill(pid, sig)
        status = wait_signal(pid)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, status
    finally:
        os.close(fd)
