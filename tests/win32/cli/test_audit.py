# --audit= on Windows paths: manifests written with backslashes (this program's --format=gnu)
# or with forward slashes and a leading ".\" or "./" name the same files as the walk's
# backslashed full paths (through Z:); each status, and the exit codes.
import hashlib

from conftest import win_path


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def make(tmp_path):
    (tmp_path / "data" / "sub").mkdir(parents=True)
    (tmp_path / "data" / "a.txt").write_bytes(b"hello")
    (tmp_path / "data" / "sub" / "b.bin").write_bytes(b"bbb")
    (tmp_path / "data" / "c.txt").write_bytes(b"ccc")
    return tmp_path


def test_manifests_of_either_separator_audit_all_matched(zyvrel_win, tmp_path):
    data = make(tmp_path)
    own = zyvrel_win.run("--sha256", "--format=gnu", "--recur", "data", cwd=data)
    assert own.rc == 0
    (data / "own.sums").write_bytes(own.out)
    slashes = "".join(f"{sha256(c)}  {n}\n" for n, c in [("./data/a.txt", b"hello"),
                                                          (".\\data\\sub\\b.bin", b"bbb"),
                                                          ("data/c.txt", b"ccc")])
    (data / "slash.sums").write_text(slashes)
    for sums in ["own.sums", "slash.sums"]:
        run = zyvrel_win.run(f"--audit={sums}", "--recur", "data", cwd=data)
        assert (run.rc, run.out) == (0, b""), run.err_text()
        assert run.err_text() == (
            "zyvrel: audit: 3 matched, 0 changed, 0 new, 0 missing, 0 moved, 0 failed\n")
    # Names written in full match a walk typed relative to another folder.
    full = zyvrel_win.run("--sha256", "--format=gnu", "--recur", win_path(data / "data"), cwd=data)
    (data / "full.sums").write_bytes(full.out)
    run = zyvrel_win.run(f"--audit={win_path(data / 'full.sums')}", "--recur", "..",
                         cwd=data / "data" / "sub")
    assert (run.rc, run.out) == (0, b""), run.err_text()
    # Relative names are the working folder's, as a check reads them: from elsewhere they name
    # other files, and the tree's files show as moved from them.
    run = zyvrel_win.run(f"--audit={win_path(data / 'own.sums')}", "--recur", "..",
                         cwd=data / "data" / "sub")
    assert run.rc == 1 and run.err_text().endswith(" 3 moved, 0 failed\n")


def test_each_difference_and_the_exit_codes(zyvrel_win, tmp_path):
    data = make(tmp_path)
    own = zyvrel_win.run("--sha256", "--format=gnu", "--recur", "data", cwd=data)
    (data / "own.sums").write_bytes(own.out)
    (data / "data" / "a.txt").write_bytes(b"changed")
    (data / "data" / "c.txt").rename(data / "data" / "sub" / "c moved.txt")
    (data / "data" / "sub" / "b.bin").unlink()
    (data / "data" / "new.txt").write_bytes(b"new")
    run = zyvrel_win.run("--audit=own.sums", "--recur", "data", cwd=data)
    assert run.rc == 1
    lines = sorted(run.out.replace(b"\r\n", b"\n").splitlines())
    assert lines == [b"changed: data\\a.txt", b"missing: data\\sub\\b.bin",
                     b"moved: data\\c.txt -> data\\sub\\c moved.txt", b"new: data\\new.txt"]
    assert run.err_text() == (
        "zyvrel: audit: 0 matched, 1 changed, 1 new, 1 missing, 1 moved, 0 failed\n")
    assert zyvrel_win.run("--audit=own.sums", "--check", "data", cwd=data).rc == 255
