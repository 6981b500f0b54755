# Digests of one generated tree against the system tools (and the Linux build when given), for
# every algorithm (the first seven's table and the later ones'), with and without --use_cache, and for a few read shapes; one run of
# zyvrel.exe covers the whole tree.
import os
import random
import subprocess

import pytest

from conftest import (ALGORITHMS, MORE_ALGORITHMS, expected_verbose, mib_text, parse, win_dir_key,
                      win_path)
from zyvrel_output import BIG_SIZES, EDGE_SIZES, DigestTree


EVERY_ALGORITHM = {**ALGORITHMS, **MORE_ALGORITHMS}


class Tree(DigestTree):
    """The generated tree: sizes by Unix path and the reference digests by option."""

    def expected(self, option):
        """{header as zyvrel.exe shows it: {name (UTF-8): hex}}."""
        table = {}
        for path, digest in self.references(option).items():
            d, name = os.path.split(path)
            table.setdefault(win_dir_key(d), {})[name] = digest
        return table

    def size_of(self, header, name):
        unix = os.fsencode(header.decode()[2:].replace("\\", "/"))
        return self.sizes[os.path.join(unix, name)]


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    t = Tree(str(tmp_path_factory.mktemp("digests")))
    for i, size in enumerate(EDGE_SIZES):
        t.add(f"edge/s{size}", size, seed=1000 + i)
    for i, size in enumerate(BIG_SIZES):
        t.add(f"big/s{size}", size, seed=2000 + i)
    t.add("edge/ü€中𝄞.bin", 5000, seed=3000)  # a name with a character outside the BMP
    rng = random.Random(20240607)
    for i in range(120):
        size = rng.randrange(0, 70000) if rng.random() < 0.7 else rng.randrange(0, 300000)
        folder = ["r0", "r1", "r1/deep", "r1/deep/er", "r2 with space", "r3/x"][i % 6]
        t.add(f"{folder}/f{i:03d}", size, seed=i)
    os.makedirs(os.path.join(t.root, "empty_dir"))
    return t


def check_run(tree, run, option, io_unit=1024, ovl=8):
    assert run.rc == 0, run.err
    assert run.err == b""
    listing = parse(run.out)
    assert listing.leading == [] and listing.messages() == []
    assert listing.digests() == tree.expected(option)
    label = EVERY_ALGORITHM[option][0].encode()
    for d, events in listing.blocks:
        for _, got_label, _, name, verbose in events:
            assert got_label == label
            size = tree.size_of(d, name)
            assert verbose == (expected_verbose(size, io_unit, ovl) if size else None), name
    nonempty = [s for s in tree.sizes.values() if s]
    assert (listing.files, listing.mib) == (len(nonempty), mib_text(sum(nonempty)))
    return listing


def linux_digests(zyvrel_linux, option, root):
    """{header as zyvrel.exe would show it: {name: hex}} from the Linux build's run."""
    proc = subprocess.run([zyvrel_linux, option, "--recur", root], stdout=subprocess.PIPE,
                          timeout=300)
    assert proc.returncode == 0
    table = {}
    for line in proc.stdout.split(b"\n"):
        if line.endswith(b"/ :"):
            names = table.setdefault(win_dir_key(line[:-3]), {})
        elif line.startswith(b"  ") and b" <" in line:
            digest, name = line.split(b" <", 1)[1].split(b">: ", 1)
            names[name] = digest.decode()
    return table


@pytest.mark.parametrize("cache", [False, True], ids=["direct", "use_cache"])
@pytest.mark.parametrize("option", EVERY_ALGORITHM)
def test_every_algorithm_matches_reference_tool(zyvrel_win, zyvrel_linux, tree, option, cache):
    args = [option, "--recur", "--verb"] + (["--use_cache"] if cache else [])
    listing = check_run(tree, zyvrel_win.run(*args, win_path(tree.root)), option)
    if zyvrel_linux and not cache:
        assert linux_digests(zyvrel_linux, option, tree.root) == listing.digests()


@pytest.mark.parametrize("ovl, io_unit", [(1, 1024), (2, 32), (3, 64), (64, 4096), (8, 48)])
def test_read_shapes_give_same_digests(zyvrel_win, tree, ovl, io_unit):
    args = [f"--ovl={ovl}", f"--io_unit={io_unit}", "--recur", "--verb", "--sha1"]
    check_run(tree, zyvrel_win.run(*args, win_path(tree.root)), "--sha1", io_unit, ovl)
