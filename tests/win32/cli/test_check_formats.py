# The newer modes on Windows paths: --format=gnu|bsd names as typed, backslashes and all;
# --check of the program's own output (headers "Z:\...\ :", drive roots, \\?\ and network
# folders) and of GNU lines; missing sums and listed files (exit code 1 and the system's reason);
# a parallel run against a serial one on a tree with failures; --help.
import hashlib
import os
import re

import pytest

from conftest import USAGE, crlf_to_lf, win_path

TOTAL = re.compile(rb"\nTotal: (\d+)files, (\d+\.\d)MiB, [^\n]*\n\Z")

# The system's words for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND: Wine's and Windows'.
NOT_FOUND = r"(File not found|The system cannot find the file specified)"
PATH_NOT_FOUND = r"(Path not found|The system cannot find the path specified)"


def sha256(data):
    return hashlib.sha256(data).hexdigest().encode()


@pytest.fixture
def data(tmp_path):
    """data\\a.txt and data\\sub\\b.bin below the working folder."""
    (tmp_path / "data" / "sub").mkdir(parents=True)
    (tmp_path / "data" / "a.txt").write_bytes(b"hello")
    (tmp_path / "data" / "sub" / "b.bin").write_bytes(b"bbb")
    return tmp_path


A, B = sha256(b"hello"), sha256(b"bbb")

# (arguments, the names the lines give): each name is the argument as typed and the path below
# it. A backslash is the separator here, so no name is escaped and no line begins with one.
NAMES_AS_TYPED = [
    (["--recur", "data"], [(A, b"data\\a.txt"), (B, b"data\\sub\\b.bin")]),
    (["--recur", "data\\"], [(A, b"data\\a.txt"), (B, b"data\\sub\\b.bin")]),
    (["data\\sub\\b.bin", "data/a.txt"], [(B, b"data\\sub\\b.bin"), (A, b"data/a.txt")]),
    (["data\\sub\\b.b?n", ".\\data\\sub"], [(B, b"data\\sub\\b.bin"), (B, b".\\data\\sub\\b.bin")]),
    (["{Z}\\data\\sub"], [(B, b"{Z}\\data\\sub\\b.bin")]),
]


@pytest.mark.parametrize("args, want", NAMES_AS_TYPED, ids=[" ".join(r[0]) for r in NAMES_AS_TYPED])
def test_interchange_names_keep_backslashes_as_typed(zyvrel_win, data, args, want):
    z = win_path(data)
    args = [a.replace("{Z}", z) for a in args]
    want = [(h, n.replace(b"{Z}", z.encode())) for h, n in want]
    gnu = zyvrel_win.run("--sha256", "--format=gnu", *args, cwd=data)
    assert (gnu.rc, gnu.err) == (0, b"")
    assert gnu.out == b"".join(b"%s  %s\n" % (h, n) for h, n in want)
    bsd = zyvrel_win.run("--sha256", "--format=bsd", *args, cwd=data)
    assert (bsd.rc, bsd.err) == (0, b"")
    assert bsd.out == b"".join(b"SHA256 (%s) = %s\n" % (n, h) for h, n in want)
    # Both read back from the same folder, every file found by the name the line gives.
    for form, out in (("gnu", gnu.out), ("bsd", bsd.out)):
        (data / f"{form}.sums").write_bytes(out)
        check = zyvrel_win.run("--check", f"{form}.sums", cwd=data)
        assert (check.rc, check.err) == (0, b""), check.err_text()
        assert check.out == b"".join(b"%s: OK\n" % n for _, n in want)


def test_gnu_lines_go_to_a_file_with_lf_ends(zyvrel_win, data):
    with open(data / "sums", "wb") as f:
        run = zyvrel_win.run("--sha256", "--format=gnu", "--recur", "data", cwd=data, stdout=f)
    assert (run.rc, run.err) == (0, b"")
    assert (data / "sums").read_bytes() == b"%s  data\\a.txt\n%s  data\\sub\\b.bin\n" % (A, B)


@pytest.fixture
def forms(wine, tmp_path):
    """top\\ with a file and a subfolder, as Z:\\...\\top, as a drive root, and as a network
    share where this Wine resolves those. Yields the argument of each form."""
    top = tmp_path / "top"
    (top / "sub").mkdir(parents=True)
    (top / "h.txt").write_bytes(b"hello")
    (top / "sub" / "x").write_bytes(b"x")
    with wine.map_drive(top) as root, wine.map_share(top) as share:
        yield {"Z": win_path(top), "drive": root, "long": "\\\\?\\" + win_path(top),
               "share": share, "unc": "\\\\?\\UNC\\" + share[2:],
               "shares": wine.shares_supported(tmp_path)}


# (form, the folder the check names the files in). A network folder's headers show it from its
# second backslash; the check names it in full.
OWN_FORMS = [("Z", "{Z}"), ("drive", "{drive}"), ("long", "{long}"), ("share", "{share}"),
             ("unc", "{unc}")]


