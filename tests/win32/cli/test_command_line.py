# zyvrel.exe's command line: usage errors and their text, exit codes (-1 is 255 as Wine hands it
# to Unix), the start without arguments, the version texts, how options are read, the verbose
# line. Standard error is the runtime's UTF-16 text-mode stream (Run.err_text decodes it).
import hashlib
import re
import subprocess

import pytest

from conftest import (ALGORITHMS, MiB, USAGE, VERSION_LINE, parse, reference_digests,
                      usage_error, win_dir_key, write_file)

HELLO = b"hello"
OPTION_OF = {label: option for option, (label, _, _) in ALGORITHMS.items()}

VERSION_RE = re.compile(
    r"Zyvrel ver5\.2\.6\n"
    r"  Copyright \(C\) 2024-2026 Zyvrel developers\n"
    r"  Using Library:\r\n"
    r"   xxHash: xxHash Library v0\.8\.\d+, Copyright \(C\) Yann Collet\r\n"
    r"   OpenSSL: (OpenSSL \d+\.\d+\.\d+[^\r\n]*)\n")


@pytest.fixture
def work(tmp_path):
    (tmp_path / "f").write_bytes(HELLO)
    (tmp_path / "-odd").write_bytes(HELLO)
    return tmp_path


def check_version_text(text, exe_path):
    m = VERSION_RE.fullmatch(text)
    assert m, text
    with open(exe_path, "rb") as f:  # the library's own version text, carried in the program
        assert m.group(1).encode() in f.read()


UNIT = "the read unit is a number of KiB from 1 to 2097152"
OVL = "the reads in flight are a number from 1 on"
DASH = "unknown option (options are written --word)"


