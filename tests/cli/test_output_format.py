# The exact bytes of the output: result line, header, not-found message, total line, line ends
# by kind of standard output, and names that are not valid UTF-8.
import hashlib
import os
import re

import pytest

from conftest import MiB, dir_key, mib_text, parse, write_file

HELLO_MD5 = hashlib.md5(b"hello").hexdigest()
TOTAL_TAIL = rb"\nTotal: %dfiles, %sMiB, \d+\.\dsec, \d+\.\dMiB/s\n"


def total_re(files, nbytes):
    return TOTAL_TAIL % (files, mib_text(nbytes).encode())


@pytest.fixture
def hello(tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello")
    return tmp_path


def test_result_and_header_lines(zyvrel, hello):
    run = zyvrel.run("--md5", "hello.txt", cwd=hello)
    assert run.rc == 0 and run.err == b""
    expected = (re.escape(dir_key(hello) + b"/ :\n  md5 <" + HELLO_MD5.encode()
                          + b">: hello.txt\n") + total_re(1, 5))
    assert re.fullmatch(expected, run.out), run.out


def test_empty_file_has_empty_digest_and_is_not_counted(zyvrel, tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    listing = parse(zyvrel.run("--sha256", tmp_path / "empty").out)
    assert listing.digests() == {dir_key(tmp_path): {b"empty": hashlib.sha256().hexdigest()}}
    assert (listing.files, listing.mib, listing.rate) == (0, "0.0", "0.0")


def test_total_line_counts_files_and_mib(zyvrel, tmp_path):
    sizes = {"a": MiB, "b": MiB // 2, "c": 1, "empty": 0, "sub/d": 3 * MiB + 77}
    for name, size in sizes.items():
        write_file(tmp_path / name, size)
    flat = {k: v for k, v in sizes.items() if "/" not in k}
    run = zyvrel.run(tmp_path)
    assert re.search(total_re(3, sum(flat.values())) + rb"\Z", run.out), run.out
    run = zyvrel.run("--recur", tmp_path)
    assert re.search(total_re(4, sum(sizes.values())) + rb"\Z", run.out), run.out


NOTHING_READ = rb"\nTotal: 0files, 0\.0MiB, \d+\.\dsec, 0\.0MiB/s\n"


def test_nothing_read_total_line(zyvrel, tmp_path):
    run = zyvrel.run(tmp_path)  # an empty folder: no header, no result
    assert run.rc == 0
    assert re.fullmatch(NOTHING_READ, run.out), run.out


@pytest.mark.parametrize("arg, shown", [
    ("missing", "missing"),
    ("no/such/dir/file", "no/such/dir/file"),
    ("nomatch*", "nomatch*"),
    ("sub/?x?", "sub/?x?"),
])
def test_not_found_message(zyvrel, tmp_path, arg, shown):
    (tmp_path / "sub").mkdir()
    run = zyvrel.run(arg, cwd=tmp_path)
    assert run.rc == 1 and run.err == b""
    message = b'"' + dir_key(tmp_path) + b"/" + shown.encode() + b'" not found\n'
    assert re.fullmatch(re.escape(message) + NOTHING_READ, run.out), run.out


@pytest.mark.parametrize("arg, header", [
    ("./a/b/../x", "a"),
    ("a//b///x", "a/b"),
    ("a/./b/./x", "a/b"),
    ("link/x", "link"),           # a link is not resolved
    ("link/../a/x", "a"),         # '..' is folded lexically, not through the link
    ("a/", "a"),                  # a directory argument: its files
    ("a", "a"),
])
def test_header_shows_lexical_absolute_path(zyvrel, tmp_path, arg, header):
    write_file(tmp_path / "a/x", 10)
    write_file(tmp_path / "a/b/x", 11)
    (tmp_path / "link").symlink_to("a/b")
    listing = parse(zyvrel.run(arg, cwd=tmp_path).out)
    assert listing.headers() == [dir_key(tmp_path / header)]
    assert list(listing.digests()[dir_key(tmp_path / header)]) == [b"x"]


def test_absolute_argument_with_doubled_slash(zyvrel, hello):
    listing = parse(zyvrel.run("/" + str(hello / "hello.txt")).out)  # leading "//"
    assert listing.headers() == [dir_key(hello)]


def test_crlf_to_regular_file_lf_to_pipe(zyvrel, hello, tmp_path_factory):
    out_file = tmp_path_factory.mktemp("out") / "out.txt"
    args = ["--non_stop", "--md5", "hello.txt", "missing", "hello.txt"]
    with open(out_file, "wb") as f:
        to_file = zyvrel.run(*args, cwd=hello, stdout=f)
    piped = zyvrel.run(*args, cwd=hello)
    assert piped.rc == to_file.rc == 1  # "missing" failed
    data = out_file.read_bytes()
    assert b"\r\n" in data and re.search(rb"(?<!\r)\n", data) is None, data
    assert b"\r" not in piped.out
    assert not data.startswith(b"\xef\xbb\xbf") and not piped.out.startswith(b"\xef\xbb\xbf")
    # Same text apart from the line ends (and the timing figures of the total line).
    strip = re.compile(rb"\d+\.\dsec, \d+\.\dMiB/s")
    assert strip.sub(b"", data.replace(b"\r\n", b"\n")) == strip.sub(b"", piped.out)
    assert b'" not found\r\n' in data
    assert data.endswith(b"MiB/s\r\n") and b"\r\n\r\nTotal: 2files, " in data


# Names as the result line shows them: as they are, unless a control character (or a leading
# "$'") makes them quoted the way a POSIX shell reads $'...'.
ODD_NAMES = {
    "%s%n%x": "%s%n%x", "100%": "100%", "%ls%d": "%ls%d", "a\\b": "a\\b", "sp ace": "sp ace",
    "*star": "*star", "?q": "?q", "-dash": "-dash", ".dot": ".dot", "x" * 255: "x" * 255,
    "it's": "it's", "a$'b": "a$'b",
    "tab\tx": "$'tab\\tx'", "new\nline": "$'new\\nline'", "cr\rx": "$'cr\\rx'",
    "esc\x1b[1m": "$'esc\\x1b[1m'", "nel\u0085": "$'nel\\u0085'", "$'q'": "$'$\\'q\\''",
    "back\\slash\n": "$'back\\\\slash\\n'",
}


def test_odd_names_printed_as_they_are_or_quoted(zyvrel, tmp_path):
    for name in ODD_NAMES:
        (tmp_path / name).write_bytes(name.encode())
    run = zyvrel.run("--md5", tmp_path)
    assert run.rc == 0 and run.err == b""
    listing = parse(run.out)
    want = {shown.encode(): hashlib.md5(name.encode()).hexdigest()
            for name, shown in ODD_NAMES.items()}
    assert listing.digests() == {dir_key(tmp_path): want}
    assert listing.files == len(ODD_NAMES) and listing.messages() == []


def test_a_name_cannot_forge_a_result_line(zyvrel, tmp_path):
    """Whatever a name holds, each file gets exactly one line: a line break in a name cannot
    start a line that passes for another file's result or for the total."""
    forged = hashlib.md5(b"other").hexdigest()
    names = [f"x\n  md5 <{forged}>: other", "y\r  md5 <" + "0" * 32 + ">: z",
             "w\n\nTotal: 9files, 9.9MiB, 0.0sec, 0.0MiB"]
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(b"%d" % i)
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "in\ndir").write_bytes(b"deep")
    run = zyvrel.run("--md5", "--recur", tmp_path)
    assert run.rc == 0
    lines = run.lines()
    assert len(lines) == 1 + len(names) + 2 + 2  # header, names, sub header and file, total
    assert all(b"\r" not in line for line in lines)
    listing = parse(run.out)
    assert listing.files == len(names) + 1
    got = listing.digests()
    assert set(got[dir_key(tmp_path)]) == {b"$'" + n.encode().replace(b"\n", b"\\n")
                                           .replace(b"\r", b"\\r") + b"'" for n in names}
    assert got[dir_key(tmp_path / "sub")] == {b"$'in\\ndir'": hashlib.md5(b"deep").hexdigest()}


def test_quoted_directory_and_message_paths(zyvrel, tmp_path):
    d = tmp_path / "odd\ndir"
    d.mkdir()
    (d / "f").write_bytes(b"f")
    run = zyvrel.run("--md5", "--non_stop", d, d / "gone\tfile")
    quoted = b"$'" + os.fsencode(d).replace(b"\n", b"\\n") + b"'"
    assert run.lines()[:3] == [
        quoted + b"/ :", b"  md5 <" + hashlib.md5(b"f").hexdigest().encode() + b">: f",
        b'"$\'' + os.fsencode(d).replace(b"\n", b"\\n") + b'/gone\\tfile\'" not found']


def test_names_that_are_not_utf8(zyvrel, tmp_path):
    root = os.fsencode(tmp_path)
    names = [b"caf\xe9", "café".encode(), b"\xff\xfe raw", "日本語.txt".encode()]
    for i, name in enumerate(names):
        write_file(os.path.join(root, name), 100 + i)
    write_file(os.path.join(root, b"d\xff", b"inner"), 5)
    run = zyvrel.run("--recur", "--md5", root)
    assert run.rc == 0 and run.err == b""
    listing = parse(run.out)
    got = listing.digests()
    assert set(got) == {root, os.path.join(root, b"d\xff")}
    assert set(got[root]) == set(names)
    for i, name in enumerate(names):
        with open(os.path.join(root, name), "rb") as f:
            assert got[root][name] == hashlib.md5(f.read()).hexdigest()
        assert b": " + name + b"\n" in run.out
    assert b"\n" + root + b"/d\xff/ :\n" in run.out
    # The odd name as an argument of its own.
    listing = parse(zyvrel.run(os.path.join(root, b"caf\xe9")).out)
    assert listing.headers() == [root] and list(listing.digests()[root]) == [b"caf\xe9"]
