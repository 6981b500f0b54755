# Shared helpers of the tests that run the README's recipes for many machines on real engines
# (GNU parallel over ssh, Slurm): the recipes' code blocks as the README has them, the tree they
# hash, the reference manifest of the peers and the program under test on PATH.
import os
import re
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SECTION = "Hashing one tree on many machines"
RUN_TIMEOUT = 120  # seconds: no recipe step may take longer


def readme_section():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return text.split(f"\n## {SECTION}\n", 1)[1].split("\n## ", 1)[0]


def recipe_blocks():
    """The section's code blocks by their first comment: `# parallel: check ...` gives
    "parallel: check ...", a job script `#!/bin/bash` + `# zyvrel-x.sbatch ...` its file name."""
    blocks = {}
    for block in re.findall(r"^```\n(.*?)^```\n", readme_section(), re.S | re.M):
        lines = block.splitlines()
        if lines[0].startswith("#!"):
            blocks[lines[1].split()[1]] = block
        elif lines[0].startswith("# "):
            blocks[lines[0][2:]] = block
    return blocks


def recipe(title_start):
    found = [b for t, b in recipe_blocks().items() if t.startswith(title_start)]
    assert len(found) == 1, f"one README block starting with '# {title_start}'"
    return found[0]


SETTING = re.compile(r"^([A-Z]+)=\S*(\s+#.*)?$")


def commands(block, settings):
    """The block without its leading settings lines (`N=16  # ...`), which the test gives
    through the environment instead; each of them must be one the test sets."""
    lines = block.splitlines()
    names = []
    while lines and (lines[0].startswith("#") or SETTING.match(lines[0])):
        m = SETTING.match(lines.pop(0))
        if m:
            names.append(m.group(1))
    assert set(names) <= set(settings), (names, settings)
    return "\n".join(lines) + "\n"


def run_block(block, settings, cwd, env=None, check=True):
    """Runs a README block with bash (set -euo pipefail) in cwd, its settings from the test."""
    full = dict(env or os.environ)
    full.update({k: str(v) for k, v in settings.items()})
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", commands(block, settings)], cwd=cwd,
                       env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=RUN_TIMEOUT)
    if check:
        assert r.returncode == 0, (r.returncode, r.stdout[-2000:], r.stderr[-2000:])
    return r


def require_tools(*names):
    for name in names:
        if not (shutil.which(name) or os.path.exists(name)):
            pytest.skip(f"{name} is not installed (scripts/install-deps.sh installs it)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, predicate, timeout, poll=0.1):
    """Polls predicate until it returns something true, for at most timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(poll)


@pytest.fixture(scope="session")
def zyvrel_bin(tmp_path_factory):
    """A folder with `zyvrel` in it, the build under test, for the recipes' PATH."""
    path = os.environ.get("ZYVREL_BIN")
    if not path:
        pytest.skip("ZYVREL_BIN is not set (ctest sets it)")
    folder = tmp_path_factory.mktemp("bin")
    (folder / "zyvrel").symlink_to(path)
    return folder


def path_with(folder):
    env = dict(os.environ)
    env["PATH"] = f"{folder}:{env.get('PATH', '/usr/bin:/bin')}"
    env["LC_ALL"] = "C"
    return env


# Names that sort differently in byte order than they would with a key that stopped at a blank
# or a `)`: a name that starts another, blanks and punctuation below `/`, non-ASCII.
NAMES = ["a", "a b", "a-b", "a.b", "a!", "a)", "A", "b", "caf\u00e9", "\u65e5\u672c",
         "sp ace", "(paren)", "#hash", "ta\tb", "$'dollar"]


def make_tree(root, files=160):
    """A tree of odd names, nested folders and sizes from empty to a few read units' worth."""
    root.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        folder = root / f"d{i % 7}" / f"e{i % 3}" if i % 5 else root
        if i % 11 == 0:
            folder = root / "deep" / "x" / "y" / "z" / "w"
        folder.mkdir(parents=True, exist_ok=True)
        name = NAMES[i % len(NAMES)] + ("" if i < len(NAMES) else f" {i}")
        (folder / name).write_bytes(bytes((i * 7 + j) & 0xFF for j in range((i * 997) % 70000)))
    (root / "names").mkdir(exist_ok=True)
    for name in NAMES:
        (root / "names" / name).write_bytes(name.encode())
    return root


def reference_manifest(root):
    """What the peers write for the tree: every file in byte order of its name, by sha256sum."""
    out = subprocess.run("find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum",
                         shell=True, cwd=root, stdout=subprocess.PIPE, check=True,
                         env=dict(os.environ, LC_ALL="C"), timeout=RUN_TIMEOUT).stdout
    assert out.count(b"\n") > 100
    return out


def check_with_peers(root, sums, env):
    """The manifest checks clean with sha256sum -c and with zyvrel --check, line by line."""
    listed = sums.read_bytes().count(b"\n")
    r = subprocess.run(["sha256sum", "-c", "--strict", str(sums)], cwd=root, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert r.stdout.count(b": OK\n") == listed
    r = subprocess.run(["zyvrel", "--check", "--strict", str(sums)], cwd=root, env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    assert r.stdout.count(b": OK\n") == listed


def damage(path):
    """Flips one byte in the middle, keeping the size and the times' order."""
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))