@pytest.mark.parametrize("args, line", [
    (["--bogus", "f"], "'--bogus': unknown option"),
    (["--XXH3", "f"], "'--XXH3': unknown option"),
    (["--Md5", "f"], "'--Md5': unknown option"), (["-md5", "f"], "'-md5': " + DASH),
    (["/md5", "f"], "'/md5': " + DASH), (["-x", "f"], "'-x': " + DASH),
    (["--md5"], "no file or folder to hash"),
    (["--recur", "--non_stop"], "no file or folder to hash"),
    (["--"], "no file or folder to hash"), (["--md5", "--"], "no file or folder to hash"),
    (["--io_unit=0", "f"], "'--io_unit=0': " + UNIT),
    (["--io_unit=", "f"], "'--io_unit=': " + UNIT),
    (["--io_unit=abc", "f"], "'--io_unit=abc': " + UNIT),
    (["--io_unit=4194304", "f"], "'--io_unit=4194304': " + UNIT),
    (["--ovl=0", "f"], "'--ovl=0': " + OVL), (["--ovl=", "f"], "'--ovl=': " + OVL),
    (["--sha", "f"], "'--sha': unknown option"),
    (["--md5", "--bogus", "f"], "'--bogus': unknown option"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_usage_errors(zyvrel_win, work, args, line):
    run = zyvrel_win.run(*args, cwd=work)
    assert (run.rc, run.out, run.err_text()) == (255, b"", usage_error(line))


def test_no_arguments_from_a_shell(zyvrel_win, work):
    run = zyvrel_win.run(cwd=work)
    assert (run.rc, run.out) == (255, b"")
    text = run.err_text()
    assert text.endswith("\n\n" + USAGE), text
    check_version_text(text[:-len("\n" + USAGE)], zyvrel_win.path)


def test_no_arguments_in_a_console_of_its_own(zyvrel_win, work):
    """Output to the null device (a character device) with no shell sharing a console, as after
    a double-click: the same texts, then the key prompt; the key read ends at once here."""
    with open("/dev/null", "wb") as null:
        run = zyvrel_win.run(cwd=work, stdout=null, timeout=60)
    assert run.rc == 0
    text = run.err_text()
    tail = "\n" + USAGE + "\n  Push Any Key ... "
    assert text.endswith(tail), text
    check_version_text(text[:-len(tail)], zyvrel_win.path)


@pytest.mark.parametrize("args", [
    ["--ver"], ["--version"], ["--verX"], ["/-ver"], ["--ver", "f"],
    ["--md5", "--version", "--bogus"], ["--self"], ["--selfish", "f"],
], ids=lambda a: " ".join(a))
def test_version_options_exit_zero_without_hashing(zyvrel_win, work, args):
    run = zyvrel_win.run(*args, cwd=work)
    assert (run.rc, run.out) == (0, b"")
    assert run.err_text().startswith(VERSION_LINE.rstrip())


def test_version_text(zyvrel_win):
    run = zyvrel_win.run("--ver")
    assert (run.rc, run.out) == (0, b"")
    check_version_text(run.err_text(), zyvrel_win.path)


def test_self_text_and_digest(zyvrel_win):
    run = zyvrel_win.run("--self")
    assert (run.rc, run.out) == (0, b"")
    lines = run.err_text().split("\n")
    assert len(lines) == 6 and lines[5] == "", lines
    assert lines[0] == "Zyvrel ver5.2.6 "  # ends with a space
    assert lines[1] == "    Copyright (C) 2026 Zyvrel developers"
    assert re.fullmatch(r"    Build: 20\d\d/[01]\d/[0-3]\d [0-2]\d:[0-5]\d:[0-6]\d", lines[2])
    digest = subprocess.run(["xxhsum", "-H2", zyvrel_win.path], stdout=subprocess.PIPE,
                            check=True, timeout=60).stdout.split()[0].decode()
    assert lines[3] == "    xxh3 : " + digest
    m = re.fullmatch(r"    (\S+) *: (\d+)", lines[4])  # the toolchain, as "    VC++ : 1916..."
    assert m and lines[4] == "    %-5s: %s" % m.groups(), lines[4]


def results(run):
    """[(label, hex, name)] of a run, headers dropped."""
    assert run.rc == 0, run.err
    return [(ev[1].decode(), ev[2], ev[3].decode()) for _, events in parse(run.out).blocks
            for ev in events if ev[0] == "result"]


@pytest.mark.parametrize("args, label", [
    (["f"], "xxh3"),
    (["--md5", "f"], "md5"),
    (["/-md5", "f"], "md5"),
    (["--md5", "--sha1", "f"], "sha1"),
    (["--sha256", "--", "f"], "sha256"),
    (["--xxh", "f"], "xxhash"),
    (["--xxh", "--xxh3", "f"], "xxh3"),
    (["--sha512", "--non_stop", "--use_cache", "--recur", "--ovl=2", "--io_unit=64", "f"],
     "sha512"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else a)
def test_algorithm_selection(zyvrel_win, work, args, label):
    path = str(work / "f")
    want = reference_digests(OPTION_OF[label], [path])[path.encode()]
    assert results(zyvrel_win.run(*args, cwd=work)) == [(label, want, "f")]


def test_double_dash_ends_options(zyvrel_win, work):
    got = results(zyvrel_win.run("--md5", "--", "-odd", cwd=work))
    assert got == [("md5", hashlib.md5(HELLO).hexdigest(), "-odd")]


def test_option_after_file_name_is_a_file_name(zyvrel_win, work):
    listing = parse(zyvrel_win.run("f", "--md5", cwd=work).out)
    assert listing.blocks[0][0] == win_dir_key(work)
    assert [ev[1] for ev in listing.blocks[0][1]] == [
        b"xxh3", b'"%s\\--md5" not found' % win_dir_key(work)]


def test_verbose_line_before_every_nonempty_file(zyvrel_win, tmp_path):
    expected = {0: None, 1: (32, 1), 40960: (32, 2), 204800: (64, 4), 20 * MiB: (1024, 8)}
    for size in expected:
        write_file(tmp_path / f"s{size}", size)
    run = zyvrel_win.run("--verbose", "s*", cwd=tmp_path)
    assert run.rc == 0 and run.err == b""
    assert b"  io_unit=32KB ovl=1\n  xxh3 <" in run.out  # the line's exact form
    listing = parse(run.out)
    assert {ev[3]: ev[4] for ev in listing.blocks[0][1]} == {
        b"s%d" % size: want for size, want in expected.items()}
