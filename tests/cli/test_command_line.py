# The command line: usage errors and their text, exit codes, the version options, and how the
# options are read (order, "--", words after a file name, '/' as an option lead).
import hashlib

import pytest

from conftest import (ALGORITHMS, USAGE, VERSION_LINE, dir_key, parse, reference_digests,
                      usage_error)

HELLO = b"hello"
OPTION_OF = {label: option for option, (label, _, _) in ALGORITHMS.items()}


@pytest.fixture
def work(tmp_path):
    (tmp_path / "f").write_bytes(HELLO)
    (tmp_path / "-odd").write_bytes(HELLO)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "inner").write_bytes(HELLO)
    return tmp_path


UNIT = "the read unit is a number of KiB from 1 to 2097152"
OVL = "the reads in flight are a number from 1 on"


# A usage error names the argument to blame, as typed (quoted as result lines quote names), and
# what is wrong with it, on the line before the usage text.
@pytest.mark.parametrize("args, line", [
    (["--bogus", "f"], "'--bogus': unknown option"),
    (["--XXH3", "f"], "'--XXH3': unknown option"),
    (["--Md5", "f"], "'--Md5': unknown option"),
    (["-md5", "f"], "'-md5': unknown option (options are written --word)"),
    (["-x", "f"], "'-x': unknown option (options are written --word)"),
    (["--md5"], "no file or folder to hash"),
    (["--recur", "--non_stop", "--use_cache"], "no file or folder to hash"),
    (["--"], "no file or folder to hash"),
    (["--md5", "--"], "no file or folder to hash"),
    (["--io_unit=0", "f"], "'--io_unit=0': " + UNIT),
    (["--io_unit=", "f"], "'--io_unit=': " + UNIT),
    (["--io_unit=abc", "f"], "'--io_unit=abc': " + UNIT),
    (["--io_unit=4194304", "f"], "'--io_unit=4194304': " + UNIT),
    (["--io_unit=4194305", "f"], "'--io_unit=4194305': " + UNIT),
    (["--io_unit=4194336", "f"], "'--io_unit=4194336': " + UNIT),
    (["--io_unit=99999999999", "f"], "'--io_unit=99999999999': " + UNIT),
    (["--io_unit=3000000", "f"], "'--io_unit=3000000': " + UNIT),
    (["--ovl=0", "f"], "'--ovl=0': " + OVL),
    (["--ovl=", "f"], "'--ovl=': " + OVL),
    (["--ovl=x", "f"], "'--ovl=x': " + OVL),
    (["--io_unit", "f"], "'--io_unit': unknown option"),
    (["--non_stopx", "f"], "'--non_stopx': unknown option"),
    (["--use_cachex", "f"], "'--use_cachex': unknown option"),
    (["--sha", "f"], "'--sha': unknown option"),
    (["--xxh64", "f"], "'--xxh64': unknown option"),
    (["--md5", "--bogus", "f"], "'--bogus': unknown option"),
    (["/-bogus", "f"], "'/-bogus': unknown option"),
    (["--bo\tgus", "f"], "$'--bo\\tgus': unknown option"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_usage_errors(zyvrel, work, args, line):
    run = zyvrel.run(*args, cwd=work)
    assert (run.rc, run.out, run.err) == (255, b"", usage_error(line))


def test_a_unit_too_large_is_forgotten_when_a_later_one_holds(zyvrel, work):
    run = zyvrel.run("--io_unit=3000000", "--io_unit=64", "f", cwd=work)
    assert run.rc == 0 and run.err == b""


def test_no_arguments_from_a_shell(zyvrel, work):
    run = zyvrel.run(cwd=work)
    assert run.rc == 255 and run.out == b""
    assert run.err.startswith(VERSION_LINE), run.err
    assert run.err.endswith(b"\n\n" + USAGE), run.err


@pytest.mark.parametrize("args", [
    ["--ver"], ["--version"], ["--verX"], ["--ver", "f"], ["--md5", "--version", "--bogus"],
    ["/-ver"], ["--self"], ["--self", "f"], ["--selfish"],
], ids=lambda a: " ".join(a))
def test_version_options_exit_zero_without_hashing(zyvrel, work, args):
    run = zyvrel.run(*args, cwd=work)
    assert run.rc == 0
    assert b"Total:" not in run.out and b"<" not in run.out
    assert VERSION_LINE.rstrip() in run.out + run.err


def results(run):
    """[(label, hex, name)] of a run, headers dropped."""
    assert run.rc == 0, run.err
    listing = parse(run.out)
    return [(ev[1].decode(), ev[2], ev[3].decode()) for _, events in listing.blocks
            for ev in events if ev[0] == "result"]


@pytest.mark.parametrize("args, label", [
    (["--md5", "f"], "md5"),
    (["/-md5", "f"], "md5"),
    (["--md5", "--sha1", "f"], "sha1"),
    (["--sha1", "--md5", "f"], "md5"),
    (["--sha256", "--", "f"], "sha256"),
    (["--xxh", "f"], "xxhash"),
    (["--xxh", "--xxh3", "f"], "xxh3"),
    (["f"], "xxh3"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else a)
def test_algorithm_selection(zyvrel, work, args, label):
    got = results(zyvrel.run(*args, cwd=work))
    path = str(work / "f")
    assert got == [(label, reference_digests(OPTION_OF[label], [path])[path.encode()], "f")]


def test_double_dash_ends_options(zyvrel, work):
    got = results(zyvrel.run("--md5", "--", "-odd", cwd=work))
    assert got == [("md5", hashlib.md5(HELLO).hexdigest(), "-odd")]


def test_option_after_file_name_is_a_file_name(zyvrel, work):
    run = zyvrel.run("f", "--md5", cwd=work)
    listing = parse(run.out)
    assert [ev[1] for ev in listing.blocks[0][1]] == [b"xxh3", b'"%s/--md5" not found'
                                                      % dir_key(work)]


@pytest.mark.parametrize("arg", ["/md5", "/x"])
def test_leading_slash_is_a_path(zyvrel, work, arg):
    run = zyvrel.run(arg, cwd=work)
    assert run.rc == 1 and run.err == b""
    assert run.out.startswith(b'"%s" not found\n' % arg.encode())


def test_leading_slash_path_is_hashed(zyvrel, work):
    assert [g[2] for g in results(zyvrel.run(str(work / "f")))] == ["f"]


@pytest.mark.parametrize("word", ["--recur", "--recurse", "--recursive", "--recurXYZ",
                                  "/-recur"])
def test_recursive_spellings(zyvrel, work, word):
    names = [g[2] for g in results(zyvrel.run(word, ".", cwd=work))]
    assert sorted(names) == ["-odd", "f", "inner"]


def test_without_recursion_subfolders_are_skipped(zyvrel, work):
    names = [g[2] for g in results(zyvrel.run(".", cwd=work))]
    assert sorted(names) == ["-odd", "f"]


@pytest.mark.parametrize("word", ["--verb", "--verbose", "--verbosity"])
def test_verbose_spellings_do_not_print_version(zyvrel, work, word):
    run = zyvrel.run(word, "f", cwd=work)
    assert run.rc == 0 and b"ver5" not in run.out + run.err
    assert run.lines()[1] == b"  io_unit=32KB ovl=1"


@pytest.mark.parametrize("args", [["--non_stop", "f"], ["--use_cache", "f"],
                                  ["--non_stop", "--use_cache", "--md5", "--recur", "f"]])
def test_flag_options_are_accepted(zyvrel, work, args):
    assert [g[2] for g in results(zyvrel.run(*args, cwd=work))] == ["f"]


def test_exit_code_one_when_anything_failed(zyvrel, work):
    run = zyvrel.run("--non_stop", "missing1", "missing2/*", cwd=work)
    assert run.rc == 1
    assert parse(run.out).leading == [b'"%s/missing1" not found' % dir_key(work),
                                      b'"%s/missing2/*" not found' % dir_key(work)]


@pytest.mark.parametrize("args", [["--ovl=100000"], ["--ovl=-1"], ["--ovl=4096",
                                                                     "--io_unit=1024"]])
def test_read_buffer_too_large_is_reported_not_used(zyvrel, work, args):
    run = zyvrel.run(*args, "f", cwd=work)
    assert run.rc == 1
    listing = parse(run.out)
    assert listing.files == 0 and listing.digests() in ({}, {dir_key(work): {}})
    assert listing.messages()
