# Running out of memory: an allocation that fails is one line and exit code 1, never a crash
# report; a directory whose listing memory cannot hold is a failing directory, and the run goes
# on where the stop rules say. The memory is bounded with RLIMIT_AS (ulimit -v).
import hashlib
import os
import resource

import pytest

from conftest import SANITIZED, parse

pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs more "
                                "address space than any limit here leaves")

OOM_LINE = b"zyvrel: out of memory\n"


def limited(kib):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (kib * 1024, kib * 1024))
    return apply


def crash_files(tmpdir):
    folder = tmpdir / f"zyvrel-{os.geteuid()}"
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def lowest_working_limit(zyvrel, args, env, start=4096, stop=200000, step=1024):
    """The smallest limit (KiB, to step) under which the run succeeds."""
    for kib in range(start, stop, step):
        if zyvrel.run(*args, env=env, preexec_fn=limited(kib)).rc == 0:
            return kib
    pytest.fail("the run never succeeded under a memory limit")


def started_elsewhere(run, anything_ran):
    """Whether a run ended before any of the program's code ran, which no limit test can hold
    the program to: the dynamic loader, short of room for a library, its TLS or its object
    tables, says so on standard error (its own text, which the program never prints: it starts
    with the binary's path or with glibc's words, never "zyvrel:") and exits 127, a code the
    program itself never uses; lower still, the kernel cannot map the binary, its interpreter
    and its stack, and kills the process while it starts. That lies below every limit at which
    anything runs at all, so a death by signal above one is the program's."""
    if run.rc == 127:
        return run.out == b"" and not run.err.startswith(b"zyvrel:")
    return run.rc < 0 and not anything_ran and run.out == b"" and run.err == b""


# Every 4 KiB of environment moves the loader's windows by a page, and the scan below steps by
# 32 KiB: environments of several sizes put its steps at several places in those windows.
@pytest.mark.parametrize("env_pad", [0, 12 * 1024, 40 * 1024])
def test_every_limit_at_start_is_a_message_not_a_crash(zyvrel, tmp_path, env_pad):
    target = tmp_path / "hostname"
    target.write_bytes(b"zyvrel\n")
    env = {"TMPDIR": str(tmp_path), "ZYVREL_TEST_PAD": "p" * env_pad}
    works = lowest_working_limit(zyvrel, [str(target)], env)
    seen_oom = anything_ran = False
    # Fine steps: the windows between "the loader fails" and "it works" are narrow (the C++
    # runtime's own reserve for exceptions, the argument copies, the crash handler's set-up).
    for kib in range(max(1024, works - 12288), works + 64, 32):
        run = zyvrel.run(str(target), env=env, preexec_fn=limited(kib))
        if started_elsewhere(run, anything_ran):
            anything_ran |= run.rc == 127
            continue
        anything_ran = True
        assert run.rc >= 0, (kib, run.rc, run.err)  # never ended by a signal
        if run.rc == 1:
            # Either the line of the new handler, or the read buffer's own failure.
            assert (run.err == OOM_LINE and run.out == b"") or (
                b"Can't allocate the read buffer" in run.out and run.err == b""), (kib, run)
            seen_oom |= run.err == OOM_LINE
            continue
        assert run.rc == 0 and run.err == b"", (kib, run)
    assert seen_oom
    assert crash_files(tmp_path) == []


def crowd(root, files):
    """big/: 20,000 folders with 200-character names (about 16 MB of names held) and `files`
    ({name: content}) among them; good/: one file."""
    (root / "big").mkdir()
    for i in range(20000):
        os.mkdir(root / "big" / (f"{i:05d}" + "n" * 195))
    for name, content in files.items():
        (root / "big" / name).write_bytes(content)
    (root / "good").mkdir()
    (root / "good" / "g").write_bytes(b"y")
    return root


@pytest.fixture(scope="module")
def crowded(tmp_path_factory):
    return crowd(tmp_path_factory.mktemp("crowded"), {"f": b"x"})


@pytest.mark.parametrize("non_stop", [False, True])
def test_a_listing_that_cannot_be_held_is_a_failing_directory(zyvrel, crowded, tmp_path,
                                                              non_stop):
    env = {"TMPDIR": str(tmp_path)}
    good = str(crowded / "good")
    base = lowest_working_limit(zyvrel, ["--recur", good], env)
    # Room for the run, not for the 16 MB of names in big/. Success is not monotonic in the
    # limit (just under the room for a worker thread the run falls back to hashing on its own
    # thread, just over it the thread fits but not what the run needs next), so the limit is
    # one under which the small run itself is seen to start and end.
    kib = lowest_working_limit(zyvrel, ["--recur", good], env, start=base + 6 * 1024, step=256)
    limit = limited(kib)
    args = (["--non_stop"] if non_stop else []) + ["--recur", str(crowded / "big"), good]
    run = zyvrel.run(*args, env=env, preexec_fn=limit)
    assert run.rc == 1, run
    assert run.err == b"", run.err.decode()
    listing = parse(run.out)
    assert b'out of memory listing "%s"' % os.fsencode(crowded / "big") in listing.messages()
    digests = listing.digests()
    if non_stop:
        # The next argument is hashed (or fails on its own for lack of memory: a worker's
        # allocator may not get back what the walk let go).
        assert (b"g" in digests[os.fsencode(good)]
                or b'out of memory hashing "g"' in listing.messages())
    else:
        assert os.fsencode(good) not in digests  # a failing argument ends the run
    assert crash_files(tmp_path) == []


@pytest.fixture(scope="module")
def crowded_files(tmp_path_factory):
    """As crowded, with 400 small files among the folders."""
    return crowd(tmp_path_factory.mktemp("crowded_files"),
                 {f"f{i:03d}": os.urandom(64 + i * 20) for i in range(400)})


def test_workers_that_run_out_beside_the_walk_go_on(zyvrel, crowded_files, tmp_path):
    """Eight workers hash the files of a listing that takes the memory as it is read: each file
    shown is its right digest, one that cannot be is a failure of its own, and the run goes on
    to the next argument, never ending with the process's out-of-memory line."""
    env = {"TMPDIR": str(tmp_path)}
    big, good = crowded_files / "big", str(crowded_files / "good")
    base = lowest_working_limit(zyvrel, ["--recur", good], env)
    tried = shown = 0
    for kib in range(base + 2048, base + 14336, 512):
        if zyvrel.run("--recur", good, env=env, preexec_fn=limited(kib)).rc != 0:
            continue  # the run's own start does not fit under this limit
        tried += 1
        run = zyvrel.run("--non_stop", "--jobs=8", "--sha256", "--recur", str(big), good,
                         env=env, preexec_fn=limited(kib))
        assert run.rc == 1 and run.err == b"", (kib, run.rc, run.err)
        listing = parse(run.out)
        assert b'out of memory listing "%s"' % os.fsencode(big) in listing.messages(), kib
        for name, digest in listing.digests().get(os.fsencode(big), {}).items():
            expected = hashlib.sha256((big / os.fsdecode(name)).read_bytes()).hexdigest()
            assert digest == expected, (kib, name)
        # The next argument is hashed, or fails on its own for lack of memory.
        assert (b"g" in listing.digests()[os.fsencode(good)]
                or b'out of memory hashing "g"' in listing.messages()), kib
        shown += len(listing.digests().get(os.fsencode(big), {}))
    assert tried > 0 and shown > 0
    assert crash_files(tmp_path) == []
