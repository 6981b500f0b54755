# The exact bytes of zyvrel.exe's output: result, header, total and not-found lines; line ends by
# kind of standard output (pipe: LF, disk file: CR LF, both UTF-8 without a byte-order mark);
# how each form of path is shown (drive, drive root, \\?\, \\server\share, \\?\UNC\); headers
# across arguments. The exit code is 1 exactly when an argument or a file failed.
import hashlib
import re

import pytest

from conftest import MiB, crlf_to_lf, mib_text, parse, win_dir_key, win_path, write_file

HELLO_MD5 = hashlib.md5(b"hello").hexdigest()
TIMES = rb"\d+\.\dsec, \d+\.\dMiB/s\n"


def total_re(files, nbytes):
    return rb"\nTotal: %dfiles, %sMiB, " % (files, mib_text(nbytes).encode()) + TIMES


@pytest.fixture
def hello(tmp_path):
    (tmp_path / "hello.txt").write_bytes(b"hello")
    return tmp_path


def test_result_header_and_total_lines(zyvrel_win, hello):
    run = zyvrel_win.run("--md5", "hello.txt", cwd=hello)
    assert run.rc == 0 and run.err == b""
    head = win_dir_key(hello) + b"\\ :\n  md5 <" + HELLO_MD5.encode() + b">: hello.txt\n"
    assert re.fullmatch(re.escape(head) + total_re(1, 5), run.out), run.out


def test_empty_file_has_empty_digest_and_is_not_counted(zyvrel_win, tmp_path):
    (tmp_path / "empty").write_bytes(b"")
    listing = parse(zyvrel_win.run("--sha256", win_path(tmp_path / "empty")).out)
    assert listing.digests() == {win_dir_key(tmp_path): {b"empty": hashlib.sha256().hexdigest()}}
    assert (listing.files, listing.mib, listing.rate) == (0, "0.0", "0.0")


