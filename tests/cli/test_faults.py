# Faults injected into a real run (tests/faults/faultshim.c): reads that fail when issued or
# when waited for, short reads, refused submits, io_uring refused, files truncated, grown or
# removed while they are read, listings that break off. In every case the run ends with exit
# code 0, the file that failed gets one message and no digest, every other file its right
# digest, the total line counts exactly the files read, and nothing is left open at the end.
import os
import subprocess

import pytest

from conftest import Faults, mib_text, parse, reference_digests, write_file

MiB = 1 << 20
# Read in this order: one header, then one line per file.
FILES = {"a": 300000, "b": 3 * MiB + 5, "c": 20 * MiB, "d": 65536, "e": 1, "empty": 0}
BOTH = ["uring", "sync"]

# (case, readers, rules, message, file that fails). The reads of c with the defaults go out in
# batches of 8, 8 and 4 reads of 1 MiB; a is read as five reads of 64 KiB, d as one.
CASES = [
    ("read error at issue", ["sync"], ["readerr=/tree/c,2,5"], b'ReadFile err (5) in "c"', "c"),
    # io_uring's read is sent to an invalid descriptor: the kernel completes it with EBADF.
    ("read error at wait", ["uring"], ["readerr=/tree/c,2,5"], b'ReadFileWait err (9) in "c"', "c"),
    ("submit refused", ["uring"], ["submitfail=/tree/c,2,11"], b'ReadFileWait err (11) in "c"',
     "c"),
    ("short reads", BOTH, ["short=/tree/,4096"], None, None),
    ("truncated while read", BOTH, ["mutate=/tree/c,9,truncate:10000000"],
     b'read size err (10000000 of 20971520) in "c"', "c"),
    ("grown while read", BOTH, ["mutate=/tree/a,1,grow:5000"],
     b'read size err (305000 of 300000) in "a"', "a"),
    # The size taken at the open is a multiple of the request, so the reads see nothing of the
    # growth: the file's stamp does.
    ("grown past its last read", BOTH, ["mutate=/tree/d,1,grow:5000"],
     b'"d" changed while it was read', "d"),
    ("removed while read", BOTH, ["mutate=/tree/c,3,unlink"], b'"c" changed while it was read',
     "c"),
    # Same size, new bytes at its start after its first reads: a digest of neither version.
    ("rewritten while read", BOTH, ["mutate=/tree/c,3,rewrite"],
     b'"c" changed while it was read', "c"),
    ("rewritten before its one read", BOTH, ["mutate=/tree/d,1,rewrite"],
     b'"d" changed while it was read', "d"),
    ("removed before its open", BOTH, ["mutate=/tree/b,0,unlink"], b'Can\'t open "b" (2)', "b"),
    ("io_uring refused, ENOSYS", [None], ["nouring=38"], None, None),
    ("io_uring refused, EPERM", [None], ["nouring=1"], None, None),
    ("io_uring refused and insisted on", ["uring"], ["nouring=38"], b"Can't set up the reads",
     "*"),
]


def expand(cases):
    """Each case once per reader; io_uring's twice, as its ring differs by digest: XXH3's
    submits from the digesting thread, MD5's through a kernel submission thread."""
    for case, readers, rules, message, failed in cases:
        for reader in readers:
            for algo in (["--xxh3", "--md5"] if reader == "uring" else ["--md5"]):
                yield pytest.param(reader, algo, rules, message, failed,
                                   id=f"{case} ({reader or 'auto'}, {algo[2:]})")


@pytest.fixture(scope="module")
def baseline_fds(zyvrel, tmp_path_factory):
    """What a run without faults has open at its end."""
    shim = os.environ.get("ZYVREL_FAULTSHIM")
    if not shim:
        pytest.skip("ZYVREL_FAULTSHIM does not name the fault injector")
    f = Faults(shim, str(tmp_path_factory.mktemp("baseline")))
    empty = tmp_path_factory.mktemp("empty")
    assert zyvrel.run(empty, env=f.env()).rc == 0
    return f.open_at_exit()


