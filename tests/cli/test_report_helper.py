# The crash report helper, started as the crashed program starts it (its own name and token, and
# the number of the pipe that holds the hand-over), on a pseudo-terminal that is its controlling
# terminal, with a private session bus on which a stand-in file manager records what it is asked
# to show. The question comes only from a signed executable; the folder request always. Started
# by hand, without the hand-over, it is no helper at all.
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
from pathlib import Path

import pytest

HELPER_ARGV = [b"zyvrel-report-helper", b"--zyvrel-report-helper:1"]
# The crashed thread's id and the crash's trace origin (ms of CLOCK_BOOTTIME) as a crashed
# program hands them over.
HANDOVER_TID = 0x2a8
PROMPT = b"[y/N] "
QUESTION_START = b"An exception occured."
# The upload's trace line before it sends (the service's host, then this path).
UPLOAD_TRACE = b"path=/exp_upd.md"
DEADLINE = 20  # seconds for any step; nothing here may hang
HERE = Path(__file__).resolve().parent

# A crash folder whose path needs escaping in a URI: a space and a byte that is not UTF-8.
TMP_NAME = b"crash files \xff"


def dbus_python():
    """A python3 that has the D-Bus and GLib bindings (python3-dbus, python3-gi)."""
    for py in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if py and os.path.exists(py) and subprocess.run(
                [py, "-c", "import dbus.mainloop.glib, dbus.service; from gi.repository import GLib"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=DEADLINE).returncode == 0:
            return py
    pytest.fail("no python3 with python3-dbus and python3-gi (install them)", pytrace=False)


def read_line(proc, what):
    """The first line the process prints, within the deadline."""
    if not select.select([proc.stdout], [], [], DEADLINE)[0]:
        pytest.fail(f"{what} did not start")
    line = proc.stdout.readline().strip()
    if not line:
        pytest.fail(f"{what} ended: {proc.stderr.read() if proc.stderr else ''}")
    return line


def stop(proc):
    proc.kill()
    proc.wait(timeout=DEADLINE)


@pytest.fixture
def session_bus():
    """A private session bus; yields its address."""
    daemon = shutil.which("dbus-daemon")
    if not daemon:
        pytest.fail("no dbus-daemon (install dbus)", pytrace=False)
    folder = tempfile.mkdtemp(prefix="zyvrel-bus-", dir="/tmp")  # short: socket paths are bounded
    config = os.path.join(folder, "session.conf")
    with open(config, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={folder}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""")
    proc = subprocess.Popen([daemon, "--config-file", config, "--nofork", "--print-address=1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    try:
        yield read_line(proc, "dbus-daemon")
    finally:
        stop(proc)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def file_manager(session_bus, tmp_path):
    """The stand-in file manager on the private bus; yields (bus address, record file)."""
    record = tmp_path / "show-items.jsonl"
    proc = subprocess.Popen([dbus_python(), str(HERE / "fake_file_manager.py"), session_bus,
                             str(record)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc, "the stand-in file manager") == "ready"
        yield session_bus, record
    finally:
        stop(proc)


def shown_items(record):
    """The ShowItems calls recorded so far: [(uris, startup id)]."""
    if not record.exists():
        return []
    return [(c["uris"], c["startup_id"]) for c in map(json.loads, record.read_text().splitlines())]


def copy_binary(zyvrel, folder):
    exe = folder / "zyvrel"
    shutil.copy(zyvrel.path, exe)
    os.chmod(exe, 0o755)
    return exe


def sign(exe):
    """Signs exe with the build's test key (the key whose public half the build embeds)."""
    key = os.environ.get("ZYVREL_TEST_SIGNING_KEY")
    if not key:
        pytest.skip("the build embeds no test signing key (ZYVREL_TEST_SIGNING=OFF or its own key)")
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", str(exe),
                    "-out", f"{exe}.sig"], check=True, timeout=DEADLINE,
                   stdout=subprocess.DEVNULL)
    return exe


@pytest.fixture
def crash_tmp(tmp_path):
    """(TMPDIR for the helper, the crash folder below it, as bytes)."""
    tmp = os.fsencode(tmp_path) + b"/" + TMP_NAME
    os.mkdir(tmp)
    return tmp, tmp + b"/zyvrel-" + str(os.geteuid()).encode()