def test_total_line_counts_files_and_mib(zyvrel_win, tmp_path):
    sizes = {"a": MiB, "b": MiB // 2, "c": 1, "empty": 0, "sub/d": 3 * MiB + 77}
    for name, size in sizes.items():
        write_file(tmp_path / name, size)
    flat = sum(v for k, v in sizes.items() if "/" not in k)
    run = zyvrel_win.run(win_path(tmp_path))
    assert re.search(total_re(3, flat) + rb"\Z", run.out), run.out
    run = zyvrel_win.run("--recur", win_path(tmp_path))
    assert re.search(total_re(4, sum(sizes.values())) + rb"\Z", run.out), run.out


def test_nothing_read_total_line(zyvrel_win, tmp_path):
    (tmp_path / "only_a_folder").mkdir()
    run = zyvrel_win.run(win_path(tmp_path))  # nothing to hash: no header either
    assert run.rc == 0
    assert re.fullmatch(rb"\nTotal: 0files, 0\.0MiB, \d+\.\dsec, 0\.0MiB/s\n", run.out), run.out


@pytest.mark.parametrize("arg", ["missing", "no\\such\\dir\\file", "nomatch*", "sub\\?x?"])
def test_not_found_message_shows_the_pattern(zyvrel_win, tmp_path, arg):
    (tmp_path / "sub").mkdir()
    run = zyvrel_win.run(arg, cwd=tmp_path)
    assert (run.rc, run.err) == (1, b"")
    shown = win_dir_key(tmp_path) + b"\\" + arg.encode()
    assert parse(run.out).leading == [b'"%s" not found' % shown]


def test_line_ends_and_utf8_by_kind_of_output(zyvrel_win, tmp_path):
    """The same run to a pipe and to a disk file: identical UTF-8 text, LF against CR LF."""
    d = tmp_path / "dir ü"
    names = ["ü€中.txt", "𝄞 clef.bin", "plain"]
    for i, name in enumerate(names):
        (d / name).parent.mkdir(exist_ok=True)
        (d / name).write_bytes(b"%d" % i)
    args = ["--non_stop", "--md5", win_path(d), win_path(d / "gone€")]
    piped = zyvrel_win.run(*args)
    out_file = tmp_path / "out.txt"
    with open(out_file, "wb") as f:
        to_file = zyvrel_win.run(*args, stdout=f)
    assert piped.rc == to_file.rc == 1 and piped.err == to_file.err == b""  # gone€ failed
    data = out_file.read_bytes()
    assert b"\r" not in piped.out
    assert not data.startswith(b"\xef\xbb\xbf") and not piped.out.startswith(b"\xef\xbb\xbf")
    strip = re.compile(rb"\d+\.\dsec, \d+\.\dMiB/s")
    assert strip.sub(b"", crlf_to_lf(data)) == strip.sub(b"", piped.out)
    listing = parse(piped.out)
    assert listing.digests() == {win_dir_key(d): {
        n.encode(): hashlib.md5(b"%d" % i).hexdigest() for i, n in enumerate(names)}}
    assert listing.messages() == ['"{}" not found'.format(win_path(d / "gone€")).encode()]
    assert data.startswith(win_dir_key(d) + b"\\ :\r\n") and data.endswith(b"MiB/s\r\n")


@pytest.fixture
def forms(wine, tmp_path):
    """top/ with a file and a subfolder, reachable as Z:\\...\\top, as drive root and (where
    this Wine resolves network names) as \\\\zyvsrv\\share. Yields {name: prefix} for the rows."""
    top = tmp_path / "top"
    (top / "sub").mkdir(parents=True)
    (top / "h.txt").write_bytes(b"hello")
    (top / "sub" / "x").write_bytes(b"x")
    with wine.map_drive(top) as root, wine.map_share(top) as share:
        yield {"Z": win_path(top), "drive": root.rstrip("\\"), "share": share,
               "shares": wine.shares_supported(tmp_path)}


# (argument, recur, expected lines before the total); {Z}, {drive} and {share} stand for the
# names of top/. A drive path is shown from its letter, a network path from one backslash, a
# path typed with \\?\ as typed.
PATH_FORMS = [
    ("{Z}", True, ["{Z}\\ :", "  md5 <H>: h.txt", "{Z}\\sub\\ :", "  md5 <X>: x"]),
    ("{drive}\\", True, ["{drive}\\ :", "  md5 <H>: h.txt", "{drive}\\sub\\ :", "  md5 <X>: x"]),
    ("{drive}\\sub\\x", False, ["{drive}\\sub\\ :", "  md5 <X>: x"]),
    ("{drive}\\missing", False, ['"{drive}\\missing" not found']),
    ("\\\\?\\{Z}\\h.txt", False, ["\\\\?\\{Z}\\ :", "  md5 <H>: h.txt"]),
    ("\\\\?\\{Z}\\sub", False, ["\\\\?\\{Z}\\sub\\ :", "  md5 <X>: x"]),
    ("\\\\?\\{Z}\\missing", False, ['"\\\\?\\{Z}\\missing" not found']),
    ("{share}", True, ["{share1}\\ :", "  md5 <H>: h.txt", "{share1}\\sub\\ :", "  md5 <X>: x"]),
    ("{share}\\sub\\x", False, ["{share1}\\sub\\ :", "  md5 <X>: x"]),
    ("{share}\\missing", False, ['"{share1}\\missing" not found']),
    ("\\\\?\\UNC\\{share2}\\sub", False, ["\\\\?\\UNC\\{share2}\\sub\\ :", "  md5 <X>: x"]),
]


@pytest.mark.parametrize("arg, recur, lines", PATH_FORMS, ids=[r[0] for r in PATH_FORMS])
def test_how_each_path_form_is_shown(zyvrel_win, forms, arg, recur, lines):
    if "share" in arg and not forms["shares"]:
        pytest.skip("this Wine does not resolve \\\\server\\share names (dosdevices/unc)")
    names = dict(forms, share1=forms["share"][1:], share2=forms["share"][2:])
    digests = {"H": HELLO_MD5, "X": hashlib.md5(b"x").hexdigest()}

    def fill(text):
        text = text.format(**names)
        return re.sub(r"<([HX])>", lambda m: "<%s>" % digests[m[1]], text).encode()

    run = zyvrel_win.run("--md5", *(["--recur"] if recur else []), fill(arg).decode())
    failed = any("not found" in line for line in lines)
    assert (run.rc, run.err) == (1 if failed else 0, b"")
    parse(run.out)
    assert run.lines()[:-2] == [fill(line) for line in lines]


@pytest.fixture
def two_dirs(tmp_path):
    for rel in ["d/f1", "d/f2", "d/g", "d/sub/s1"]:
        write_file(tmp_path / rel, 10)
    return tmp_path


@pytest.mark.parametrize("args, blocks", [
    (["d\\f1", "d\\f2"], [("d", ["f1", "f2"])]),
    # Headers compare letter case exactly; the name is shown as stored, not as typed.
    (["d\\f1", "D\\F2"], [("d", ["f1"]), ("D", ["f2"])]),
    (["d\\f?"], [("d", ["f1", "f2"])]),
    (["d/sub/s1", "d\\.\\sub\\..\\g"], [("d\\sub", ["s1"]), ("d", ["g"])]),
    (["--recur", "d", "d\\g"], [("d", ["f1", "f2", "g"]), ("d\\sub", ["s1"]), ("d", ["g"])]),
    (["d\\", "missing", "d\\g"], [("d", ["f1", "f2", "g", "g"])]),  # one header for both
], ids=lambda v: " ".join(v) if isinstance(v, list) and isinstance(v[0], str) else None)
def test_headers_across_arguments(zyvrel_win, two_dirs, args, blocks):
    run = zyvrel_win.run("--non_stop", *args, cwd=two_dirs)
    assert run.rc == (1 if "missing" in args else 0)
    got = [(d, sorted(ev[3] for ev in events if ev[0] == "result"))
           for d, events in parse(run.out).blocks]
    base = win_dir_key(two_dirs) + b"\\"
    assert got == [(base + d.encode(), sorted(n.encode() for n in names)) for d, names in blocks]
