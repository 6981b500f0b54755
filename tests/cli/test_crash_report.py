# The whole crash report of the real program: it waits at "Push Any Key ... " in a terminal of its
# own, a fault signal arrives, and the report appears: the log entry, the compressed dump that
# LLDB reads, the question (signed copies only) on the same terminal, the folder request.
import os
import re
import shutil
import signal
import subprocess
import time
import zlib

import pytest

# The helper tests' fixtures (file_manager, session_bus) are imported to be used here too.
from test_report_helper import (PROMPT, QUESTION_START, UPLOAD_TRACE, answer_with, copy_binary,
                                crash_uris, file_manager, helper_env, run_on_pty, session_bus,
                                shown_items, sign, trace_lines)

DEADLINE = 30
HEADINGS = [b"------ Zyvrel ver5.2.6 -----\r\n", b" Date        : ", b" Start       : ",
            b" OS Infos    : ", b" Mod Addr    : ", b" Mod Date    : ", b" Mod Size    : ",
            b" Build Date  : ", b" Hash        : ", b" Code/Addr   : ", b" AX/BX/CX/DX : ",
            b" SI/DI/BP/SP : ", b"----- pre stack info ---\r\n", b"------- stack info -----\r\n",
            b"---- reg point info ----", b"---- dump info ----\r\n", b" size=",
            b"\r\n---- back trace info ----\r\n", b"------------------------\r\n\r\n"]

def crash_while_waiting(exe, env, sig, answer=None):
    """Starts exe with no arguments as the leader of a terminal session, sends sig once it waits
    for a key, answers the question if one comes. Returns (terminal output, wait status)."""
    steps = [(b"Push Any Key ... ", lambda pid, fd: os.kill(pid, sig))]
    if answer is not None:
        steps.append((PROMPT, answer_with(answer)))
    return run_on_pty(exe, [b"zyvrel"], env, steps, DEADLINE)


def entries(log):
    return [e + b"------------------------\r\n\r\n"
            for e in log.split(b"------------------------\r\n\r\n")[:-1]]


def check_entry(entry, code):
    at = 0
    for heading in HEADINGS:
        found = entry.find(heading, at)
        assert found >= 0, (heading, entry[:400])
        at = found + len(heading)
    assert b"\n" not in entry.replace(b"\r\n", b""), "every line ends in CR LF"
    assert re.search(rb" Code/Addr   : " + code + rb" / [0-9A-F]{16}\r\n", entry), entry[:800]
    size = int(re.search(rb" size=(\d+) flags=1a25\r\n", entry).group(1))
    trace = entry.split(b"---- back trace info ----\r\n")[1]
    assert re.search(rb" 0: [0-9A-F]{16} : +[0-9a-f]+ : \S+\r\n", trace), trace
    assert b" : zyvrel\r\n" in trace, trace
    return size


def test_fault_while_waiting_writes_log_and_dump(zyvrel, tmp_path):
    exe = copy_binary(zyvrel, tmp_path)  # unsigned: no question
    env = helper_env(tmp_path, os.fsencode(tmp_path))
    folder = tmp_path / f"zyvrel-{os.geteuid()}"
    for run, (sig, code) in enumerate([(signal.SIGSEGV, b"C0000005"), (signal.SIGILL, b"C000001D")]):
        out, status = crash_while_waiting(exe, env, sig)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == sig, (status, out)
        assert PROMPT not in out
        log = (folder / "zyvrel_exception.log").read_bytes()
        assert len(entries(log)) == run + 1, "each crash appends one entry"
        size = check_entry(entries(log)[-1], code)
        packed = (folder / "zyvrel_exception.dmp").read_bytes()
        assert packed[0] == 0x78
        dump = zlib.decompress(packed)
        assert len(dump) == size and dump[:4] == b"MDMP"
    (tmp_path / "crash.dmp").write_bytes(dump)

    obj2yaml = shutil.which("obj2yaml-14")
    lldb = shutil.which("lldb-14")
    if not (obj2yaml and lldb):
        pytest.fail("lldb-14 and obj2yaml-14 are needed (install lldb-14 llvm-14)", pytrace=False)
    assert subprocess.run([obj2yaml, str(tmp_path / "crash.dmp")], stdout=subprocess.DEVNULL,
                          timeout=DEADLINE).returncode == 0
    pyenv = dict(os.environ, PYTHONPATH="/usr/lib/llvm-14/lib/python3.11/dist-packages")
    shown = subprocess.run([lldb, "--batch", "-o", f"target create --core {tmp_path}/crash.dmp",
                            "-o", "bt", "-o", "register read", "-o", "image list"],
                           capture_output=True, text=True, timeout=120, env=pyenv).stdout
    assert "stop reason = signal SIGILL" in shown, shown
    assert re.search(r"frame #\d+: 0x[0-9a-f]+ zyvrel`.*WaitForKey", shown), shown
    assert re.search(r"frame #\d+: 0x[0-9a-f]+ zyvrel`main", shown), shown
    assert re.search(r"rip = 0x[0-9a-f]+", shown) and re.search(r"rsp = 0x[0-9a-f]+", shown)
    assert str(exe) in shown


