# Failures during a run and how far they stop it, with and without --non_stop: missing
# arguments, a path ending in a backslash that names no folder, an unreadable file and folder,
# a file that another program holds open for writing. Any failure makes the exit code 1.
import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import parse, win_dir_key, win_path

STOP = pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])


def body_lines(run, rc):
    """The lines before the total line; rc is 1 when something in the run failed, else 0."""
    assert (run.rc, run.err) == (rc, b"")
    parse(run.out)  # well-formed, with its total line
    return run.lines()[:-2]


def md5_line(data, name):
    return b"  md5 <%s>: %s" % (hashlib.md5(data).hexdigest().encode(), name)


@STOP
def test_missing_argument_stops_the_run_unless_non_stop(zyvrel_win, tmp_path, stop):
    (tmp_path / "a").write_bytes(b"a")
    args = ["--md5"] + ([] if stop else ["--non_stop"]) + ["missing", "a", "missing2", "a"]
    lines = body_lines(zyvrel_win.run(*args, cwd=tmp_path), 1)
    root = win_dir_key(tmp_path)
    if stop:
        assert lines == [b'"%s\\missing" not found' % root]
    else:
        assert lines == [b'"%s\\missing" not found' % root, root + b"\\ :", md5_line(b"a", b"a"),
                         b'"%s\\missing2" not found' % root, md5_line(b"a", b"a")]


@STOP
def test_path_ending_in_backslash_that_names_no_folder(zyvrel_win, tmp_path, stop):
    (tmp_path / "a").write_bytes(b"a")
    args = ["--md5"] + ([] if stop else ["--non_stop"]) + ["gone\\", "a"]
    lines = body_lines(zyvrel_win.run(*args, cwd=tmp_path), 1)
    assert lines[0].startswith(b"GetFullPathNameW2(") and lines[0].endswith(b') "gone\\"')
    assert lines[1:] == ([] if stop else [win_dir_key(tmp_path) + b"\\ :",
                                         md5_line(b"a", b"a")])


# d/: files and folders whose names sort (as Wine and NTFS list a folder: by upper-case name)
# so that folders come before and after the unreadable file; one folder cannot be listed.
FILES = ["g0", "g1", "g2", "g3", "m_bad", "n_after"]
FOLDERS = {"k0": ["k0_f"], "k0/deep": ["deep_f"], "k1": ["k1_f"], "k2": ["k2_f"],
           "p0": ["p0_f"]}
BAD, LOCKED = "m_bad", "k1"


def model(d, *, stop, recur):
    """The lines of a --md5 run over d before the total line."""
    out, last_header = [], [None]

    def walk(path):
        if os.path.basename(path) == LOCKED:
            out.append(b'"%s\\*" not found' % win_dir_key(path))
            return False
        subdirs, checked = [], False
        for name in sorted(os.listdir(path), key=str.upper):
            full = os.path.join(path, name)
            if os.path.isdir(full):
                if recur:
                    subdirs.append(full)
                continue
            if not checked:
                checked = True
                if last_header[0] != path:
                    out.append(win_dir_key(path) + b"\\ :")
                    last_header[0] = path
            if name == BAD:
                out.append(b'Can\'t open "%s" (5)' % name.encode())
                if stop:
                    break
            else:
                with open(full, "rb") as f:
                    out.append(md5_line(f.read(), name.encode()))
        for s in subdirs:
            if not walk(s) and stop:
                break
        return True

    walk(str(d))
    return out


@pytest.fixture
def unreadable_tree(wine, tmp_path):
    if not wine.enforces_permissions:
        pytest.skip("the Wine server here reads files whatever their mode")
    d = tmp_path / "d"
    for i, rel in enumerate(FILES + [f"{k}/{n}" for k, names in FOLDERS.items() for n in names]):
        (d / rel).parent.mkdir(parents=True, exist_ok=True)
        (d / rel).write_bytes(bytes([i]) * (100 + i))
    os.chmod(d / BAD, 0)
    os.chmod(d / LOCKED, 0)
    yield d
    os.chmod(d / LOCKED, 0o755)


@pytest.mark.parametrize("recur", [False, True], ids=["flat", "recur"])
@STOP
def test_unreadable_file_and_folder(zyvrel_win, unreadable_tree, stop, recur):
    args = ["--md5"] + ([] if stop else ["--non_stop"]) + (["--recur"] if recur else [])
    lines = body_lines(zyvrel_win.run(*args, win_path(unreadable_tree)), 1)
    assert lines == model(unreadable_tree, stop=stop, recur=recur)


HOLDER_SOURCE = r"""
#include <windows.h>
/* Opens the file named by its argument for writing (sharing reading and writing), says "held"
   on standard output, and keeps it open until its standard input ends. */
int wmain(int argc, wchar_t **argv) {
  DWORD n;
  char c;
  HANDLE h = argc > 1 ? CreateFileW(argv[1], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    NULL, OPEN_EXISTING, 0, NULL) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) return 2;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &n, NULL);
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, NULL) && n) {}
  CloseHandle(h);
  return 0;
}
"""


@pytest.fixture(scope="module")
def holder_exe(tmp_path_factory):
    cc = shutil.which("i686-w64-mingw32-gcc-posix") or shutil.which("i686-w64-mingw32-gcc")
    if not cc:
        pytest.skip("no i686-w64-mingw32 compiler to build the file holder")
    folder = tmp_path_factory.mktemp("holder")
    (folder / "holder.c").write_text(HOLDER_SOURCE)
    subprocess.run([cc, "-municode", "-O2", "-o", str(folder / "holder.exe"),
                    str(folder / "holder.c")], check=True, timeout=120)
    return str(folder / "holder.exe")


def test_file_held_open_for_writing_cannot_be_opened(wine, zyvrel_win, holder_exe, tmp_path):
    """Only reading is shared: a file another program writes to fails at the open."""
    (tmp_path / "held").write_bytes(b"held")
    (tmp_path / "other").write_bytes(b"other")
    holder = wine.popen(holder_exe, win_path(tmp_path / "held"), stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        lines = body_lines(zyvrel_win.run("--md5", "held", "other", cwd=tmp_path), 1)
    finally:
        holder.stdin.close()
        assert holder.wait(timeout=60) == 0
    assert lines == [win_dir_key(tmp_path) + b"\\ :", b'Can\'t open "held" (32)',
                     md5_line(b"other", b"other")]
    # Once it is closed, the same file is read, and nothing failed.
    assert body_lines(zyvrel_win.run("--md5", "held", cwd=tmp_path), 0)[1] == md5_line(b"held",
                                                                                       b"held")
