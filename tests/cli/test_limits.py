# Many workers against the system's limits: a run fits its workers and what they read ahead to
# the descriptors the process may have, gives back what it holds when an open finds none free,
# and so hashes every file that a serial run hashes under the same limit.
import os
import resource

import pytest

from conftest import SANITIZED, parse, reference_digests

NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)


def open_files(n):
    """A hard limit of n open files, which the run cannot raise."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
    return apply


@pytest.fixture(scope="module")
def cold_tree(tmp_path_factory):
    """600 short files in three levels of folders, out of the page cache so that each worker
    keeps several reads of them in flight, one descriptor each."""
    root = tmp_path_factory.mktemp("fds")
    for a in range(3):
        for b in range(4):
            folder = root / f"a{a}" / f"b{b}"
            folder.mkdir(parents=True)
            for i in range(50):
                path = folder / f"f{i:02d}"
                path.write_bytes(os.urandom(100 + 97 * i))
                with open(path, "rb") as f:
                    os.fsync(f.fileno())
                    os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    return root


@pytest.mark.skipif(NOFILE[1] != resource.RLIM_INFINITY and NOFILE[1] < 64,
                    reason="the hard limit of open files is lower than the cases need")
@pytest.mark.parametrize("limit, jobs", [(20, 64), (20, 256), (64, 256), (40, 1)])
def test_every_file_is_hashed_whatever_the_limit_of_open_files(zyvrel, cold_tree, limit, jobs):
    files = sorted(p for p in cold_tree.rglob("f*") if p.is_file())
    refs = reference_digests("--sha256", files)
    run = zyvrel.run("--sha256", f"--jobs={jobs}", "--recur", cold_tree,
                     preexec_fn=open_files(limit))
    assert (run.rc, run.err) == (0, b""), run.out[-2000:]
    listing = parse(run.out)
    assert listing.messages() == []
    got = {os.path.join(folder, name): digest
           for folder, names in listing.digests().items() for name, digest in names.items()}
    assert got == {os.fsencode(p): refs[os.fsencode(p)] for p in files}
    assert listing.files == len(files)


def address_space(kib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return apply


@pytest.fixture(scope="module")
def big_and_small(tmp_path_factory):
    """Files of 20 MB among short ones: each worker holds its buffer and its thread's stack, so
    that under a tight address space only a few of many workers have room."""
    root = tmp_path_factory.mktemp("memory")
    for i in range(6):
        (root / f"b{i}").write_bytes(os.urandom(20 << 20))
    for i in range(60):
        (root / f"s{i:02d}").write_bytes(os.urandom(1000 * i + 1))
    return root


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs more address space "
                    "than any limit here leaves")
def test_workers_short_of_memory_leave_their_files_to_the_others(zyvrel, big_and_small, tmp_path):
    """Wherever a serial run hashes every file under an address-space limit, a run of 256
    workers does too: a worker that runs out gives its memory back and its file to the others,
    and only the last one left may fail a file for it."""
    files = sorted(big_and_small.iterdir())
    refs = reference_digests("--sha256", files)
    want = {os.fsencode(p.name): refs[os.fsencode(p)] for p in files}
    env = {"TMPDIR": str(tmp_path)}
    compared = 0
    for kib in range(40 * 1024, 200 * 1024, 2 * 1024):
        args = ["--non_stop", "--sha256", big_and_small]
        serial = zyvrel.run("--jobs=1", *args, env=env, preexec_fn=address_space(kib))
        if serial.rc != 0 or b"out of memory" in serial.out:
            continue
        compared += 1
        run = zyvrel.run("--jobs=256", *args, env=env, preexec_fn=address_space(kib))
        assert (run.rc, run.err) == (0, b""), (kib, run.out[-500:], run.err)
        assert parse(run.out).digests() == {os.fsencode(big_and_small): want}, kib
    assert compared > 0
