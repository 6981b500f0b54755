# The progress line on a terminal, seen through tmux: drawn on standard error while a large file
# is read slowly (the fault injector's slow reads), taken away before each result line and at the
# end, cut to the terminal's width; absent when standard error is no terminal or with
# --no_progress. Results on standard output stay byte for byte those of a run without a terminal.
import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import SANITIZED, write_file

PROGRESS = re.compile(r"(\S+)\s+(\d+)%\s+[\d.]+ (?:B|KiB|MiB) of [\d.]+ (?:KiB|MiB)\s+\S+ \S+/s\s+"
                      r"(?:\d+:\d\d|--:--) left")
TOTAL = re.compile(r"^Total: \d+files, [\d.]+MiB, [\d.]+sec, [\d.]+MiB/s$")
SLOW_MS = 20  # each read of a slow file waits this long: 32 KiB reads, 1.6 MiB/s


def shim_path():
    shim = os.environ.get("ZYVREL_FAULTSHIM")
    if not shim:  # run by hand: the shim beside the binary's tests
        guess = Path(os.environ.get("ZYVREL_BIN", "")).parent / "tests" / "libzyvrel_faultshim.so"
        shim = str(guess) if guess.is_file() else None
    if not shim or not shutil.which("tmux"):
        pytest.skip("needs tmux and the fault injector (ZYVREL_FAULTSHIM)")
    return os.path.abspath(shim)


class Pane:
    """One command in a tmux pane of its own server, with a fixed size."""

    def __init__(self, tmp, width, command):
        self.socket = str(tmp / "tmux.sock")
        self.done = tmp / "done"
        script = f"{command}; echo $? > {shlex.quote(str(self.done))}; sleep 600"
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", str(width), "-y", "40", script)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, timeout=20,
                              stdout=subprocess.PIPE).stdout.decode()

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p").split("\n")]

    def watch(self, timeout=60):
        """Every screen seen until the command ends, the last one after it ended, and its exit
        code."""
        seen = []
        end = time.monotonic() + timeout
        while not self.done.exists():
            assert time.monotonic() < end, "the run did not end"
            seen.append(self.screen())
            time.sleep(0.05)
        time.sleep(0.1)
        return seen, self.screen(), int(self.done.read_text())

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], timeout=20,
                       stderr=subprocess.DEVNULL)


@pytest.fixture
def pane(tmp_path):
    panes = []

    def start(width, command):
        panes.append(Pane(tmp_path, width, command))
        return panes[-1]

    yield start
    for p in panes:
        p.close()


def command(zyvrel, shim, args, redirect=""):
    env = f"ZYVREL_IO=sync LD_PRELOAD={shlex.quote(shim)} FAULTSHIM=slow=slow,{SLOW_MS}"
    if SANITIZED:  # the injector is loaded before the sanitizer's runtime
        env += " ASAN_OPTIONS=verify_asan_link_order=0"
    words = " ".join(shlex.quote(str(a)) for a in args)
    return f"env {env} {shlex.quote(zyvrel.path)} --ovl=1 --io_unit=32 {words} {redirect}"


def progress_lines(screens):
    return [m for s in screens for line in s if (m := PROGRESS.search(line))]


def plain_run(zyvrel, args, cwd):
    """The same run with no terminal anywhere: its standard output, Total line aside."""
    run = zyvrel.run("--ovl=1", "--io_unit=32", *args, cwd=cwd)
    assert run.rc == 0 and run.err == b"", run.err
    lines = run.out.decode().split("\n")
    assert TOTAL.match(lines[-2]), lines[-2:]
    return lines[:-2]


@pytest.mark.parametrize("jobs", ["--jobs=1", "--jobs=4"])
def test_seen_while_a_large_file_is_read_and_gone_after(zyvrel, tmp_path, pane, jobs):
    shim = shim_path()
    data = tmp_path / "data"
    write_file(data / "a_small", 1000, seed=1)
    write_file(data / "slow_big.bin", 4 << 20, seed=2)  # 128 reads: about 2.6 s
    write_file(data / "z_small", 3000, seed=3)
    args = [jobs, "--md5", "a_small", "slow_big.bin", "z_small"]
    p = pane(200, f"cd {shlex.quote(str(data))} && " + command(zyvrel, shim, args))
    seen, last, rc = p.watch()
    assert rc == 0
    shown = progress_lines(seen)
    assert shown, "no progress line while the slow file was read"
    assert {m.group(1) for m in shown} == {f"{data}/slow_big.bin"}
    percents = [int(m.group(2)) for m in shown]
    assert percents == sorted(percents) and percents[-1] < 100
    # A line that follows a finished file counts it.
    assert all("1 file, 1000 B done" in m.string for m in shown) or jobs != "--jobs=1"
    # Afterwards: the results exactly as without a terminal, nothing of the progress line left.
    body = [line for line in last if line]
    expected = [line for line in plain_run(zyvrel, args, data) if line]
    assert body[:-1] == expected
    assert TOTAL.match(body[-1])


