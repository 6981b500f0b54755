# --format=json: JSON Lines checked against os.stat and hashlib, names of every byte that come
# back exactly (through --check too), the error objects, the total on standard error.
import base64
import errno
import hashlib
import json
import os
import socket
from datetime import datetime, timezone

import pytest


def utc(ns):
    seconds, rest = divmod(ns, 10**9)
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S") + \
        f".{rest:09d}Z"


def objects(out):
    assert out.endswith(b"\n")
    lines = out[:-1].split(b"\n")
    return [json.loads(line) for line in lines]


def name_bytes(obj):
    if "name_b64" in obj:
        return base64.b64decode(obj["name_b64"], validate=True)
    return obj["name"].encode()


def test_fields_are_those_of_stat_and_hashlib(zyvrel, tmp_path):
    tree = tmp_path / "t"
    (tree / "sub").mkdir(parents=True)
    contents = {b"t/a.txt": b"hello\n", b"t/empty": b"", b"t/sub/big": os.urandom(3 * 1048576 + 7)}
    for name, data in contents.items():
        (tmp_path / os.fsdecode(name)).write_bytes(data)
    r = zyvrel.run("--format=json", "--recur", "--sha256", "t", cwd=tmp_path)
    assert r.rc == 0, r.err
    # Standard output holds the objects alone; the total line is on standard error.
    assert r.err.startswith(b"Total: ") and r.err.count(b"\n") == 1
    got = objects(r.out)
    assert sorted(name_bytes(o) for o in got) == sorted(contents)
    # The walk's order: the folder's files, then its subfolder's.
    assert name_bytes(got[-1]) == b"t/sub/big"
    for o in got:
        st = os.stat(tmp_path / o["name"])
        data = contents[o["name"].encode()]
        assert o["size"] == st.st_size == len(data)
        assert o["mtime"] == utc(st.st_mtime_ns)
        assert o["ctime"] == utc(st.st_ctime_ns)
        assert o["ino"] == st.st_ino
        assert o["algo"] == "sha256"
        assert o["digest"] == hashlib.sha256(data).hexdigest()
        assert "digests" not in o and "dev" not in o


def test_several_digests_in_one_object(zyvrel, tmp_path):
    data = os.urandom(100000)
    (tmp_path / "f").write_bytes(data)
    r = zyvrel.run("--format=json", "--algos=sha1,md5,sha512", "f", cwd=tmp_path)
    assert r.rc == 0, r.err
    [o] = objects(r.out)
    assert list(o["digests"]) == ["sha1", "md5", "sha512"]
    for label, h in (("sha1", hashlib.sha1), ("md5", hashlib.md5), ("sha512", hashlib.sha512)):
        assert o["digests"][label] == h(data).hexdigest()
    # A simple consumer reads the first.
    assert (o["algo"], o["digest"]) == ("sha1", hashlib.sha1(data).hexdigest())
    # Each of them checks.
    (tmp_path / "m.json").write_bytes(r.out)
    for option in ("--sha1", "--md5", "--sha512"):
        c = zyvrel.run("--check", option, "m.json", cwd=tmp_path)
        assert (c.rc, c.out) == (0, b"f: OK\n"), c.err


def test_names_of_every_byte_round_trip(zyvrel, tmp_path):
    tree = tmp_path / "d"
    tree.mkdir()
    names = [b"n" + bytes([b]) + b"x" for b in range(1, 256) if b != ord("/")]
    names += ["é€😀".encode(), b"\xc3", b"\xed\xa0\x80", b"-", b" lead", b"trail "]
    for i, n in enumerate(names):
        with open(os.path.join(os.fsencode(tree), n), "wb") as f:
            f.write(b"%d" % i)
    listed = sorted(b"d/" + n for n in os.listdir(os.fsencode(tree)))
    r = zyvrel.run("--format=json", "--md5", "d", cwd=tmp_path)
    assert r.rc == 0, r.err
    got = objects(r.out)
    assert sorted(name_bytes(o) for o in got) == listed
    for o in got:
        raw = name_bytes(o)
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError:
            assert "name_b64" in o
            assert o["name"] == raw.decode("utf-8", "replace") or "\ufffd" in o["name"]
        else:
            assert "name_b64" not in o and o["name"] == text
        with open(os.path.join(os.fsencode(tmp_path), raw), "rb") as f:
            assert o["digest"] == hashlib.md5(f.read()).hexdigest()
    manifest = tmp_path / "m.json"
    manifest.write_bytes(r.out)
    c = zyvrel.run("--check", "--quiet", "m.json", cwd=tmp_path)
    assert (c.rc, c.out) == (0, b""), c.err
    # The exact bytes are opened: a changed file with an odd name fails as that file.
    odd = os.path.join(os.fsencode(tree), b"n\xffx")
    with open(odd, "ab") as f:
        f.write(b"!")
    c = zyvrel.run("--check", "--quiet", "m.json", cwd=tmp_path)
    assert c.rc == 1
    assert c.out == b"d/n\xffx: FAILED\n"


def test_failures_are_error_objects(zyvrel, tmp_path):
    (tmp_path / "ok").write_bytes(b"1")
    os.symlink("nowhere", tmp_path / "dangling")
    os.mkfifo(tmp_path / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "sock"))
    try:
        r = zyvrel.run("--format=json", "--non_stop", "--xxh", "dangling", "ok", "sock",
                       cwd=tmp_path)
    finally:
        sock.close()
    assert r.rc == 1
    got = objects(r.out)
    assert got[0] == {"name": "dangling", "error": os.strerror(errno.ENOENT)}
    assert got[1]["name"] == "ok" and got[1]["algo"] == "xxhash"
    assert got[2] == {"name": "sock", "error": "not a regular file"}
    # The text forms' lines on standard error still say it.
    assert f"zyvrel: dangling: {os.strerror(errno.ENOENT)}\n".encode() in r.err
    assert b"zyvrel: sock: not a regular file\n" in r.err
    # A check of such a manifest passes over the failures' objects.
    (tmp_path / "m.json").write_bytes(r.out)
    c = zyvrel.run("--check", "m.json", cwd=tmp_path)
    assert (c.rc, c.out) == (0, b"ok: OK\n"), c.err


@pytest.mark.parametrize("args, word", [
    (["--format=json", "--zero", "f"], "--zero"),
    (["--check", "--format=json", "m"], "--format=json"),
])
def test_refused_combinations(zyvrel, tmp_path, args, word):
    r = zyvrel.run(*args, cwd=tmp_path)
    assert r.rc == 255
    assert r.err.startswith(f"zyvrel: '{word}': not with ".encode())
    assert r.out == b""
