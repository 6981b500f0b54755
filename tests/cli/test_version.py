# The version texts: --ver and its spellings, --self with the executable's own digest, the start
# without arguments from a shell, and the identification strings carried in the binary.
import ctypes
import os
import re
import shutil
import subprocess

import pytest

from conftest import SANITIZED, USAGE, parse

SELF_BUILD_RE = re.compile(rb"    Build: (\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)")
SELF_XXH3_RE = re.compile(rb"    xxh3 : ([0-9a-f]{32}|00)")
SELF_TOOLCHAIN_RE = re.compile(rb"    (\S+) *: (\d+)")


def credits():
    """The credit block as the binary makes it, from the libraries it is linked with."""
    xxh = ctypes.CDLL("libxxhash.so.0").XXH_versionNumber()
    crypto = ctypes.CDLL("libcrypto.so.3")
    crypto.OpenSSL_version.restype = ctypes.c_char_p
    return (b"  Using Library:\r\n"
            b"   xxHash: xxHash Library v%d.%d.%d, Copyright (C) Yann Collet\r\n"
            b"   OpenSSL: %s" % (xxh // 10000, xxh // 100 % 100, xxh % 100,
                                 crypto.OpenSSL_version(0)))


def version_text():
    return (b"Zyvrel ver5.2.6\n  Copyright (C) 2024-2026 Zyvrel developers\n" + credits() + b"\n")


@pytest.fixture
def env(tmp_path):
    """A temporary folder of its own for each run (the crash folder is made below it)."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    return {"TMPDIR": str(tmp)}


@pytest.mark.parametrize("word", ["--ver", "--version", "--verX", "/-ver"])
def test_version_text(zyvrel, env, word):
    run = zyvrel.run(word, env=env)
    assert (run.rc, run.out) == (0, b"")
    assert run.err == version_text()
    # Two lines, then the credit block's three lines (joined by CR LF) and a line feed.
    head, notice, block, rest = re.split(rb"(?<!\r)\n", run.err)
    assert (head, rest) == (b"Zyvrel ver5.2.6", b"")
    assert notice.startswith(b"  C")
    assert len(block.split(b"\r\n")) == 3 and b"\r" not in head + notice


def test_verbose_is_not_version(zyvrel, env, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    run = zyvrel.run("--verbose", str(tmp_path / "f"), env=env)
    assert run.rc == 0 and run.err == b""
    assert b"ver5" not in run.out


def test_version_is_the_same_on_every_run(zyvrel, env):
    assert zyvrel.run("--ver", env=env).err == zyvrel.run("--version", env=env).err


def toolchain(path):
    """(label, number) of the compiler that built the binary, from its .comment section."""
    out = subprocess.run(["readelf", "-p", ".comment", path], stdout=subprocess.PIPE,
                         check=True, timeout=60).stdout
    if m := re.search(rb"clang version (\d+)\.(\d+)\.(\d+)", out):
        return b"clang", int(m[1]) * 10000 + int(m[2]) * 100 + int(m[3])
    m = re.search(rb"GCC: \([^)]*\) (\d+)\.(\d+)\.(\d+)", out)
    assert m, out
    return b"g++", int(m[1]) * 10000 + int(m[2]) * 100 + int(m[3])


def self_lines(run):
    assert (run.rc, run.out) == (0, b"")
    assert run.err.endswith(b"\n")
    lines = run.err[:-1].split(b"\n")
    # The name line and four indented lines, each ended by a line feed.
    assert len(lines) == 5, run.err
    return lines


def test_self_text(zyvrel, env):
    lines = self_lines(zyvrel.run("--self", env=env))
    assert lines[0] == b"Zyvrel ver5.2.6 "  # ends with a space
    assert lines[1] == b"    Copyright (C) 2026 Zyvrel developers"
    m = SELF_BUILD_RE.fullmatch(lines[2])
    assert m, lines[2]
    year, month, day, hour, minute, second = map(int, m.groups())
    assert 2024 <= year and 1 <= month <= 12 and 1 <= day <= 31
    assert hour < 24 and minute < 60 and second < 61
    assert SELF_XXH3_RE.fullmatch(lines[3]) and lines[3] != b"    xxh3 : 00", lines[3]
    label, number = toolchain(zyvrel.path)
    # The shape of "    VC++ : 191627048": the label padded to five characters, " : ".
    assert lines[4] == b"    %-5s: %d" % (label, number), lines[4]


def test_self_digest_is_the_files_digest(zyvrel, env):
    lines = self_lines(zyvrel.run("--selfish", env=env))
    digest = SELF_XXH3_RE.fullmatch(lines[3])[1].decode()
    ref = subprocess.run(["xxhsum", "-H2", zyvrel.path], stdout=subprocess.PIPE, check=True,
                         timeout=60).stdout.split()[0].decode()
    assert digest == ref
    listing = parse(zyvrel.run(zyvrel.path, env=env).out)
    assert listing.digests() == {os.fsencode(os.path.dirname(zyvrel.path)):
                                 {os.fsencode(os.path.basename(zyvrel.path)): digest}}


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime itself warns on standard error "
                    "when it cannot name the executable")
def test_self_digest_unavailable_shows_00(zyvrel, env, tmp_path):
    """Started from a folder whose full path is longer than the system's path limit, the
    program cannot name its own file: the digest reads 00."""
    part = "d" * 200
    depth = 4400 // (len(part) + 1)
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for _ in range(depth):
            os.mkdir(part, dir_fd=fd)
            nfd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nfd
        with open(zyvrel.path, "rb") as src:
            data = src.read()
        out = os.open("zyvrel", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd)
        os.write(out, data)
        os.close(out)
        run = zyvrel.run("--self", env=env, exe="./zyvrel", preexec_fn=lambda: os.fchdir(fd))
    finally:
        os.close(fd)
    lines = self_lines(run)
    assert lines[0] == b"Zyvrel ver5.2.6 "
    assert lines[3] == b"    xxh3 : 00"
    shutil.rmtree(tmp_path / part, ignore_errors=True)


def test_bare_start_from_a_shell(zyvrel, env):
    run = zyvrel.run(env=env)
    assert (run.rc, run.out) == (255, b"")
    assert run.err == version_text() + b"\n" + USAGE


def test_identification_strings_in_the_binary(zyvrel):
    with open(zyvrel.path, "rb") as f:
        data = f.read()
    found = re.findall(rb"@\(#\)(C[^\t\0]*)\t([^\0]*)\0", data)
    notices = sorted(n for n, _ in found)
    assert notices == [b"Copyright (C) 2024-2026 Zyvrel developers",
                       b"Copyright (C) 2026 Zyvrel developers"], found
    assert {tag for _, tag in found} == {b"version.cpp 5.2.6"}
