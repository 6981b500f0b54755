# Shared fixtures and helpers for the black-box tests of the zyvrel binary: running it with a
# timeout, parsing its output, reference digests from the system tools, file-tree builders.
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

# What this suite shares with the Windows build's (texts, output parsing, references, files).
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common"))
from zyvrel_output import (ALGORITHMS, COREUTILS, KiB, Listing, MiB, MORE_ALGORITHMS,  # noqa: E402
                           ODD_NAMES,
                           PEERS, UNESCAPED_NAMES, USAGE_TEXT, VERSION_TEXT, as_from_peer,
                           effective_unit_kib, expected_verbose, mib_text, parse_listing,
                           reference_digests, shown, usage_error_text,
                           without_other_algorithms_note, write_file)

RUN_TIMEOUT = 60  # seconds; no single run of the binary may take longer

# Set by the sanitized build's test run: the binary carries AddressSanitizer and
# UndefinedBehaviorSanitizer.
SANITIZED = bool(os.environ.get("ZYVREL_SANITIZED"))

VERSION_LINE = VERSION_TEXT.encode()
USAGE = USAGE_TEXT.encode()


def usage_error(line):
    return usage_error_text(line).encode()

# The two read back ends: the default (io_uring) and the forced pread fallback.
READERS = {"uring": {}, "sync": {"ZYVREL_IO": "sync"}}


# ---------------------------------------------------------------------------------------------
# Running the binary


@dataclass
class Run:
    rc: int
    out: bytes
    err: bytes

    def lines(self):
        """stdout split into lines (bytes, without their LF)."""
        assert self.out.endswith(b"\n"), self.out[-200:]
        return self.out[:-1].split(b"\n")


class Zyvrel:
    """The binary under test; run() never hangs and captures raw bytes."""

    def __init__(self, path):
        self.path = path

    def run(self, *args, cwd=None, env=None, stdout=subprocess.PIPE, preexec_fn=None,
            timeout=RUN_TIMEOUT, exe=None):
        full_env = dict(os.environ)
        full_env.pop("ZYVREL_IO", None)
        if env:
            full_env.update(env)
        argv = [os.fsencode(exe or self.path)] + [os.fsencode(a) for a in args]
        proc = subprocess.run(argv, cwd=cwd, env=full_env, stdin=subprocess.DEVNULL,
                              stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec_fn,
                              timeout=timeout)
        return Run(proc.returncode, proc.stdout if proc.stdout is not None else b"", proc.stderr)


@pytest.fixture(scope="session")
def zyvrel():
    path = os.environ.get("ZYVREL_BIN")
    if not path:
        pytest.fail("ZYVREL_BIN is not set: point it at the built zyvrel binary", pytrace=False)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"ZYVREL_BIN={path!r} is not an executable file", pytrace=False)
    return Zyvrel(os.path.abspath(path))


# ---------------------------------------------------------------------------------------------
# Parsing the output

HEADER_RE = re.compile(rb"(/.*)/ :")


def parse(out: bytes) -> Listing:
    """Parse a run's stdout (LF line ends); asserts the blank line and total line at the end."""
    return parse_listing(out, HEADER_RE)


# ---------------------------------------------------------------------------------------------
# Files and trees


def dir_key(path):
    """A directory as the binary shows it in a header: absolute, lexical, bytes."""
    return os.fsencode(os.path.abspath(path))


def run_tool(argv, cwd=None, stdout=subprocess.PIPE):
    """A reference tool, run like the binary: raw bytes, a timeout, no input."""
    proc = subprocess.run([os.fsencode(a) for a in argv], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return Run(proc.returncode, proc.stdout if proc.stdout is not None else b"", proc.stderr)


def make_tree(root, names, sub=b"sub"):
    """Files named by names (bytes) in root and one more in root/sub, each holding its own
    name; returns the file paths relative to root, sub's file last."""
    root = os.fsencode(root)
    os.makedirs(os.path.join(root, sub), exist_ok=True)
    rel = list(names) + [os.path.join(sub, b"b.bin")]
    for r in rel:
        with open(os.path.join(root, r), "wb") as f:
            f.write(r * 3)
    return rel


# ---------------------------------------------------------------------------------------------
# Running without privileges


def nobody_ids():
    try:
        pw = pwd.getpwnam("nobody")
        return pw.pw_uid, pw.pw_gid
    except KeyError:
        return 65534, 65534


def drop_privileges():
    uid, gid = nobody_ids()
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


@pytest.fixture
def public_tmp(zyvrel):
    """A temporary folder that an unprivileged user can reach, with a copy of the binary in it.
    Yields (folder, binary copy, preexec_fn that makes the child unprivileged or None)."""
    root = Path(tempfile.mkdtemp(prefix="zyvrel-cli-", dir="/tmp"))
    os.chmod(root, 0o755)
    exe = root / "zyvrel"
    shutil.copy(zyvrel.path, exe)
    os.chmod(exe, 0o755)
    try:
        yield root, str(exe), (drop_privileges if os.geteuid() == 0 else None)
    finally:
        for dirpath, dirnames, _ in os.walk(root):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(root, ignore_errors=True)


def require_denied(path, preexec_fn):
    """Skip when the unprivileged identity can still read path (not root and no way to drop)."""
    probe = subprocess.run(["cat", "--", path] if os.path.isfile(path) else ["ls", "--", path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           preexec_fn=preexec_fn, timeout=10)
    if probe.returncode == 0:
        pytest.skip(f"cannot make {path} unreadable for the test run")


# ---------------------------------------------------------------------------------------------
# Faults injected into the binary (tests/faults/faultshim.c, loaded with LD_PRELOAD)


class Faults:
    """Builds the environment of a run with the fault injector and reads, after the run, the
    file descriptors the program still had open when it ended."""

    def __init__(self, shim, folder):
        self.shim = shim
        self.report = os.path.join(folder, "fds.txt")

    def env(self, *rules, reader=None):
        env = {"LD_PRELOAD": self.shim, "FAULTSHIM": ";".join(rules + (f"fdreport={self.report}",))}
        if reader:
            env["ZYVREL_IO"] = reader
        if SANITIZED:  # the injector is loaded before the sanitizer's runtime
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        return env

    def open_at_exit(self):
        """{fd: what it names} at the end of the last run; pipes and sockets by kind only."""
        fds = {}
        with open(self.report) as f:
            for line in f:
                fd, target = line.rstrip("\n").split(" ", 1)
                fds[int(fd)] = re.sub(r":\[\d+\]$", "", target)
        os.unlink(self.report)
        return fds


@pytest.fixture
def faults(tmp_path_factory):
    shim = os.environ.get("ZYVREL_FAULTSHIM")
    if not shim or not os.path.isfile(shim):
        pytest.skip("ZYVREL_FAULTSHIM does not name the fault injector")
    return Faults(shim, str(tmp_path_factory.mktemp("faults")))
