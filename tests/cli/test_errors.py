# Failures during a run and how far they stop it: unreadable files and folders (run without
# privileges), FIFOs, devices and sockets, missing arguments; with and without --non_stop.
#
# The expected output is built by walking the same tree in Python. Entries are taken in the
# order os.listdir returns them, which is the kernel's directory order, the same order the
# binary reads them in; nothing assumes sorted names.
import hashlib
import os
import socket

import pytest

from conftest import parse, require_denied

DENIED = b"(13)"
NOT_REGULAR = b"(not a regular file)"


def model(root, *, stop, recur, failing, locked):
    """The lines a --md5 run over root prints before the total line. failing: {name: reason}
    for files that cannot be read; locked: folders that cannot be listed."""
    out, last_header = [], [None]

    def walk(d):
        if d in locked:
            out.append(b'"%s/*" not found' % d)
            return False
        subdirs, header_checked = [], False
        for name in os.listdir(d):
            path = os.path.join(d, name)
            if os.path.isdir(path):
                if recur:
                    subdirs.append(path)
                continue
            if not header_checked:
                header_checked = True
                if last_header[0] != d:
                    out.append(d + b"/ :")
                    last_header[0] = d
            if name in failing:
                out.append(b'Can\'t open "%s" %s' % (name, failing[name]))
                if stop:
                    break
            else:
                with open(path, "rb") as f:
                    out.append(b"  md5 <%s>: %s" % (hashlib.md5(f.read()).hexdigest().encode(),
                                                    name))
        for s in subdirs:
            if not walk(s) and stop:
                break
        return True

    walk(os.fsencode(root))
    return out


def body_lines(run):
    listing = parse(run.out)  # well-formed, with its total line
    # Any file or argument that failed makes the exit code 1.
    assert run.rc == (1 if listing.messages() else 0) and run.err == b""
    return run.lines()[:-2]


def make_files(folder, names, size=100):
    os.makedirs(folder, exist_ok=True)
    for i, name in enumerate(names):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(bytes([i]) * (size + i))