@pytest.fixture(scope="module")
def have_uring(zyvrel, tmp_path_factory):
    run = zyvrel.run(tmp_path_factory.mktemp("probe"), env={"ZYVREL_IO": "uring"})
    return b"Can't set up the reads" not in run.out


def past_the_clock_tick(paths, scratch):
    """Dates the files back and waits until the system's file clock has moved past their
    change times, so that any change made to them from now on shows in their stamps, however
    coarse the file system's clock."""
    latest = 0
    for p in paths:
        os.utime(p, (1e9, 1e9))
        latest = max(latest, os.stat(p).st_ctime_ns)
    while True:
        scratch.write_bytes(b"tick")
        if os.stat(scratch).st_ctime_ns > latest:
            return


@pytest.fixture
def tree(tmp_path):
    t = tmp_path / "tree"
    for i, (name, size) in enumerate(FILES.items()):
        write_file(t / name, size, seed=i, sync=True)
    past_the_clock_tick([t / n for n in FILES], tmp_path / "tick")
    return t


def check_open_at_exit(faults, baseline, tree):
    fds = faults.open_at_exit()
    assert fds == baseline, fds
    assert not any(str(tree) in target for target in fds.values())


@pytest.mark.parametrize("reader, algo, rules, message, failed", expand(CASES))
@pytest.mark.parametrize("stop", [False, True], ids=["non_stop", "stop_on_error"])
def test_fault_while_reading(zyvrel, faults, baseline_fds, have_uring, tree, reader, algo, rules,
                             message, failed, stop):
    if reader == "uring" and not have_uring:
        pytest.skip("io_uring cannot be set up here")
    refs = reference_digests(algo, [tree / n for n in FILES])
    args = [algo] + ([] if stop else ["--non_stop"]) + [tree / n for n in FILES]
    run = zyvrel.run(*args, env=faults.env(*rules, reader=reader))
    listing = parse(run.out)
    assert run.rc == (1 if message else 0) and run.err == b""
    if failed == "*":  # nothing could be read at all
        assert listing.leading == [message] and listing.blocks == []
        assert (listing.files, listing.mib) == (0, "0.0")
        check_open_at_exit(faults, baseline_fds, tree)
        return
    assert listing.messages() == ([message] if message else [])
    # A failing file argument stops nothing: the other arguments follow.
    ok = [n for n in FILES if n != failed]
    want = {n.encode(): refs[os.fsencode(tree / n)] for n in ok}
    assert listing.digests() == {os.fsencode(tree): want}
    read = [FILES[n] for n in ok if FILES[n]]
    assert (listing.files, listing.mib) == (len(read), mib_text(sum(read)))
    check_open_at_exit(faults, baseline_fds, tree)


@pytest.mark.parametrize("reader", BOTH)
@pytest.mark.parametrize("after, message", [
    (0, b'"%s/*" not found'),  # nothing could be read: as for a folder that cannot be listed
    (4, b'Can\'t list "%s/*" (5)'),
])
def test_listing_breaks_off(zyvrel, faults, baseline_fds, have_uring, tree, reader, after,
                            message):
    """The listing of the folder fails after `after` entries ("." and ".." count): the files
    met before are hashed, the break is reported once, the run goes on with the next
    argument."""
    if reader == "uring" and not have_uring:
        pytest.skip("io_uring cannot be set up here")
    other = write_file(tree.parent / "other" / "f", 1000, sync=True)
    refs = reference_digests("--md5", [tree / n for n in FILES] + [other])
    run = zyvrel.run("--md5", "--non_stop", tree, other,
                     env=faults.env(f"dirfail=/tree,{after},5", reader=reader))
    assert run.rc == 1 and run.err == b""
    listing = parse(run.out)
    assert listing.messages() == [message % os.fsencode(tree)]
    got = listing.digests()
    assert got.pop(os.fsencode(other.parent)) == {b"f": refs[os.fsencode(other)]}
    hashed = got.get(os.fsencode(tree), {})
    assert len(hashed) <= max(after - 2, 0) + 2 and (after == 0) == (not hashed)
    assert all(refs[os.fsencode(tree / n.decode())] == h for n, h in hashed.items())
    read = [FILES[n.decode()] for n in hashed if FILES[n.decode()]] + [1000]
    assert (listing.files, listing.mib) == (len(read), mib_text(sum(read)))
    check_open_at_exit(faults, baseline_fds, tree)


