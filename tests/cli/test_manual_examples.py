# The manual page's EXAMPLES run as they are written: each "$ " line of each example, in a folder
# that holds the files they name (absolute folders such as /data taken below it), must succeed,
# and an example that shows its output shows what the program prints.
import os
import re
import subprocess
from pathlib import Path

import pytest

PAGE = Path(__file__).resolve().parents[2] / "resources" / "zyvrel.1"
TOTAL_RE = re.compile(r"Total: \d+files, \d+\.\dMiB, \d+\.\dsec, \d+\.\dMiB/s")


def unescape(line):
    return (line.replace(r"\-", "-").replace(r"\(aq", "'").replace(r"\e", "\\")
            .replace(r"\ ", " "))


def examples():
    """[(commands, output lines)] of the EXAMPLES section, in the page's order."""
    text = PAGE.read_text(encoding="utf-8")
    section = text.split(".SH EXAMPLES", 1)[1].split("\n.SH ", 1)[0]
    found = []
    for block in re.findall(r"^\.EX\n(.*?)^\.EE\n", section, re.S | re.M):
        lines = [unescape(line) for line in block.splitlines()]
        commands = [line[2:] for line in lines if line.startswith("$ ")]
        output = [line for line in lines if not line.startswith("$ ")]
        found.append((commands, output))
    return found


@pytest.fixture
def sandbox(zyvrel, tmp_path):
    """The files the examples name, a `zyvrel` on PATH, and the run of one command line."""
    (tmp_path / "a.txt").write_bytes(b"hello")
    (tmp_path / "-notes.txt").write_bytes(b"notes")
    (tmp_path / "disk.img").write_bytes(os.urandom(3 << 20))
    images = tmp_path / "srv" / "images"
    images.mkdir(parents=True)
    (images / "one.iso").write_bytes(b"iso")
    data = tmp_path / "data"
    (data / "sub").mkdir(parents=True)
    (data / "a.txt").write_bytes(b"a")
    (data / "sub" / "b c.bin").write_bytes(b"b")
    (data / "sub" / "back\\slash").write_bytes(b"\\")
    (data / "sub" / "new\nline").write_bytes(b"n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    os.symlink(zyvrel.path, bin_dir / "zyvrel")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    env.pop("ZYVREL_IO", None)

    def run(command):
        for folder in ["/data", "/srv/images"]:
            command = command.replace(folder, folder[1:])
        return subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=tmp_path, env=env,
                              capture_output=True, timeout=60)
    return tmp_path, run


def test_the_page_has_examples():
    assert len(examples()) >= 5


@pytest.mark.parametrize("index", range(len(examples())))
def test_each_example_runs(sandbox, index):
    folder, run = sandbox
    commands, output = examples()[index]
    for command in commands:
        result = run(command)
        assert result.returncode == 0, (command, result)
    if output:
        shown = result.stdout.decode().split("\n")
        assert shown[-1] == "" and len(shown) == len(output) + 1, (output, shown)
        for want, got in zip(output, shown):
            if want.endswith("/ :"):
                assert got == f"{folder}/ :"
            elif want.startswith("Total:"):
                assert TOTAL_RE.fullmatch(got), got
            else:
                assert got == want


def test_the_sums_example_is_checked_by_sha256sum(sandbox):
    # Across folders (--recur) and with names that need quoting: every file checks out.
    folder, run = sandbox
    blocks = [commands for commands, _ in examples() if any("sha256sum" in c for c in commands)]
    assert blocks, "no example makes sha256sum lines"
    commands = blocks[0]
    assert any(c.startswith("sha256sum -c") for c in commands), commands
    for command in commands:
        result = run(command)
        assert result.returncode == 0, (command, result)
    checked = result.stdout.decode()
    assert checked.count(": OK") == 4, checked