def helper_env(tmp_path, tmpdir, bus=None, **extra):
    """A small, fixed environment: no desktop, a search path holding nothing (no dialog tool, no
    xdg-open) unless a test puts something there."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    env = {b"TMPDIR": tmpdir, b"PATH": os.fsencode(bin_dir), b"HOME": os.fsencode(tmp_path),
           b"LANG": b"C.UTF-8"}
    if bus:
        env[b"DBUS_SESSION_BUS_ADDRESS"] = bus.encode()
    for k, v in extra.items():
        env[k.encode()] = os.fsencode(v)
    return env


def boot_ms():
    return int(time.clock_gettime(time.CLOCK_BOOTTIME) * 1000) & 0xFFFFFFFF


def handover(origin, console=1, tid=HANDOVER_TID):
    return b"zyvrel-report 1 tid=%x origin=%d console=%d\n" % (tid, origin, console)


def run_on_pty(exe, argv, env, steps, deadline=DEADLINE, handed=None):
    """Runs exe with argv on a pseudo-terminal of its own (it leads the terminal's session). Each
    step is (text, act): once text has appeared in the output, act(pid, fd) runs, once. handed:
    bytes put in a pipe whose number is added to argv, as a crashed program hands over to its
    helper. Returns (everything written to the terminal, wait status)."""
    pipe_r = None
    if handed is not None:
        pipe_r, pipe_w = os.pipe()
        os.write(pipe_w, handed)
        os.close(pipe_w)
        os.set_inheritable(pipe_r, True)
        argv = argv + [str(pipe_r).encode()]
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve(os.fsencode(exe), argv, env)
        finally:
            os._exit(127)
    if pipe_r is not None:
        os.close(pipe_r)
    out, done_steps, end = b"", set(), time.monotonic() + deadline
    try:
        while time.monotonic() < end:
            for i, (text, act) in enumerate(steps):
                if i not in done_steps and text in out:
                    act(pid, fd)
                    done_steps.add(i)
            if not select.select([fd], [], [], 0.2)[0]:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # EIO: the program and everything it started closed the terminal
                break
            if not chunk:
                break
            out += chunk
        done, status = 0, 0
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.05)
        if not done:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the program did not end: {out!r}")
        return out, status
    finally:
        os.close(fd)


def answer_with(answer):
    """A step's act that types answer on the terminal."""
    return lambda pid, fd: os.write(fd, answer)


def run_helper(exe, env, answer=None, handed=None):
    """Runs the helper as the crashed program starts it (the hand-over of a crash in a terminal of
    its own, unless handed says otherwise); types answer once it asks."""
    steps = [(PROMPT, answer_with(answer))] if answer is not None else []
    return run_on_pty(exe, HELPER_ARGV, env, steps,
                      handed=handover(boot_ms()) if handed is None else handed)


def crash_uris(folder):
    return ["file://" + urllib.parse.quote(folder + b"/" + name, safe="/")
            for name in (b"zyvrel_exception.log", b"zyvrel_exception.dmp")]


def test_unsigned_asks_nothing_and_still_shows_the_files(zyvrel, tmp_path, file_manager,
                                                         crash_tmp):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    exe = copy_binary(zyvrel, tmp_path)
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus))
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert PROMPT not in out and QUESTION_START not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


@pytest.mark.parametrize("answer", [b"n\n", b"\n", b"nope\n"], ids=["n", "empty", "other"])
def test_signed_asks_once_and_no_skips_the_upload(zyvrel, tmp_path, file_manager, crash_tmp,
                                                  answer):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), answer)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out.count(QUESTION_START) == 1 and out.count(PROMPT) == 1, out
    # The terminal shows the question with LF line ends (the terminal adds its CR) and the
    # foreign byte of the folder's name as U+FFFD.
    shown = folder.replace(b"\xff", "\ufffd".encode())
    assert (b"The exception info saved to \r\n " + shown + b"/zyvrel_exception.log\r\n " + shown +
            b"/zyvrel_exception.dmp.\r\n") in out, out
    assert b"\r\r" not in out
    assert UPLOAD_TRACE not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


