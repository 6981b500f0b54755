# --update=SUMS: a manifest brought up to date, checked against hashlib and the peers; which
# files are read (strace, the fault injector); the atomic replacement under SIGKILL, SIGINT and
# SIGTERM at any moment, on a full file system and in a read-only folder; the exit codes.
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import SANITIZED

TEMP_END = b".zyvrel-tmp"


def tree_files(root, top=b"d"):
    """{name as the manifest lists it: bytes} for every file below root/top."""
    out = {}
    base = os.fsencode(root)
    for dirpath, _, files in os.walk(os.path.join(base, top)):
        for f in files:
            full = os.path.join(dirpath, f)
            out[os.path.relpath(full, base)] = full
    return out


def manifest_objects(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data == b"" or data.endswith(b"\n")
    objs = [json.loads(line) for line in data.splitlines()]
    for o in objs:
        o["raw"] = base64.b64decode(o["name_b64"]) if "name_b64" in o else o["name"].encode()
    return objs


def assert_up_to_date(root, manifest, algo="sha256"):
    """The manifest lists every file of the tree once, each with its digest and stamp."""
    objs = manifest_objects(manifest)
    files = tree_files(root)
    assert sorted(o["raw"] for o in objs) == sorted(files)
    for o in objs:
        path = files[o["raw"]]
        with open(path, "rb") as f:
            assert o["digest"] == hashlib.new(algo, f.read()).hexdigest(), o["raw"]
        st = os.stat(path)
        assert (o["size"], o["ino"]) == (st.st_size, st.st_ino)


def make_tree(root, count=12, size=3000):
    d = os.path.join(root, "d")
    os.makedirs(os.path.join(d, "sub"), exist_ok=True)
    for i in range(count):
        folder = d if i % 2 else os.path.join(d, "sub")
        with open(os.path.join(folder, f"f{i:03d}"), "wb") as f:
            f.write(os.urandom(size + i))


def opened_files(log, root):
    """The regular files below root that a run opened, from an strace log."""
    out = set()
    with open(log, "rb") as f:
        for line in f:
            m = re.search(rb'open(?:at)?\((?:AT_FDCWD, )?"([^"]+)", ([A-Z_|]+)', line)
            if not m or b"O_DIRECTORY" in m.group(2) or b"= -1" in line:
                continue
            path = m.group(1)
            if path.startswith(os.fsencode(root) + b"/d/"):
                out.add(os.path.relpath(path, os.fsencode(root)))
    return out


@pytest.fixture
def strace(tmp_path):
    tool = shutil.which("strace")
    if not tool:
        pytest.skip("strace is not installed")
    log = str(tmp_path / "strace.log")

    env = dict(os.environ)
    env.pop("ZYVREL_IO", None)
    if SANITIZED:  # LeakSanitizer refuses to run under ptrace
        env["ASAN_OPTIONS"] = "detect_leaks=0"

    def run(zyvrel, *args, cwd):
        proc = subprocess.run([tool, "-f", "-qq", "-e", "trace=open,openat", "-o", log,
                               zyvrel.path, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc, opened_files(log, cwd)
    return run


def test_new_manifest_then_unchanged_changed_new_missing_moved(zyvrel, tmp_path, strace):
    make_tree(tmp_path)
    r = zyvrel.run("--update=m.json", "--sha256", "--recur", "d", cwd=tmp_path)
    assert (r.rc, r.out) == (0, b""), r.err
    assert_up_to_date(tmp_path, tmp_path / "m.json")
    # Nothing changed: nothing is read, and the manifest stays as it was.
    before = (tmp_path / "m.json").read_bytes()
    proc, opened = strace(zyvrel, "--update=m.json", "--recur", "d", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert opened == set()
    assert (tmp_path / "m.json").read_bytes() == before
    assert b"12 unchanged (not read), 0 hashed, 0 dropped" in proc.stderr
    # One changed (same size, new content), one touched only, one new, one gone, one moved.
    d = tmp_path / "d"
    with open(d / "f001", "r+b") as f:
        f.write(b"X")
    os.utime(d / "f003", ns=(1, 10**18))
    (d / "new").write_bytes(b"new file")
    os.unlink(d / "f005")
    os.rename(d / "sub" / "f002", d / "moved")
    proc, opened = strace(zyvrel, "--update=m.json", "--recur", "d", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert opened == {b"d/f001", b"d/f003", b"d/new", b"d/moved"}
    assert_up_to_date(tmp_path, tmp_path / "m.json")
    assert b"12 files listed, 8 unchanged (not read), 4 hashed, 2 dropped" in proc.stderr
    # The manifest checks, as any other.
    c = zyvrel.run("--check", "--quiet", "m.json", cwd=tmp_path)
    assert (c.rc, c.out) == (0, b""), c.err


def test_unchanged_files_are_never_read(zyvrel, tmp_path, faults):
    make_tree(tmp_path, count=4)
    assert zyvrel.run("--update=m.json", "--sha256", "--recur", "d", cwd=tmp_path).rc == 0
    before = (tmp_path / "m.json").read_bytes()
    # Any read of these files fails: the update keeps their digests all the same.
    r = zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path,
                   env=faults.env("readerr=/d/,1,5"))
    assert r.rc == 0, r.err
    assert (tmp_path / "m.json").read_bytes() == before


@pytest.mark.parametrize("go_on", [["--non_stop"], []])
def test_a_file_that_fails_keeps_its_line_and_exit_1(zyvrel, tmp_path, faults, go_on):
    make_tree(tmp_path, count=8)
    assert zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path).rc == 0
    old = {o["raw"]: o for o in manifest_objects(tmp_path / "m.json")}
    with open(tmp_path / "d" / "f001", "ab") as f:
        f.write(b"more")
    # Without --non_stop the walk ends at the failure: what it did not reach is kept too.
    r = zyvrel.run("--update=m.json", *go_on, "--recur", "d", cwd=tmp_path,
                   env=faults.env("readerr=/d/f001,1,5", reader="sync"))
    assert r.rc == 1
    assert b"zyvrel: d/f001: Input/output error\n" in r.err
    new = {o["raw"]: o for o in manifest_objects(tmp_path / "m.json")}
    assert new == old


@pytest.mark.parametrize("form, peer", [("gnu", "sha256sum"), ("bsd", "sha256sum")])
def test_gnu_and_bsd_manifests_are_rehashed_whole(zyvrel, tmp_path, strace, form, peer):
    make_tree(tmp_path, count=6)
    r = zyvrel.run("--update=SHA256SUMS", f"--format={form}", "--sha256", "--recur", "d",
                   cwd=tmp_path)
    assert r.rc == 0, r.err
    assert subprocess.run([peer, "-c", "--quiet", "SHA256SUMS"], cwd=tmp_path).returncode == 0
    (tmp_path / "d" / "f001").unlink()
    (tmp_path / "d" / "sub" / "f000").write_bytes(b"changed")
    proc, opened = strace(zyvrel, "--update=SHA256SUMS", "--recur", "d", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert b"lines hold no sizes or times: every file is hashed\n" in proc.stderr
    assert opened == set(tree_files(tmp_path))
    text = (tmp_path / "SHA256SUMS").read_bytes()
    assert (b"SHA256 (" in text) == (form == "bsd")
    assert subprocess.run([peer, "-c", "--quiet", "SHA256SUMS"], cwd=tmp_path).returncode == 0
    assert text.count(b"\n") == len(tree_files(tmp_path))


def test_the_manifest_inside_the_tree_is_not_listed(zyvrel, tmp_path):
    make_tree(tmp_path, count=3)
    for _ in range(2):
        r = zyvrel.run("--update=d/m.json", "--recur", "d", cwd=tmp_path)
        assert r.rc == 0, r.err
    names = [o["raw"] for o in manifest_objects(tmp_path / "d" / "m.json")]
    assert sorted(names) == sorted(n for n in tree_files(tmp_path) if n != b"d/m.json")


@pytest.mark.parametrize("args, word, why", [
    (["--update=", "d"], "--update=", "the manifest's file name is needed"),
    (["--check", "--update=m", "d"], "--update=m", "not with --check"),
    (["--update=m", "--zero", "d"], "--zero", "not with --update"),
    (["--update=m", "--stdin"], "--stdin", "not with --update"),
    (["--update=m", "-"], "-", "not with --update"),
])
def test_usage_errors(zyvrel, tmp_path, args, word, why):
    r = zyvrel.run(*args, cwd=tmp_path)
    assert r.rc == 255
    assert r.err.startswith(f"zyvrel: '{word}': {why}\n".encode())
    assert not (tmp_path / "m").exists()


@pytest.mark.parametrize("content, why", [
    (b"  xxh3 <00112233445566778899aabbccddeeff>: a\n", b"this program's own lines"),
    (b"{\"name\":\"a\"}\n", b"not a JSON, GNU or BSD manifest line"),
    (b"d41d8cd98f00b204e9800998ecf8427e  a\n", b"32-digit lines are MD5's or XXH3-128's"),
])
def test_manifests_it_cannot_carry_over_stay_as_they_are(zyvrel, tmp_path, content, why):
    make_tree(tmp_path, count=2)
    (tmp_path / "m").write_bytes(content)
    r = zyvrel.run("--update=m", "--recur", "d", cwd=tmp_path)
    assert r.rc == 1
    assert why in r.err and b"the manifest is left as it is\n" in r.err
    assert (tmp_path / "m").read_bytes() == content
    assert sorted(os.listdir(tmp_path)) == ["d", "m"]


def temps(folder):
    return [n for n in os.listdir(os.fsencode(folder)) if n.endswith(TEMP_END)]


def slow_env(faults, ms=40):
    return faults.env(f"slow=/d/,{ms}")


def run_and_signal(zyvrel, tmp_path, env, sig, delay):
    args = [zyvrel.path, "--update=m.json", "--jobs=2", "--recur", "d"]
    full = dict(os.environ, **env)
    proc = subprocess.Popen(args, cwd=tmp_path, env=full, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(delay)
    proc.send_signal(sig)
    out, err = proc.communicate(timeout=60)
    return proc.returncode, out, err


def test_sigkill_at_any_moment_leaves_the_old_or_the_new_manifest(zyvrel, tmp_path, faults):
    make_tree(tmp_path, count=24)
    assert zyvrel.run("--update=m.json", "--sha256", "--recur", "d", cwd=tmp_path).rc == 0
    for f in tree_files(tmp_path).values():
        with open(f, "ab") as fh:
            fh.write(b"+")
    old = (tmp_path / "m.json").read_bytes()
    # The run reads 24 files slowly on two workers (about half a second); kills spread over it
    # and past its end.
    for delay in (0.0, 0.05, 0.15, 0.3, 0.45, 0.6, 1.0):
        rc, _, err = run_and_signal(zyvrel, tmp_path, slow_env(faults), signal.SIGKILL, delay)
        now = (tmp_path / "m.json").read_bytes()
        if now != old:
            # The new version, whole, and nothing else.
            assert_up_to_date(tmp_path, tmp_path / "m.json")
            break
    # A following run that ends well leaves no temporary file, whatever the kills left.
    r = zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path)
    assert r.rc == 0, r.err
    assert temps(tmp_path) == []
    assert_up_to_date(tmp_path, tmp_path / "m.json")


def test_a_temporary_file_of_a_killed_run_is_removed(zyvrel, tmp_path):
    make_tree(tmp_path, count=2)
    # Left by a process that is gone (no process has that number now).
    pid = 4194000
    while os.path.exists(f"/proc/{pid}"):
        pid -= 1
    stale = tmp_path / f"m.json.{pid}.zyvrel-tmp"
    stale.write_bytes(b"half")
    # One of a process that still runs stays.
    alive = tmp_path / f"m.json.{os.getpid()}.zyvrel-tmp"
    alive.write_bytes(b"busy")
    r = zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path)
    assert r.rc == 0, r.err
    assert not stale.exists() and alive.read_bytes() == b"busy"


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_an_interrupted_update_saves_what_it_did(zyvrel, tmp_path, faults, strace, sig):
    make_tree(tmp_path, count=30)
    assert zyvrel.run("--update=m.json", "--sha256", "--recur", "d", cwd=tmp_path).rc == 0
    old = {o["raw"]: o for o in manifest_objects(tmp_path / "m.json")}
    for f in tree_files(tmp_path).values():
        with open(f, "ab") as fh:
            fh.write(b"+")
    rc, out, err = run_and_signal(zyvrel, tmp_path, slow_env(faults), sig, 0.4)
    # It ends by the signal, as every run does.
    assert rc == -sig, err
    assert temps(tmp_path) == []
    objs = manifest_objects(tmp_path / "m.json")
    files = tree_files(tmp_path)
    # Every file once: those done with their new digests, the others as they were.
    assert sorted(o["raw"] for o in objs) == sorted(files)
    fresh = set()
    for o in objs:
        if o == old[o["raw"]]:
            continue
        # Done: its new size and digest.
        with open(files[o["raw"]], "rb") as f:
            data = f.read()
        assert o["size"] == len(data)
        assert o["digest"] == hashlib.sha256(data).hexdigest()
        fresh.add(o["raw"])
    # The second run reads only what the first did not reach.
    proc, opened = strace(zyvrel, "--update=m.json", "--recur", "d", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert opened == set(files) - fresh
    assert_up_to_date(tmp_path, tmp_path / "m.json")
    c = zyvrel.run("--check", "--quiet", "m.json", cwd=tmp_path)
    assert (c.rc, c.out) == (0, b""), c.err


def test_a_full_file_system_leaves_the_old_manifest(zyvrel, tmp_path):
    mnt = tmp_path / "small"
    mnt.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mnt)],
                      stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("cannot mount a small tmpfs (needs root)")
    try:
        make_tree(tmp_path, count=400, size=1)
        (mnt / "m.json").write_bytes(b"")
        r = zyvrel.run(f"--update={mnt}/m.json", "--recur", "d", cwd=tmp_path)
        assert r.rc == 0, r.err
        old = (mnt / "m.json").read_bytes()
        assert len(old) > 20000
        # Fill what is left, then change every file: the new version no longer fits.
        fd = os.open(mnt / "filler", os.O_WRONLY | os.O_CREAT)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        for f in tree_files(tmp_path).values():
            with open(f, "ab") as fh:
                fh.write(b"longer names take more room" * 3)
        for name in list(tree_files(tmp_path).values())[:300]:
            os.rename(name, name + b"-with-a-much-longer-name-than-before")
        r = zyvrel.run(f"--update={mnt}/m.json", "--recur", "d", cwd=tmp_path)
        assert r.rc == 1
        assert b"can't save the new version (writing it: No space left on device); the " \
            b"manifest is left as it was\n" in r.err or \
            b"can't write the new version beside it: No space left on device" in r.err, r.err
        assert (mnt / "m.json").read_bytes() == old
        assert temps(mnt) == []
    finally:
        subprocess.run(["umount", "-l", str(mnt)])


def test_a_read_only_folder_leaves_a_writable_manifest_as_it_is(zyvrel, public_tmp):
    root, exe, drop = public_tmp
    if drop is None:
        pytest.skip("needs root to run the update as another user")
    make_tree(root, count=3)
    folder = root / "ro"
    folder.mkdir()
    manifest = folder / "m.json"
    manifest.write_bytes(b"")
    os.chmod(manifest, 0o666)
    os.chmod(folder, 0o555)
    if subprocess.run(["touch", str(folder / "probe")], preexec_fn=drop,
                      stderr=subprocess.DEVNULL).returncode == 0:
        pytest.skip("cannot make the folder read-only for the test run")
    r = zyvrel.run("--update=ro/m.json", "--recur", "d", cwd=root, preexec_fn=drop, exe=exe)
    assert r.rc == 1
    assert b"zyvrel: ro/m.json: can't write the new version beside it: Permission denied; the " \
        b"manifest is left as it is\n" in r.err
    assert manifest.read_bytes() == b""
    assert os.listdir(folder) == ["m.json"]


def test_a_long_manifest_is_read_whole_and_in_order(zyvrel, tmp_path):
    # Long enough to be read on several threads: every line counts, and a bad one is named by
    # its number.
    make_tree(tmp_path, count=4)
    assert zyvrel.run("--update=m.json", "--sha256", "--recur", "d", cwd=tmp_path).rc == 0
    real = (tmp_path / "m.json").read_bytes().splitlines()
    digest = hashlib.sha256(b"").hexdigest()
    lines = [b'{"name":"d/gone%d","algo":"sha256","digest":"%s"}' % (i, digest.encode())
             for i in range(20000)]
    for at, line in zip((0, 7000, 13000, 19999), real):
        lines.insert(at, line)
    (tmp_path / "m.json").write_bytes(b"\n".join(lines) + b"\n")
    r = zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path)
    assert r.rc == 0, r.err
    assert b"4 files listed, 4 unchanged (not read), 0 hashed, 20000 dropped" in r.err
    assert sorted((tmp_path / "m.json").read_bytes().splitlines()) == sorted(real)
    lines.insert(17000, b'{"name":"d/bad","algo":"sha256"}')
    text = b"\n".join(lines) + b"\n"
    (tmp_path / "m.json").write_bytes(text)
    r = zyvrel.run("--update=m.json", "--recur", "d", cwd=tmp_path)
    assert r.rc == 1
    assert b": 17001: not a JSON, GNU or BSD manifest line; the manifest is left as it is\n" in r.err
    assert (tmp_path / "m.json").read_bytes() == text