# Small files, none of them a multiple of 32 KiB (a file that grew brings more than its size),
# among them an empty one and one too big to be read ahead.
SMALL_SIZES = {f"f{i:02d}": {10: 0, 16: 3 * MiB + 5}.get(i, 1000 + 2731 * i) for i in range(24)}


def small_tree(root):
    """A folder of the small files, and {path: sha256} of each."""
    t = root / "tree"
    for i, (name, size) in enumerate(SMALL_SIZES.items()):
        write_file(t / name, size, seed=i, sync=True)
    return t, reference_digests("--sha256", [t / n for n in os.listdir(t)])


def evict(folder):
    """Its files leave the page cache (they are on disk), so that they are read unbuffered,
    several at a time."""
    for name in os.listdir(folder):
        with open(folder / name, "rb") as f:
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


@pytest.mark.parametrize("reader", BOTH)
@pytest.mark.parametrize("rule, message, failed", [
    (None, None, None),
    ("readerr=/tree/f07,1,5", {"sync": b'ReadFile err (5) in "f07"',
                               "uring": b'ReadFileWait err (9) in "f07"'}, "f07"),
    ("short=/tree/,4096", None, None),  # a direct read comes back short by whole blocks
    ("mutate=/tree/f05,1,grow:5000", b'read size err (19655 of 14655) in "f05"', "f05"),
    ("mutate=/tree/f09,0,unlink", b'Can\'t open "f09" (2)', "f09"),
])
@pytest.mark.parametrize("stop", [False, True], ids=["non_stop", "stop_on_error"])
def test_small_files_read_ahead(zyvrel, faults, baseline_fds, have_uring, tmp_path, reader, rule,
                                message, failed, stop):
    """Small uncached files, their reads several at once in each worker, with a fault in one of
    them: the same output as a serial run under the same fault, the right digests (sha256sum)
    for every other file, and nothing left open."""
    if reader == "uring" and not have_uring:
        pytest.skip("io_uring cannot be set up here")
    if isinstance(message, dict):
        message = message[reader]
    rules = [rule] if rule else []
    outs = []
    for jobs in ("--jobs=2", "--jobs=1"):
        tree, refs = small_tree(tmp_path / jobs[2:])
        names = os.listdir(tree)  # in the order the walk meets them
        evict(tree)
        args = ["--sha256", jobs] + ([] if stop else ["--non_stop"]) + [tree]
        run = zyvrel.run(*args, env=faults.env(*rules, reader=reader))
        assert run.rc == (1 if message else 0) and run.err == b""
        listing = parse(run.out)
        assert listing.messages() == ([message] if message else [])
        cut = names.index(failed) if failed and stop else len(names)
        want = {n.encode(): refs[os.fsencode(tree / n)] for n in names[:cut] if n != failed}
        assert listing.digests() == {os.fsencode(tree): want}
        read = [SMALL_SIZES[n.decode()] for n in want if SMALL_SIZES[n.decode()]]
        assert (listing.files, listing.mib) == (len(read), mib_text(sum(read)))
        check_open_at_exit(faults, baseline_fds, tree)
        outs.append(run.out.replace(os.fsencode(tree), b"TREE").splitlines()[:-1])
    assert outs[0] == outs[1]


@pytest.mark.parametrize("reader", BOTH)
def test_a_file_rewritten_while_checked_fails_its_check(zyvrel, faults, have_uring, tree, reader):
    """The check reads through the same pipeline: a listed file rewritten (same size) between
    its reads fails as changed, where its digest would be of neither version."""
    if reader == "uring" and not have_uring:
        pytest.skip("io_uring cannot be set up here")
    sums = tree.parent / "sums"
    names = [os.fsencode(tree / n) for n in ("a", "c", "e")]
    sums.write_bytes(subprocess.run([b"sha256sum"] + names, check=True,
                                    capture_output=True).stdout)
    run = zyvrel.run("--check", sums, env=faults.env("mutate=/tree/c,3,rewrite", reader=reader))
    a, c, e = names
    assert (run.rc, run.out) == (1, a + b": OK\n" + c + b": FAILED open or read\n" + e + b": OK\n")
    assert run.err == (b'zyvrel: "' + c + b'" changed while it was read\n'
                       b"zyvrel: WARNING: 1 listed file could not be read\n")