@pytest.mark.parametrize("answer", [b"y\n", b"YES\n", b" Yes \n"], ids=["y", "YES", "spaced"])
def test_signed_yes_without_a_dump_sends_nothing_then_shows_the_files(zyvrel, tmp_path,
                                                                      file_manager, crash_tmp,
                                                                      answer):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    exe = sign(copy_binary(zyvrel, tmp_path))
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), answer)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out.count(PROMPT) == 1, out
    # No crash came before: there is no dump to send (test_upload.py sends real ones).
    assert UPLOAD_TRACE not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_tampered_signature_asks_nothing(zyvrel, tmp_path, file_manager, crash_tmp):
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    exe = sign(copy_binary(zyvrel, tmp_path))
    with open(exe, "ab") as f:
        f.write(b"\0")
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n")
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert PROMPT not in out and UPLOAD_TRACE not in out, out
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_without_a_file_manager_the_folder_is_opened(zyvrel, tmp_path, session_bus, crash_tmp):
    tmpdir, folder = crash_tmp
    exe = copy_binary(zyvrel, tmp_path)
    env = helper_env(tmp_path, tmpdir, session_bus, DISPLAY=":97")
    opened = tmp_path / "opened.txt"
    opener = tmp_path / "bin" / "xdg-open"
    opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > {shlex.quote(str(opened))}\n")
    opener.chmod(0o755)
    out, status = run_helper(exe, env)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out == b"", out
    assert opened.read_bytes() == b"1\n" + folder + b"/\n"


def test_without_a_session_nothing_happens(zyvrel, tmp_path, crash_tmp):
    tmpdir, _ = crash_tmp
    exe = copy_binary(zyvrel, tmp_path)
    opener = tmp_path / "bin" / "xdg-open"
    (tmp_path / "bin").mkdir()
    opened = tmp_path / "opened.txt"
    opener.write_text(f"#!/bin/sh\ntouch {shlex.quote(str(opened))}\n")
    opener.chmod(0o755)
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir))
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out == b"", out
    assert not opened.exists()


@pytest.mark.parametrize("handed", [None, b"", b"zyvrel-report 1 tid=1 origin=1 console=1",
                                    b"zyvrel-report 9 tid=1 origin=1 console=1\n"],
                         ids=["by_hand", "empty", "unended", "other_version"])
def test_without_a_hand_over_it_is_no_helper(zyvrel, tmp_path, file_manager, crash_tmp, handed):
    # A signed copy, so a helper would ask: started by hand it is an ordinary command line, a
    # usage error, that asks nothing and shows nothing.
    bus, record = file_manager
    tmpdir, _ = crash_tmp
    exe = sign(copy_binary(zyvrel, tmp_path))
    env = helper_env(tmp_path, tmpdir, bus)
    if handed is None:
        out, status = run_on_pty(exe, HELPER_ARGV, env, [])
    else:
        out, status = run_on_pty(exe, HELPER_ARGV, env, [], handed=handed)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 255, (status, out)
    assert PROMPT not in out and QUESTION_START not in out, out
    assert shown_items(record) == []


def trace_lines(out):
    return re.findall(rb"(\d{4})\.(\d\d): \[ *([0-9a-f]+)\]: (host=|status=|upload )", out)


@pytest.mark.parametrize("console", [1, 0], ids=["own_terminal", "from_a_shell"])
def test_trace_continues_the_crashed_run_and_reaches_only_its_own_terminal(
        zyvrel, tmp_path, file_manager, crash_tmp, console):
    # Yes to a dump with no report service listening: the upload's trace lines come, and fail.
    bus, record = file_manager
    tmpdir, folder = crash_tmp
    os.makedirs(folder, mode=0o700)
    with open(folder + b"/zyvrel_exception.dmp", "wb") as f:
        f.write(b"\x78\x9c" + bytes(100))
    exe = sign(copy_binary(zyvrel, tmp_path))
    origin = (boot_ms() - 3_000_000) & 0xFFFFFFFF  # the crashed run began 50 minutes ago
    out, status = run_helper(exe, helper_env(tmp_path, tmpdir, bus), b"y\n",
                             handed=handover(origin, console))
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert out.count(PROMPT) == 1, out
    lines = trace_lines(out)
    if console:
        assert lines, out
        for seconds, _, tid, _ in lines:
            assert int(tid, 16) == HANDOVER_TID and 3000 <= int(seconds) < 3000 + DEADLINE, lines
    else:
        assert lines == [], out
    assert shown_items(record) == [(crash_uris(folder), "")]
