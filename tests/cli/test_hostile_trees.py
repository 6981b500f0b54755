# Trees that push the walker and the hasher to their limits: a folder of 100,000 files (with
# memory that stays flat), a tree 2,000 levels deep that goes past the kernel's path limit, and
# device nodes. Odd names, links that loop, FIFOs, sockets, edge sizes and a sparse file past
# 4 GiB are in test_output_format, test_walk, test_errors and test_digests.
import hashlib
import os
import shutil
import stat
import subprocess

import pytest

from conftest import RUN_TIMEOUT, SANITIZED, dir_key, mib_text, parse, reference_digests

PATH_MAX = 4096  # bytes the kernel takes for a path, its terminator included


def content(i):
    return b"%d," % i * (i % 40 + 1)


def make_flat(folder, count):
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, f"f{i:06d}"), "wb") as f:
            f.write(content(i))


def peak_rss_kib(zyvrel, *args):
    """Runs the binary and reads its peak resident memory from wait4()."""
    argv = [zyvrel.path] + [os.fsencode(a) for a in args]
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    assert proc.returncode == 0
    return usage.ru_maxrss


def test_hundred_thousand_files_in_one_folder(zyvrel, tmp_path):
    big, small = tmp_path / "big", tmp_path / "small"
    make_flat(big, 100_000)
    make_flat(small, 1_000)
    # Read through the cache: uncached reads would only make the disk the bottleneck.
    run = zyvrel.run("--md5", "--use_cache", big, timeout=RUN_TIMEOUT * 3)
    assert run.rc == 0 and run.err == b""
    listing = parse(run.out)
    assert listing.messages() == [] and listing.headers() == [dir_key(big)]
    refs = reference_digests("--md5", [big / f"f{i:06d}" for i in range(100_000)],
                             chunk_size=5000)
    want = {os.path.basename(p): h for p, h in refs.items()}
    assert listing.digests() == {dir_key(big): want}
    total = sum(len(content(i)) for i in range(100_000))
    assert (listing.files, listing.mib) == (100_000, mib_text(total))
    if SANITIZED:
        return  # the sanitizer's quarantine keeps freed memory on purpose
    few = peak_rss_kib(zyvrel, "--md5", "--use_cache", small)
    many = peak_rss_kib(zyvrel, "--md5", "--use_cache", big)
    assert many - few < 2048, (few, many)


def make_deep(root, levels, name):
    """root/name/name/... `levels` deep, with a file f at every level holding its level number,
    made through folder descriptors (the deep paths are too long to name). Returns each
    folder's path and the names it holds in the kernel's listing order, top first."""
    folders, path = [], os.fsencode(root)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(levels):
            os.mkdir(name, dir_fd=fd)
            if folders:
                folders[-1] = (folders[-1][0], os.listdir(fd))
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
            path = os.path.join(path, os.fsencode(name))
            f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, b"level %d" % level)
            os.close(f)
            folders.append((path, ["f"]))
    finally:
        os.close(fd)
    return folders


def remove_deep(root, name):
    """Removes what make_deep made, one level at a time from the top (a recursive removal would
    go 2,000 calls deep): the level below moves up in place of the one removed."""
    top, spare = os.path.join(root, name), os.path.join(root, name + ".up")
    while os.path.isdir(top):
        below = os.path.join(top, name)
        moved = os.path.isdir(below)
        if moved:
            os.rename(below, spare)
        shutil.rmtree(top)
        if moved:
            os.rename(spare, top)


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_tree_two_thousand_levels_deep(zyvrel, tmp_path, stop):
    """Every file whose path the kernel takes is hashed, folder after folder; where the path
    grows too long the walk says so once and ends."""
    try:
        folders = make_deep(tmp_path, 2000, "dd")
        args = ["--md5", "--recur"] + ([] if stop else ["--non_stop"]) + [tmp_path]
        run = zyvrel.run(*args, timeout=RUN_TIMEOUT * 2)
    finally:
        remove_deep(tmp_path, "dd")
    assert run.rc == 1 and run.err == b""
    listing = parse(run.out)
    # The walk as the kernel's limit and the listing order make it: a folder whose own path is
    # too long ends the walk; a file whose path is too long fails, and without --non_stop ends
    # its folder's listing, so that a subfolder listed after it is never entered.
    want, messages = {}, []
    for level, (d, names) in enumerate(folders):
        if len(d) >= PATH_MAX:
            messages.append(b'"%s/*" path too long' % d)
            break
        deeper = False
        for name in names:
            if name != "f":
                deeper = True
            elif len(d) + len(b"/f") < PATH_MAX:
                want[d] = {b"f": hashlib.md5(b"level %d" % level).hexdigest()}
            else:
                messages.append(b'Can\'t open "f" (36)')
                if stop:
                    break
        if not deeper:
            break
    # A folder whose only file failed has a header and no result.
    got = {d: names for d, names in listing.digests().items() if names}
    assert len(want) > 1000 and got == want
    assert listing.messages() == messages
    assert listing.files == len(want)


def test_device_nodes_are_reported_not_read(zyvrel, tmp_path):
    d = tmp_path / "dev"
    d.mkdir()
    (d / "f").write_bytes(b"plain")
    try:
        os.mknod(d / "zero", 0o644 | stat.S_IFCHR, os.makedev(1, 5))  # /dev/zero's numbers
        os.mknod(d / "null", 0o644 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("device nodes cannot be made here")
    run = zyvrel.run("--md5", "--non_stop", d, timeout=20)
    assert run.rc == 1
    listing = parse(run.out)
    assert sorted(listing.messages()) == [b'Can\'t open "null" (not a regular file)',
                                          b'Can\'t open "zero" (not a regular file)']
    assert listing.digests() == {dir_key(d): {b"f": hashlib.md5(b"plain").hexdigest()}}
