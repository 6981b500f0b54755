# Choosing the files on Windows: patterns with '/' against backslash paths, --max_depth,
# --sorted in byte order of the names' UTF-8, and --shard keyed by the path with '/' separators:
# the shards xxhsum -H1 gives and the Linux build takes, in a walk and in --check.
import os
import subprocess

import pytest

from conftest import RUN_TIMEOUT

FILES = ["a.txt", "Z.txt", "_u.bin", "\u00e9.txt", "sub/b.bin", "sub/deep/c.txt",
         "sub/deep/d.bin", "docs/x.md", "build/out.o", "build/keep.txt"]
FILES += [f"s{i % 5}/t{i % 3}/file {i}.dat" for i in range(60)]


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "t"
    for rel in FILES:
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(rel.encode())
    return root


def names(run):
    """The names of GNU lines, as keys: without ".\\", with '/' between folders."""
    assert run.rc == 0, run.err
    out = []
    for line in run.out.decode().splitlines():
        name = line.split("  ", 1)[1]
        if name.startswith(".\\"):
            name = name[2:]
        out.append(name.replace("\\", "/"))
    return out


def walk(zyvrel_win, root, *options):
    return names(zyvrel_win.run("--format=gnu", "--recur", *options, ".", cwd=root))


def test_patterns_on_backslash_paths(zyvrel_win, tree):
    assert sorted(walk(zyvrel_win, tree, "--include=*.txt")) == sorted(
        f for f in FILES if f.endswith(".txt"))
    assert sorted(walk(zyvrel_win, tree, "--include=sub/*")) == ["sub/b.bin"]
    assert sorted(walk(zyvrel_win, tree, "--include=**/deep/*")) == ["sub/deep/c.txt",
                                                                     "sub/deep/d.bin"]
    assert sorted(walk(zyvrel_win, tree, "--exclude=build", "--exclude=s?/")) == sorted(
        f for f in FILES if not f.startswith(("build/", "s0", "s1", "s2", "s3", "s4")))
    assert sorted(walk(zyvrel_win, tree, "--max_depth=0")) == sorted(
        f for f in FILES if "/" not in f)


def test_sorted_is_byte_order_of_utf8(zyvrel_win, tree):
    got = walk(zyvrel_win, tree, "--sorted", "--max_depth=1", "--include=*.*",
               "--exclude=s?/")
    # Files first, in byte order ("Z" < "_" < "a" < "é"), then each folder's.
    assert got == ["Z.txt", "_u.bin", "a.txt", "\u00e9.txt", "build/keep.txt", "build/out.o",
                   "docs/x.md", "sub/b.bin"]


def xxh64(keys, tmp_path):
    folder = tmp_path / "keys"
    folder.mkdir()
    paths = []
    for i, key in enumerate(keys):
        (folder / str(i)).write_bytes(key.encode())
        paths.append(str(folder / str(i)))
    proc = subprocess.run(["xxhsum", "-H1"] + paths, stdout=subprocess.PIPE,
                          timeout=RUN_TIMEOUT, check=True)
    return {keys[int(os.path.basename(line.split("  ", 1)[1]))]: int(line.split()[0], 16)
            for line in proc.stdout.decode().splitlines()}


def test_shards_match_xxhsum_and_the_linux_build(zyvrel_win, zyvrel_linux, tree, tmp_path):
    n = 3
    digests = xxh64(FILES, tmp_path)
    seen = []
    for k in range(n):
        got = walk(zyvrel_win, tree, f"--shard={k}/{n}")
        assert all(digests[name] % n == k for name in got), got
        seen += got
        if zyvrel_linux:
            proc = subprocess.run([zyvrel_linux, "--format=gnu", "--recur", f"--shard={k}/{n}",
                                   "."], cwd=tree, stdout=subprocess.PIPE, timeout=RUN_TIMEOUT)
            linux = [line.split("  ", 1)[1][2:] for line in proc.stdout.decode().splitlines()]
            assert sorted(linux) == sorted(got)
    assert sorted(seen) == sorted(FILES)


def test_check_in_shards(zyvrel_win, tree):
    made = zyvrel_win.run("--format=gnu", "--sha256", "--recur", ".", cwd=tree)
    assert made.rc == 0
    (tree.parent / "sums").write_bytes(made.out)
    n = 4
    checked = []
    for k in range(n):
        run = zyvrel_win.run("--check", f"--shard={k}/{n}", "..\\sums", cwd=tree)
        assert run.rc == 0, run.err
        lines = run.out.decode().splitlines()
        assert all(line.endswith(": OK") for line in lines)
        here = [line[:-len(": OK")] for line in lines]
        assert sorted(n[2:].replace("\\", "/") for n in here) == sorted(
            walk(zyvrel_win, tree, f"--shard={k}/{n}"))
        checked += here
    assert len(checked) == len(FILES)