def test_stdout_to_a_file_is_untouched(zyvrel, tmp_path, pane):
    shim = shim_path()
    data = tmp_path / "data"
    write_file(data / "slow_one", 2 << 20, seed=4)
    write_file(data / "slow_two", 2 << 20, seed=5)
    out = tmp_path / "out.txt"
    args = ["--jobs=1", "--format=gnu", "slow_one", "slow_two"]
    p = pane(200, f"cd {shlex.quote(str(data))} && " +
             command(zyvrel, shim, args, f"> {shlex.quote(str(out))}"))
    seen, last, rc = p.watch()
    assert rc == 0
    assert {m.group(1) for m in progress_lines(seen)} >= {f"{data}/slow_one"}
    assert [line for line in last if line] == []
    assert out.read_bytes() == zyvrel.run("--ovl=1", "--io_unit=32", *args, cwd=data).out


def test_cut_to_the_terminal_width(zyvrel, tmp_path, pane):
    shim = shim_path()
    data = tmp_path / "data"
    name = "slow_" + "n" * 150 + "\tend.bin"  # quoted as $'...\t...'
    write_file(data / name, 3 << 20, seed=6)
    p = pane(70, f"cd {shlex.quote(str(data))} && " +
             command(zyvrel, shim, ["--jobs=1", name], "> /dev/null"))
    seen, _, rc = p.watch()
    assert rc == 0
    lines = [line for s in seen for line in s if "% " in line and " left" in line]
    assert lines
    for line in lines:
        assert len(line) <= 69, line
        assert line.startswith("\u2026") and "\\tend.bin'" in line, line


def test_not_drawn_without_a_terminal_or_when_declined(zyvrel, tmp_path, pane):
    shim = shim_path()
    data = tmp_path / "data"
    write_file(data / "slow_big", 2 << 20, seed=7)
    # Standard error a pipe: nothing on it.
    env = {"ZYVREL_IO": "sync", "LD_PRELOAD": shim, "FAULTSHIM": f"slow=slow,{SLOW_MS}"}
    if SANITIZED:
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    run = zyvrel.run("--ovl=1", "--io_unit=32", "slow_big", cwd=data, env=env)
    assert run.rc == 0 and run.err == b""
    # A terminal, but --no_progress.
    p = pane(200, f"cd {shlex.quote(str(data))} && " +
             command(zyvrel, shim, ["--no_progress", "slow_big"], "> /dev/null"))
    seen, last, rc = p.watch()
    assert rc == 0
    assert not [line for s in seen for line in s if line]


@pytest.mark.parametrize("wide", ["\U0001F680", "\u65E5", "e\u0301"])
def test_wide_names_keep_to_one_row(zyvrel, tmp_path, pane, monkeypatch, wide):
    # Emoji and ideographs take two columns, a combining mark none: counted as one each, the line
    # ran past the terminal's edge, wrapped, and each redraw left the wrapped row behind.
    monkeypatch.setenv("LC_ALL", "C.UTF-8")  # tmux draws UTF-8 only under such a locale
    shim = shim_path()
    data = tmp_path / "data"
    name = "slow_" + wide * 60 + ".bin"
    write_file(data / name, 3 << 20, seed=8)
    p = pane(70, f"cd {shlex.quote(str(data))} && " +
             command(zyvrel, shim, ["--jobs=1", name], "> /dev/null"))
    seen, last, rc = p.watch()
    assert rc == 0
    drawn = [s for s in seen if any(line for line in s)]
    assert [line for s in drawn for line in s if " left" in line], "no progress line was seen"
    for screen in drawn:
        rows = [line for line in screen if line]
        assert len(rows) == 1 and rows[0].startswith("\u2026"), rows
    assert not [line for line in last if line]


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_an_ending_signal_takes_the_line_away(zyvrel, tmp_path, pane, signal_name):
    import signal
    shim = shim_path()
    data = tmp_path / "data"
    write_file(data / "a_small", 1000, seed=9)
    write_file(data / "slow_big.bin", 64 << 20, seed=10)  # far longer than the test waits
    pid_file = tmp_path / "pid"
    run = command(zyvrel, shim, ["--jobs=1", "a_small", "slow_big.bin"])
    inner = f"echo $$ > {shlex.quote(str(pid_file))}; exec {run}"
    p = pane(120, f"cd {shlex.quote(str(data))} && sh -c {shlex.quote(inner)}")
    end = time.monotonic() + 60
    while not progress_lines([p.screen()]):
        assert time.monotonic() < end and not p.done.exists(), "no progress line was drawn"
        time.sleep(0.05)
    os.kill(int(pid_file.read_text()), getattr(signal, signal_name))
    _, last, rc = p.watch()
    assert rc == 128 + getattr(signal, signal_name)  # ended by the signal, as the shell sees it
    # Beside the results, only the shell's own word for a run ended by SIGTERM.
    rows = [line for line in last if line and line != "Terminated"]
    assert not progress_lines([last]) and not [r for r in rows if "slow_big" in r], rows
    assert len(rows) == 2 and rows[0] == data.as_posix() + "/ :", rows
    assert rows[1].startswith("  xxh3 <") and rows[1].endswith(">: a_small"), rows
