# Digests of a generated tree against the system tools, for every algorithm, both read back
# ends, cached and uncached reads and a range of read shapes (--ovl=, --io_unit=).
import fcntl
import hashlib
import os
import random
import subprocess
import tempfile

import pytest

from conftest import (ALGORITHMS, READERS, MiB, dir_key, expected_verbose, mib_text, parse,
                      reference_digests, write_file)
from zyvrel_output import BIG_SIZES, EDGE_SIZES, DigestTree

# The edge sizes lie in a folder of their own, the big ones too: left out of the longest matrix.
SMALL_FOLDERS = ["edge", "r0", "r1", "r2", "r3", "empty_dir"]


class Tree(DigestTree):
    """The generated tree: sizes by path and the reference digests by algorithm option."""

    def __init__(self, root):
        super().__init__(root, sync=True)

    def paths(self, folders=None):
        """The files below the given top-level folders (all when None)."""
        if folders is None:
            return list(self.sizes)
        tops = [os.fsencode(os.path.join(self.root, f)) + b"/" for f in folders]
        return [p for p in self.sizes if any(p.startswith(t) for t in tops)]

    def expected(self, option, folders=None):
        refs = self.references(option)
        table = {}
        for path in self.paths(folders):
            d, name = os.path.split(path)
            table.setdefault(d, {})[name] = refs[path]
        return table

    def size_of(self, d, name):
        return self.sizes[os.path.join(d, name)]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("digests"))
    t = Tree(root)
    for i, size in enumerate(EDGE_SIZES):
        t.add(f"edge/s{size}", size, seed=1000 + i)
    for i, size in enumerate(BIG_SIZES):
        t.add(f"big/s{size}", size, seed=2000 + i)
    rng = random.Random(20240607)
    for i in range(300):
        r = rng.random()
        if r < 0.65:
            size = rng.randrange(0, 70000)
        elif r < 0.98:
            size = rng.randrange(0, 200000)
        else:
            size = rng.randrange(0, 3 * MiB // 2)
        folder = ["r0", "r1", "r1/deep", "r1/deep/er", "r2", "r3/x"][i % 6]
        t.add(f"{folder}/f{i:03d}", size, seed=i)
    os.makedirs(os.path.join(root, "empty_dir"))
    return t


def check_run(tree, run, option, io_unit=1024, ovl=8, folders=None):
    assert run.rc == 0, run.err
    assert run.err == b""
    listing = parse(run.out)
    assert listing.leading == [] and listing.messages() == []
    label = ALGORITHMS[option][0]
    assert listing.digests() == tree.expected(option, folders)
    for d, events in listing.blocks:
        for _, got_label, _, name, verbose in events:
            assert got_label.decode() == label
            size = tree.size_of(d, name)
            want = expected_verbose(size, io_unit, ovl) if size else None
            assert verbose == want, (name, size)
    nonempty = [tree.sizes[p] for p in tree.paths(folders) if tree.sizes[p]]
    assert listing.files == len(nonempty)
    assert listing.mib == mib_text(sum(nonempty))


@pytest.mark.parametrize("cache", [False, True], ids=["direct", "use_cache"])
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("option", ALGORITHMS)
def test_every_algorithm_matches_reference_tool(zyvrel, tree, option, reader, cache):
    args = [option, "--recur", "--verb"] + (["--use_cache"] if cache else []) + [tree.root]
    check_run(tree, zyvrel.run(*args, env=READERS[reader]), option)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("io_unit", [32, 64, 1024, 4096, 48])
@pytest.mark.parametrize("ovl", [1, 2, 3, 8, 64])
def test_read_shapes_give_same_digests(zyvrel, tree, ovl, io_unit, reader):
    args = [f"--ovl={ovl}", f"--io_unit={io_unit}", "--recur", "--verb"]
    args += [os.path.join(tree.root, f) for f in SMALL_FOLDERS]
    check_run(tree, zyvrel.run(*args, env=READERS[reader]), "--xxh3", io_unit, ovl,
              SMALL_FOLDERS)


@pytest.mark.parametrize("io_unit", [32, 48, 1024, 4096])
@pytest.mark.parametrize("ovl", [1, 3, 8, 64])
def test_read_shapes_on_big_files(zyvrel, tree, ovl, io_unit):
    args = [f"--ovl={ovl}", f"--io_unit={io_unit}", "--sha1", "--verb",
            os.path.join(tree.root, "big")]
    check_run(tree, zyvrel.run(*args), "--sha1", io_unit, ovl, ["big"])


def test_default_algorithm_is_xxh3(zyvrel, tree):
    edge = os.path.join(tree.root, "edge")
    listing = parse(zyvrel.run(edge).out)
    assert listing.digests() == {dir_key(edge): tree.expected("--xxh3")[dir_key(edge)]}
    assert {ev[1] for ev in listing.blocks[0][1]} == {b"xxh3"}


# ---------------------------------------------------------------------------------------------
# A sparse file past 4 GiB: offsets and counters must be 64-bit.

SPARSE_SIZE = 4 * 1024 * MiB + 12345
SPARSE_CHUNKS = {0: b"head of file", 65536 * 3 + 5: b"x" * 70000,
                 4 * 1024 * MiB - 2: b"across 4 GiB", SPARSE_SIZE - 5: b"tail!"}


def sparse_reference():
    """XXH3-128 of the sparse file's content, streamed through a pipe (reading the file itself
    would fill the page cache with 4 GiB of holes)."""
    proc = subprocess.Popen(["xxhsum", "-H2", "-"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        fcntl.fcntl(proc.stdin.fileno(), fcntl.F_SETPIPE_SZ, MiB)  # fewer, larger writes
    except OSError:
        pass
    zeros = memoryview(bytes(MiB))

    def gap(n):
        while n > 0:
            step = min(n, MiB)
            proc.stdin.write(zeros[:step])
            n -= step

    pos = 0
    for offset, data in sorted(SPARSE_CHUNKS.items()):
        gap(offset - pos)
        proc.stdin.write(data)
        pos = offset + len(data)
    gap(SPARSE_SIZE - pos)
    proc.stdin.close()
    out = proc.stdout.read()
    assert proc.wait(timeout=120) == 0
    return out.split()[0].decode()


def test_sparse_file_over_4gib(zyvrel, tmp_path):
    path = tmp_path / "sparse.bin"
    with open(path, "wb") as f:
        f.truncate(SPARSE_SIZE)
        for offset, data in SPARSE_CHUNKS.items():
            f.seek(offset)
            f.write(data)
    assert os.path.getsize(path) == SPARSE_SIZE
    try:
        run = zyvrel.run(path, timeout=300)
    finally:
        path.unlink()  # pytest keeps recent temporary folders; a 4 GiB file would confuse du
    assert run.rc == 0
    listing = parse(run.out)
    assert listing.digests() == {dir_key(tmp_path): {b"sparse.bin": sparse_reference()}}
    assert (listing.files, listing.mib) == (1, mib_text(SPARSE_SIZE))


def tmpfs_folder():
    with open("/proc/mounts") as f:
        for line in f:
            fields = line.split()
            if fields[2] == "tmpfs" and fields[1] in ("/dev/shm", "/run/shm", "/tmp"):
                if os.access(fields[1], os.W_OK):
                    return fields[1]
    return None


@pytest.mark.parametrize("reader", READERS)
def test_file_system_without_direct_io(zyvrel, reader):
    """tmpfs refuses O_DIRECT: the file is read through the cache instead, not reported."""
    base = tmpfs_folder()
    if base is None:
        pytest.skip("no writable tmpfs mounted")
    with tempfile.TemporaryDirectory(dir=base) as d:
        paths = [write_file(os.path.join(d, f"s{size}"), size) for size in [1, 204800, MiB + 1]]
        run = zyvrel.run(d, env=READERS[reader])
        assert run.rc == 0 and run.err == b""
        listing = parse(run.out)
        assert listing.messages() == [] and listing.files == 3
        want = {os.path.basename(p): h for p, h in reference_digests("--xxh3", paths).items()}
        assert listing.digests() == {dir_key(d): want}


@pytest.mark.parametrize("jobs", ["--jobs=1", "--jobs=3"])
def test_files_that_say_they_are_empty_are_read_to_their_end(zyvrel, tmp_path, jobs):
    """The kernel's own files report size 0 and hold text: they get the digest of what they
    hold, as md5sum reads it; a really empty file still gets the empty digest."""
    (tmp_path / "empty").write_bytes(b"")
    paths = ["/proc/version", "/proc/filesystems", str(tmp_path / "empty")]
    run = zyvrel.run(jobs, "--md5", *paths)
    assert run.rc == 0 and run.err == b""
    listing = parse(run.out)
    got = {}
    for folder, names in listing.digests().items():
        for name, digest in names.items():
            got[os.path.join(folder, name)] = digest
    for p in paths:
        with open(p, "rb") as f:
            assert got[os.fsencode(p)] == hashlib.md5(f.read()).hexdigest(), p
    assert listing.files == 2
