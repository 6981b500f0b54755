# Shared fixtures and helpers for the black-box tests of the zyvrel binary: running it with a
# timeout, parsing its output, reference digests from the system tools, file-tree builders.
import os
import pwd
import random
import re
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

RUN_TIMEOUT = 60  # seconds; no single run of the binary may take longer

# Set by the sanitized build's test run: the binary carries AddressSanitizer and
# UndefinedBehaviorSanitizer.
SANITIZED = bool(os.environ.get("ZYVREL_SANITIZED"))

VERSION_LINE = b"Zyvrel ver5.2.6\n"
USAGE = (
    b"  Usage: Zyvrel [options] file1(or dir1) [,file2...]\n"
    b"       [--(xxh|xxh3|md5|sha1|sha256|sha512)]\n"
    b"       [--recur(sive)]\n"
    b"       [--non_stop]\n"
    b"       [--use_cache]\n"
    b"       [--ver(sion)]\n"
)

# option -> (label in the result line, reference command, hex length)
ALGORITHMS = {
    "--xxh3": ("xxh3", ["xxhsum", "-H2"], 32),
    "--xxh": ("xxhash", ["xxhsum", "-H1"], 16),
    "--md5": ("md5", ["md5sum"], 32),
    "--sha1": ("sha1", ["sha1sum"], 40),
    "--sha256": ("sha256", ["sha256sum"], 64),
    "--sha512": ("sha512", ["sha512sum"], 128),
}

# The two read back ends: the default (io_uring) and the forced pread fallback.
READERS = {"uring": {}, "sync": {"ZYVREL_IO": "sync"}}

MiB = 1 << 20
KiB = 1 << 10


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

RESULT_RE = re.compile(rb"  (xxh3|xxhash|md5|sha1|sha256|sha512) <([0-9a-f]+)>: (.*)")
HEADER_RE = re.compile(rb"(/.*)/ :")
VERBOSE_RE = re.compile(rb"  io_unit=(\d+)KB ovl=(\d+)")
TOTAL_RE = re.compile(rb"Total: (\d+)files, (\d+\.\d)MiB, (\d+\.\d)sec, (\d+\.\d)MiB/s")


@dataclass
class Listing:
    """One run's stdout, taken apart. blocks: [(dir, [event])] in output order, where an event
    is ("result", label, hex, name, verbose) with verbose = (KB, n) or None, or ("message", text)
    for any other line. leading: message lines before the first header."""
    leading: list
    blocks: list
    files: int
    mib: str
    sec: str
    rate: str

    def digests(self):
        """{dir: {name: hex}}; a directory's block may appear more than once (several
        arguments), but a name never twice in one directory."""
        table = {}
        for d, events in self.blocks:
            names = table.setdefault(d, {})
            for ev in events:
                if ev[0] == "result":
                    assert ev[3] not in names, f"{ev[3]!r} printed twice under {d!r}"
                    names[ev[3]] = ev[2]
        return table

    def messages(self):
        out = list(self.leading)
        for _, events in self.blocks:
            out += [ev[1] for ev in events if ev[0] == "message"]
        return out

    def headers(self):
        return [d for d, _ in self.blocks]


def parse(out: bytes) -> Listing:
    """Parse a run's stdout (LF line ends); asserts the blank line and total line at the end."""
    assert out.endswith(b"\n"), out[-200:]
    lines = out[:-1].split(b"\n")
    assert len(lines) >= 2 and lines[-2] == b"", f"no blank line before the total: {lines[-3:]}"
    total = TOTAL_RE.fullmatch(lines[-1])
    assert total, f"bad total line {lines[-1]!r}"
    leading, blocks, pending_verbose = [], [], None
    for line in lines[:-2]:
        if m := HEADER_RE.fullmatch(line):
            assert pending_verbose is None, "verbose line not followed by a result"
            blocks.append((m.group(1), []))
            continue
        if m := VERBOSE_RE.fullmatch(line):
            assert pending_verbose is None, "two verbose lines in a row"
            pending_verbose = (int(m.group(1)), int(m.group(2)))
            continue
        if m := RESULT_RE.fullmatch(line):
            assert blocks, f"result line before any header: {line!r}"
            blocks[-1][1].append(("result", m.group(1), m.group(2).decode(), m.group(3),
                                  pending_verbose))
            pending_verbose = None
            continue
        assert pending_verbose is None, f"verbose line followed by {line!r}"
        if blocks:
            blocks[-1][1].append(("message", line))
        else:
            leading.append(line)
    assert pending_verbose is None, "verbose line at the end"
    return Listing(leading, blocks, int(total.group(1)), total.group(2).decode(),
                   total.group(3).decode(), total.group(4).decode())


def mib_text(nbytes):
    return "%.1f" % (nbytes / MiB)


# ---------------------------------------------------------------------------------------------
# Reference digests and the read-pipeline model


def reference_digests(option, paths, chunk_size=200):
    """{path (bytes): hex} from the system tool for the algorithm selected by option; the paths
    must be absolute and plain (the tools escape odd names)."""
    _, cmd, hexlen = ALGORITHMS[option]
    result = {}
    paths = [os.fsencode(p) for p in paths]
    for i in range(0, len(paths), chunk_size):
        chunk = paths[i:i + chunk_size]
        proc = subprocess.run(cmd + chunk, stdout=subprocess.PIPE, check=True, timeout=120)
        got = [line.split(b"  ", 1) for line in proc.stdout.splitlines()]
        assert len(got) == len(chunk)
        for (hexdigest, name), path in zip(got, chunk):
            assert name == path and len(hexdigest) == hexlen, (name, path, hexdigest)
            result[path] = hexdigest.decode()
    return result


def effective_unit_kib(io_unit_kib):
    """The read unit in KiB for an --io_unit= value: the next power of two, at least 32."""
    u = 32
    while u < io_unit_kib:
        u *= 2
    return u


def expected_verbose(size, io_unit_kib=1024, ovl=8):
    """(KB, reads in flight) of the verbose line for a non-empty file of this size."""
    u = effective_unit_kib(io_unit_kib) * KiB
    k = -(-size // u)
    if 2 * k < ovl:
        while u > 32 * KiB:
            u >>= 1
            k = -(-size // u)
            if 2 * k >= ovl:
                break
    return u // KiB, min(ovl, k)


# ---------------------------------------------------------------------------------------------
# Files and trees


def write_file(path, size, seed=None, sync=False):
    """A file of size bytes of seeded pseudo-random data; sync: on disk before returning, so that
    uncached reads of it do not wait for the write-back."""
    rng = random.Random(size if seed is None else seed)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
        if sync:
            f.flush()
            os.fsync(f.fileno())
    return path


def dir_key(path):
    """A directory as the binary shows it in a header: absolute, lexical, bytes."""
    return os.fsencode(os.path.abspath(path))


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
