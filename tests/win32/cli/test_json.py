# JSON Lines and --update on Windows paths: names as typed with their backslashes, the facts of
# the file, --check of the objects, and an update that keeps an unchanged file's digest and
# renames its new version over the old manifest (MoveFileExW).
import hashlib
import json
import os
import re
from datetime import datetime, timezone

import pytest

STAMP = re.compile(r"\A\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z\Z")


@pytest.fixture
def data(tmp_path):
    (tmp_path / "data" / "sub").mkdir(parents=True)
    (tmp_path / "data" / "a.txt").write_bytes(b"hello")
    (tmp_path / "data" / "sub" / "b.bin").write_bytes(b"bbb")
    (tmp_path / "data" / "sub" / "\u00e9t\u00e9 \U0001f600.txt").write_bytes(b"summer")
    return tmp_path


def utc(ns):
    seconds, rest = divmod(ns, 10**9)
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + \
        f".{rest:09d}Z"


def objects(out):
    assert out.endswith(b"\n") and b"\r" not in out
    return [json.loads(line) for line in out[:-1].split(b"\n")]


def test_objects_name_the_files_as_typed(zyvrel_win, data):
    r = zyvrel_win.run("--format=json", "--sha256", "--recur", "data", cwd=data)
    assert r.rc == 0, r.err
    got = objects(r.out)
    want = {"data\\a.txt": b"hello", "data\\sub\\b.bin": b"bbb",
            "data\\sub\\\u00e9t\u00e9 \U0001f600.txt": b"summer"}
    assert sorted(o["name"] for o in got) == sorted(want)
    for o in got:
        assert "name_b64" not in o
        assert o["size"] == len(want[o["name"]])
        assert o["digest"] == hashlib.sha256(want[o["name"]]).hexdigest()
        assert STAMP.match(o["mtime"]) and STAMP.match(o["ctime"])
        assert isinstance(o["ino"], int)
    # The file's time as the Linux side sees it, to the 100 ns that Windows keeps.
    a = next(o for o in got if o["name"] == "data\\a.txt")
    assert a["mtime"] == utc(os.stat(data / "data" / "a.txt").st_mtime_ns // 100 * 100)
    (data / "m.json").write_bytes(r.out)
    c = zyvrel_win.run("--check", "--quiet", "m.json", cwd=data)
    assert (c.rc, c.out) == (0, b""), c.err


def test_update_keeps_what_did_not_change(zyvrel_win, data):
    r = zyvrel_win.run("--update=m.json", "--sha256", "--recur", "data", cwd=data)
    assert (r.rc, r.out) == (0, b""), r.err
    first = objects((data / "m.json").read_bytes())
    (data / "data" / "a.txt").write_bytes(b"hello, world")
    r = zyvrel_win.run("--update=m.json", "--recur", "data", cwd=data)
    assert r.rc == 0, r.err
    assert "3 files listed, 2 unchanged (not read), 1 hashed, 0 dropped" in r.err_text()
    now = {o["name"]: o for o in objects((data / "m.json").read_bytes())}
    assert now["data\\a.txt"]["digest"] == hashlib.sha256(b"hello, world").hexdigest()
    for o in first:
        if o["name"] != "data\\a.txt":
            assert now[o["name"]] == o
    assert sorted(os.listdir(data)) == ["data", "m.json"]