# Files read through the cache, from a mebibyte on, are digested from a mapping of them (b and
# c here; ZYVREL_IO=map maps them whether or not the cache still holds them). The injector
# counts the mapping as the file's one read, so a mutation at read 1 comes after the open and
# before any byte is digested. A file cut short under its mapping leaves pages that cannot be
# had: they must fail the file, never end the run with SIGBUS, whichever thread reads them (the
# job's own for MD5, BLAKE3's pool of threads, one per digest with --algos).
MAPPED_CASES = [
    ("cut short under its mapping", "mutate=/tree/c,1,truncate:10000000", "c"),
    ("cut to nothing under its mapping", "mutate=/tree/b,1,truncate:0", "b"),
    ("rewritten under its mapping", "mutate=/tree/c,1,rewrite", "c"),
    ("grown under its mapping", "mutate=/tree/b,1,grow:5000", "b"),
    ("removed under its mapping", "mutate=/tree/c,1,unlink", "c"),
    ("mapping refused, read instead", "readerr=/tree/c,1,12", None),
]


@pytest.mark.parametrize("case, rule, failed", MAPPED_CASES, ids=[c[0] for c in MAPPED_CASES])
def test_fault_under_a_mapping(zyvrel, faults, baseline_fds, tree, case, rule, failed):
    paths = [tree / n for n in FILES]
    ok = [n for n in FILES if n != failed]
    refs = reference_digests("--md5", paths)
    run = zyvrel.run("--md5", "--non_stop", "--use_cache", *paths,
                     env=faults.env(rule, reader="map"))
    listing = parse(run.out)
    assert run.rc == (1 if failed else 0) and run.err == b""
    assert listing.messages() == ([b'"%s" changed while it was read' % failed.encode()]
                                  if failed else [])
    assert listing.digests() == {os.fsencode(tree): {n.encode(): refs[os.fsencode(tree / n)]
                                                     for n in ok}}
    read = [FILES[n] for n in ok if FILES[n]]
    assert (listing.files, listing.mib) == (len(read), mib_text(sum(read)))
    check_open_at_exit(faults, baseline_fds, tree)

    # The same through BLAKE3's pool of threads, in b3sum's form; the file's message as the
    # peers give theirs.
    for n in FILES:
        write_file(tree / n, FILES[n], seed=list(FILES).index(n), sync=True)
    past_the_clock_tick(paths, tree.parent / "tick")
    ok_paths = [os.fsencode(tree / n) for n in ok]
    want = subprocess.run([b"b3sum"] + ok_paths, check=True, capture_output=True).stdout
    run = zyvrel.run("--blake3", "--format=gnu", "--non_stop", "--use_cache", *paths,
                     env=faults.env(rule, reader="map"))
    assert run.rc == (1 if failed else 0)
    assert run.out == want
    assert run.err == (b"zyvrel: %s: changed while it was read\n" % os.fsencode(tree / failed)
                       if failed else b"")
    check_open_at_exit(faults, baseline_fds, tree)


def test_several_digests_of_a_file_cut_short_under_its_mapping(zyvrel, faults, tree):
    """--algos: a thread per digest reads the mapping; the file fails once, as changed."""
    run = zyvrel.run("--algos=sha256,blake3", "--non_stop", "--use_cache", tree / "c",
                     tree / "e", env=faults.env("mutate=/tree/c,1,truncate:4097", reader="map"))
    assert run.rc == 1 and run.err == b""
    assert parse(run.out).messages()[0] == b'"c" changed while it was read'
    assert run.out.count(b"<") == 2  # e's two digests