def test_signed_copy_asks_once_and_no_shows_the_folder(zyvrel, tmp_path, file_manager):
    bus, record = file_manager
    exe = sign(copy_binary(zyvrel, tmp_path))
    env = helper_env(tmp_path, os.fsencode(tmp_path), bus)
    out, status = crash_while_waiting(exe, env, signal.SIGBUS, b"n\n")
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGBUS, (status, out)
    assert out.count(QUESTION_START) == 1 and out.count(PROMPT) == 1, out
    assert UPLOAD_TRACE not in out
    folder = os.fsencode(tmp_path) + b"/zyvrel-" + str(os.geteuid()).encode()
    assert shown_items(record) == [(crash_uris(folder), "")]


def test_helper_trace_reads_as_the_crashed_run(zyvrel, tmp_path, file_manager):
    # A crash in a terminal of its own, a while after the start; Yes sends the fresh dump to a
    # service that is not there. The helper's trace lines show on that terminal with the crashed
    # run's thread (its main thread: the process id) and time since its start.
    bus, record = file_manager
    exe = sign(copy_binary(zyvrel, tmp_path))
    env = helper_env(tmp_path, os.fsencode(tmp_path), bus)

    def crash_later(pid, fd):
        time.sleep(1.5)
        os.kill(pid, signal.SIGSEGV)

    started = {}
    out, status = run_on_pty(exe, [b"zyvrel"], env,
                             [(b"Push Any Key ... ", lambda pid, fd: (started.update(pid=pid),
                                                                      crash_later(pid, fd))),
                              (PROMPT, answer_with(b"y\n"))], DEADLINE)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGSEGV, (status, out)
    lines = trace_lines(out)
    assert lines, out
    for seconds, hundredths, tid, _ in lines:
        assert int(tid, 16) == started["pid"], (lines, started)
        assert int(seconds) + int(hundredths) / 100 >= 1.5, lines


def test_crash_started_from_a_shell_keeps_the_trace_off_the_terminal(tmp_path, file_manager):
    # The faulter below a shell on the terminal (no terminal of its own): the question is asked
    # there, Yes sends the dump, and the helper's trace goes to the system log only.
    bus, record = file_manager
    faulter = os.environ.get("ZYVREL_FAULTER")
    if not faulter:
        pytest.fail("ZYVREL_FAULTER is not set (ctest sets it)", pytrace=False)
    exe = sign(copy_binary(type("Exe", (), {"path": faulter}), tmp_path))
    env = helper_env(tmp_path, os.fsencode(tmp_path), bus)
    out, status = run_on_pty("/bin/sh", [b"sh", b"-c", os.fsencode(exe) + b" null; exit 7"], env,
                             [(PROMPT, answer_with(b"y\n"))], DEADLINE)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 7, (status, out)
    assert out.count(PROMPT) == 1, out
    assert trace_lines(out) == [] and b"host=" not in out, out