@pytest.fixture
def unreadable_tree(public_tmp):
    """d/ with eight files and five subfolders; one file ("bad") cannot be read and one folder
    ("locked") cannot be listed by the unprivileged identity the binary runs as. Which entries
    those are is picked from the directory order, so that there are entries before and after
    each of them."""
    root, exe, preexec = public_tmp
    d = root / "d"
    make_files(d, [f"g{i}" for i in range(8)])
    for i in range(5):
        make_files(d / f"s{i}", [f"s{i}_f"])
    make_files(d / "s2" / "deep", ["deep_f"])
    order = os.listdir(d)
    subdirs = [n for n in order if os.path.isdir(d / n)]
    first_dir, last_dir = order.index(subdirs[0]), order.index(subdirs[-1])
    files = [n for n in order if not os.path.isdir(d / n)]
    between = [n for n in files if first_dir < order.index(n) < last_dir] or files
    bad = between[len(between) // 2]
    locked = subdirs[len(subdirs) // 2]
    os.chmod(d / bad, 0)
    os.chmod(d / locked, 0)
    require_denied(str(d / bad), preexec)
    require_denied(str(d / locked), preexec)
    return d, exe, preexec, os.fsencode(bad), os.fsencode(d / locked)


@pytest.mark.parametrize("recur", [False, True], ids=["flat", "recur"])
@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_unreadable_file_and_folder(zyvrel, unreadable_tree, stop, recur):
    d, exe, preexec, bad, locked = unreadable_tree
    args = ["--md5"] + ([] if stop else ["--non_stop"]) + (["--recur"] if recur else [])
    run = zyvrel.run(*args, str(d), exe=exe, preexec_fn=preexec)
    want = model(d, stop=stop, recur=recur, failing={bad: DENIED}, locked={locked})
    assert body_lines(run) == want
    if not stop:
        assert sum(1 for line in want if line.startswith(b"  md5")) == 7 + (5 if recur else 0)


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_only_folders_fail(zyvrel, unreadable_tree, stop):
    """An unlistable folder skips only the folders listed after it at its own level."""
    d, exe, preexec, bad, locked = unreadable_tree
    os.chmod(os.path.join(os.fsencode(d), bad), 0o644)
    args = ["--md5", "--recur"] + ([] if stop else ["--non_stop"])
    run = zyvrel.run(*args, str(d), exe=exe, preexec_fn=preexec)
    want = model(d, stop=stop, recur=True, failing={}, locked={locked})
    assert body_lines(run) == want
    assert b'"%s/*" not found' % locked in want


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_failed_file_argument_does_not_stop_the_run(zyvrel, unreadable_tree, stop):
    d, exe, preexec, bad, _ = unreadable_tree
    good = b"g1" if bad != b"g1" else b"g2"
    args = ["--md5"] + ([] if stop else ["--non_stop"])
    lines = body_lines(zyvrel.run(*args, os.path.join(os.fsencode(d), bad),
                                  os.path.join(os.fsencode(d), good), exe=exe,
                                  preexec_fn=preexec))
    assert lines[:2] == [os.fsencode(d) + b"/ :", b'Can\'t open "%s" (13)' % bad]
    assert len(lines) == 3 and lines[2].endswith(b">: " + good)


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_missing_argument_stops_the_run_unless_non_stop(zyvrel, tmp_path, stop):
    make_files(tmp_path, ["a"])
    args = ["--md5"] + ([] if stop else ["--non_stop"]) + ["missing", "a", "missing2", "a"]
    lines = body_lines(zyvrel.run(*args, cwd=tmp_path))
    root = os.fsencode(tmp_path)
    if stop:
        assert lines == [b'"%s/missing" not found' % root]
    else:
        digest = b"  md5 <%s>: a" % hashlib.md5(bytes([0]) * 100).hexdigest().encode()
        assert lines == [b'"%s/missing" not found' % root, root + b"/ :", digest,
                         b'"%s/missing2" not found' % root, digest]


@pytest.fixture
def nonregular_tree(tmp_path):
    """p/ with ordinary files, a FIFO without a writer and links to character devices."""
    p = tmp_path / "p"
    make_files(p, ["f1", "f2", "f3", "f4"])
    os.mkfifo(p / "fifo")
    (p / "zero").symlink_to("/dev/zero")  # would never end if it were read
    (p / "null").symlink_to("/dev/null")
    return p


@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_fifo_and_devices_are_reported_not_read(zyvrel, nonregular_tree, stop):
    args = ["--md5"] + ([] if stop else ["--non_stop"])
    run = zyvrel.run(*args, nonregular_tree, timeout=20)
    want = model(nonregular_tree, stop=stop, recur=False,
                 failing={n: NOT_REGULAR for n in [b"fifo", b"zero", b"null"]}, locked=set())
    assert body_lines(run) == want


# A FIFO typed as it is named is read as a stream (test_input.py); one that a pattern finds is
# met by the walk and refused.
def test_fifo_found_by_a_pattern(zyvrel, nonregular_tree):
    lines = body_lines(zyvrel.run(nonregular_tree / "fif?", nonregular_tree / "f1", timeout=20))
    assert lines[:2] == [os.fsencode(nonregular_tree) + b"/ :",
                         b'Can\'t open "fifo" (not a regular file)']
    assert len(lines) == 3 and lines[2].endswith(b">: f1")


# open() of a socket fails with ENXIO; it must still be reported as what it is.
def test_socket_is_reported_not_read(zyvrel, tmp_path):
    make_files(tmp_path, ["f1"])
    sock = socket.socket(socket.AF_UNIX)
    try:
        sock.bind(str(tmp_path / "sock"))
        lines = body_lines(zyvrel.run("--non_stop", tmp_path / "sock", timeout=20))
    finally:
        sock.close()
    assert lines == [os.fsencode(tmp_path) + b"/ :", b'Can\'t open "sock" (not a regular file)']