@pytest.mark.parametrize("form, folder", OWN_FORMS, ids=[r[0] for r in OWN_FORMS])
def test_check_reads_its_own_output(zyvrel_win, forms, tmp_path, form, folder):
    if form in ("share", "unc") and not forms["shares"]:
        pytest.skip("this Wine does not resolve \\\\server\\share names (dosdevices/unc)")
    folder = folder.format(**forms).rstrip("\\").encode()
    sums = tmp_path / "own.txt"
    with open(sums, "wb") as f:  # CR LF lines, a header per folder and the total line
        made = zyvrel_win.run("--md5", "--recur", forms[form], stdout=f)
    assert made.rc == 0 and re.search(rb"\\ :\r\n", sums.read_bytes())
    names = [folder + b"\\h.txt", folder + b"\\sub\\x"]
    run = zyvrel_win.run("--check", win_path(sums))
    assert (run.rc, run.err) == (0, b""), run.err_text()
    assert run.out == b"%s: OK\n%s: OK\n" % tuple(names)
    # A changed file no longer matches.
    (tmp_path / "top" / "sub" / "x").write_bytes(b"y")
    run = zyvrel_win.run("--check", win_path(sums))
    assert run.rc == 1 and run.out == b"%s: OK\n%s: FAILED\n" % tuple(names)
    assert run.err_text() == "zyvrel: WARNING: 1 computed checksum did NOT match\n"


# (sums files: name -> text, or None for none; arguments; stdout; stderr as a pattern)
MISSING = [
    ({}, ["missing.sums"], b"", r"zyvrel: missing\.sums: " + NOT_FOUND + r"\n"),
    ({"s": b"%s  data\\gone.bin\n%s  data\\a.txt\n" % (A, A)}, ["s"],
     b"data\\gone.bin: FAILED open or read\ndata\\a.txt: OK\n",
     r"zyvrel: data\\gone\.bin: " + NOT_FOUND + r"\n"
     r"zyvrel: WARNING: 1 listed file could not be read\n"),
    ({"s": b"%s  no\\such\\dir\\a.txt\n" % A}, ["s"],
     b"no\\such\\dir\\a.txt: FAILED open or read\n",
     r"zyvrel: no\\such\\dir\\a\.txt: " + PATH_NOT_FOUND + r"\n"
     r"zyvrel: WARNING: 1 listed file could not be read\n"),
    # One sums file missing does not keep the next from being checked.
    ({"s": b"%s  data\\sub\\b.bin\n" % B}, ["gone\\x.sums", "s"], b"data\\sub\\b.bin: OK\n",
     r"zyvrel: gone\\x\.sums: " + PATH_NOT_FOUND + r"\n"),
]


@pytest.mark.parametrize("files, args, out, err", MISSING, ids=["sums", "listed", "folder",
                                                                "next_sums"])
def test_missing_sums_or_listed_file_fails_with_the_reason(zyvrel_win, data, files, args, out,
                                                           err):
    for name, text in files.items():
        (data / name).write_bytes(text)
    run = zyvrel_win.run("--check", *args, cwd=data)
    assert (run.rc, run.out) == (1, out)
    assert re.fullmatch(err, run.err_text()), run.err_text()


def comparable(run):
    """stdout without the total line's time and rate, which differ from run to run."""
    m = TOTAL.search(run.out)
    assert m, run.out[-300:]
    return run.out[:m.start()], m.group(1), m.group(2)


@pytest.fixture
def failing_tree(wine, tmp_path):
    """Folders of files of many sizes (empty ones too), a file that cannot be opened in the
    middle of one folder and a folder that cannot be listed."""
    if not wine.enforces_permissions:
        pytest.skip("the Wine server here reads files whatever their mode")
    top = tmp_path / "t"
    seed = 0
    for d in range(4):
        for sub in ("", "sub"):
            folder = top / f"d{d}" / sub
            folder.mkdir(parents=True, exist_ok=True)
            for i in range(12):
                seed += 1
                size = (seed * 7919) % 300000 if i % 4 else 0
                (folder / f"f{i:02d}").write_bytes(os.urandom(size))
    os.chmod(top / "d1" / "f05", 0)
    os.chmod(top / "d2" / "sub", 0)
    yield top
    os.chmod(top / "d2" / "sub", 0o755)


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_parallel_run_prints_what_a_serial_run_prints(zyvrel_win, failing_tree, stop):
    args = ["--md5", "--recur"] + ([] if stop else ["--non_stop"]) + [win_path(failing_tree)]
    serial, parallel = (zyvrel_win.run(f"--jobs={jobs}", *args) for jobs in (1, 4))
    assert (serial.rc, serial.err) == (1, b"")
    assert b"\n" + b"Can't open \"f05\" (5)\n" in serial.out
    assert b"%s\\d2\\sub\\*\" not found\n" % win_path(failing_tree).encode() in serial.out
    assert (parallel.rc, parallel.err) == (serial.rc, serial.err)
    assert comparable(parallel) == comparable(serial)


@pytest.mark.parametrize("word", ["--help", "/-help"])
def test_help_goes_to_stdout_and_exits_0(zyvrel_win, tmp_path, word):
    piped = zyvrel_win.run(word, cwd=tmp_path)
    assert (piped.rc, piped.err) == (0, b"")
    assert piped.out.startswith(USAGE.splitlines(keepends=True)[0].encode())
    for option in [b"--check", b"--format=gnu", b"--format=bsd", b"--jobs=N", b"Exit codes"]:
        assert option in piped.out
    with open(tmp_path / "help.txt", "wb") as f:
        to_file = zyvrel_win.run(word, cwd=tmp_path, stdout=f)
    assert (to_file.rc, to_file.err) == (0, b"")
    assert crlf_to_lf((tmp_path / "help.txt").read_bytes()) == piped.out
