# The directory walk: headers, the order of a recursive walk, wildcard patterns, links, and
# the header state carried from one argument to the next.
import os

import pytest

from conftest import dir_key, parse, write_file

TREE = {
    "t1": 10, "t2": 20, "t3": 0, ".hidden": 5,
    "A/a1": 1, "A/a2": 40000,
    "A/X/x1": 3,
    "A/Z/Q/q1": 4,
    "B/b1": 2,
    ".dotdir/d1": 6,
}
EMPTY_DIRS = ["A/Y", "C"]


@pytest.fixture
def top(tmp_path):
    root = tmp_path / "top"
    for rel, size in TREE.items():
        write_file(root / rel, size)
    for rel in EMPTY_DIRS:
        (root / rel).mkdir(parents=True)
    (root / "L").symlink_to("A/X")  # a link to a folder is walked like one
    return root


def files_by_dir(root, rels):
    """{dir (bytes): {name}} for the given files below root."""
    table = {}
    for rel in rels:
        d, name = os.path.split(os.path.join(os.fsencode(root), os.fsencode(rel)))
        table.setdefault(d, set()).add(name)
    return table


def blocks_as_sets(listing):
    out = []
    for d, events in listing.blocks:
        names = [ev[3] for ev in events if ev[0] == "result"]
        assert len(names) == len(set(names)), names
        out.append((d, set(names)))
    return out


def check_depth_first(listing, expected):
    """Each folder with files has one header followed by exactly its own files; the folders of
    any subtree are printed together, the subtree's root first."""
    blocks = blocks_as_sets(listing)
    headers = [d for d, _ in blocks]
    assert len(headers) == len(set(headers)), headers
    assert dict(blocks) == expected
    all_dirs = set(expected)
    for d in expected:
        while d != b"/":
            d = os.path.dirname(d)
            all_dirs.add(d)
    for p in all_dirs:
        idx = [i for i, d in enumerate(headers) if d == p or d.startswith(p + b"/")]
        if idx:
            assert idx == list(range(idx[0], idx[-1] + 1)), (p, headers)
            if p in headers:
                assert headers.index(p) == idx[0], (p, headers)


def test_recursive_walk_order_and_headers(zyvrel, top):
    run = zyvrel.run("--recur", top)
    assert run.rc == 0 and run.err == b""
    listing = parse(run.out)
    assert listing.messages() == []
    expected = files_by_dir(top, list(TREE) + ["L/x1"])
    check_depth_first(listing, expected)
    assert listing.headers()[0] == dir_key(top)
    assert listing.files == sum(1 for s in TREE.values() if s) + 1


def test_without_recursion_only_the_folders_own_files(zyvrel, top):
    listing = parse(zyvrel.run(top).out)
    assert blocks_as_sets(listing) == [(dir_key(top), {b"t1", b"t2", b"t3", b".hidden"})]


@pytest.mark.parametrize("args, blocks", [
    # A file argument after a recursive walk shows its folder's header again.
    (["--recur", "top", "top/t1"], None),
    (["top/t1", "top/t2"], [("top", ["t1", "t2"])]),
    (["top/t1", "top/A/a1", "top/t2"], [("top", ["t1"]), ("top/A", ["a1"]), ("top", ["t2"])]),
    (["top", "top/t1"], [("top", ["t1", "t2", "t3", ".hidden", "t1"])]),
    (["top/A", "top/A/X", "top/A/a2"], [("top/A", ["a1", "a2"]), ("top/A/X", ["x1"]),
                                        ("top/A", ["a2"])]),
    (["top/A/X/x1", "top/L/x1"], [("top/A/X", ["x1"]), ("top/L", ["x1"])]),
    (["top/C", "top/t1", "top/C", "top/t2"], [("top", ["t1", "t2"])]),
])
def test_headers_across_arguments(zyvrel, top, args, blocks):
    run = zyvrel.run(*args, cwd=top.parent)
    assert run.rc == 0
    got = [(d, [ev[3] for ev in events]) for d, events in parse(run.out).blocks]
    if blocks is None:
        assert got[-1] == (dir_key(top), [b"t1"])
        assert got[-2][0] != dir_key(top)
        return
    want = [(dir_key(top.parent / d), [n.encode() for n in names]) for d, names in blocks]
    assert [(d, sorted(n)) for d, n in got] == [(d, sorted(n)) for d, n in want]


@pytest.mark.parametrize("pattern, recur, expected", [
    ("top/t*", False, ["t1", "t2", "t3"]),
    ("top/*", False, ["t1", "t2", "t3", ".hidden"]),
    ("top/?1", False, ["t1"]),
    ("top/A/a?", False, ["A/a1", "A/a2"]),
    ("top/*1", False, ["t1"]),
    ("top/A/*", True, ["A/a1", "A/a2", "A/X/x1", "A/Z/Q/q1"]),
    ("top/?", False, []),  # only folders match: nothing to hash, nothing reported
    # Folders matched by the pattern are walked whole.
    ("top/?", True, ["A/a1", "A/a2", "A/X/x1", "A/Z/Q/q1", "B/b1", "L/x1"]),
    ("top/.*", True, [".hidden", ".dotdir/d1"]),
])
def test_wildcard_patterns(zyvrel, top, pattern, recur, expected):
    run = zyvrel.run(*(["--recur"] if recur else []), pattern, cwd=top.parent)
    assert run.rc == 0
    listing = parse(run.out)
    assert listing.leading == [] and listing.messages() == []
    check_depth_first(listing, files_by_dir(top, expected))


def test_link_back_into_the_walk_is_not_entered(zyvrel, tmp_path):
    write_file(tmp_path / "loop/f", 7)
    write_file(tmp_path / "loop/sub/g", 8)
    (tmp_path / "loop/sub/up").symlink_to("..")
    (tmp_path / "loop/self").symlink_to(".")
    run = zyvrel.run("--recur", tmp_path / "loop", timeout=30)
    assert run.rc == 1
    listing = parse(run.out)
    check_depth_first(listing, files_by_dir(tmp_path / "loop", ["f", "sub/g"]))
    msgs = listing.messages()
    assert len(msgs) == 2 and any(b"/up" in m for m in msgs) and any(b"/self" in m for m in msgs)


def test_paths_longer_than_the_kernel_limit(zyvrel, tmp_path):
    """A tree deeper than PATH_MAX: everything within the limit is hashed; deeper entries are
    either hashed too or reported on a line of their own, and the walk ends."""
    d, files = str(tmp_path), {}
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(30):  # created relative to directory descriptors: too long for paths
            name = "d" * 200 + str(i)
            os.mkdir(name, dir_fd=fd)
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
            d = os.path.join(d, name)
            if i % 5 == 4:
                with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
                    f.write(b"x" * i)
                files[os.fsencode(d)] = {b"f"}
    finally:
        os.close(fd)
    run = zyvrel.run("--non_stop", "--recur", tmp_path, timeout=30)
    assert run.rc == 1
    listing = parse(run.out)
    got = {d: set(names) for d, names in listing.digests().items()}
    within = {d: n for d, n in files.items() if len(d) + 2 < 4096}
    assert len(within) >= 3 and within.items() <= got.items()
    assert got.items() <= files.items()
    if got != files:
        assert listing.messages()
