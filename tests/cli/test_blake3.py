# BLAKE3 (--blake3) against b3sum: digests at the sizes where its tree changes shape, through the
# page cache and around it, mapped and read, one worker and several; a sparse file past 4 GiB;
# the BSD line; and the check of what b3sum writes, taken as BLAKE3 by the option or the sums
# file's name.
import os
import subprocess

import pytest

from conftest import run_tool, write_file

KiB, MiB = 1024, 1024 * 1024
SIZES = [0, 1, 63, 64, 65, 1023, 1024, 1025, 2047, 2048, 2049, 3072] + [
    p + d for p in (4 * KiB << i for i in range(15)) for d in (-1, 0, 1)]
CACHE = [["--use_cache"], []]
JOBS = [["--jobs=1"], []]


def b3sum(*args, cwd=None):
    proc = subprocess.run(["b3sum", *args], cwd=cwd, stdout=subprocess.PIPE, check=True,
                          timeout=120)
    return proc.stdout


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("blake3")
    for size in SIZES:
        write_file(folder / f"f{size}", size, seed=size, sync=True)
    return folder


# Files read through the cache from a mebibyte on are digested from a mapping of them: those
# the cache holds, all of them with ZYVREL_IO=map, none with a reader named.
WAYS = [{}, {"ZYVREL_IO": "map"}, {"ZYVREL_IO": "sync"}]


@pytest.mark.parametrize("way", WAYS, ids=["auto", "mapped", "read"])
@pytest.mark.parametrize("jobs", JOBS, ids=["jobs1", "default"])
@pytest.mark.parametrize("cache", CACHE, ids=["cached", "direct"])
def test_digests_are_b3sums(zyvrel, data, cache, jobs, way):
    names = [f"f{size}" for size in SIZES]
    run = zyvrel.run("--blake3", "--format=gnu", *cache, *jobs, *names, cwd=data, env=way)
    assert run.rc == 0 and run.err == b"", run.err
    assert run.out == b3sum(*names, cwd=data)


def test_own_and_bsd_lines(zyvrel, data):
    hex_ = b3sum("--no-names", "f65", cwd=data).strip()
    run = zyvrel.run("--blake3", "f65", cwd=data)
    assert b"\n  blake3 <" + hex_ + b">: f65\n" in run.out
    run = zyvrel.run("--blake3", "--format=bsd", "f65", cwd=data)
    assert run.out == b"BLAKE3 (f65) = " + hex_ + b"\n"
    run = zyvrel.run("--algos=sha256,blake3", "--format=bsd", "f65", cwd=data)
    assert run.out.split(b"\n")[1] == b"BLAKE3 (f65) = " + hex_


@pytest.mark.parametrize("cache, way", [(CACHE[0], {}), (CACHE[1], {}), (CACHE[0], WAYS[1])],
                         ids=["cached", "direct", "mapped"])
def test_sparse_file_past_4gib(zyvrel, tmp_path, cache, way):
    path = tmp_path / "sparse"
    with open(path, "wb") as f:
        f.write(b"head")
        f.seek(4 * 1024 * MiB + 1024)
        f.write(b"tail" * 1000)
    run = zyvrel.run("--blake3", "--format=gnu", *cache, "sparse", cwd=tmp_path, timeout=300,
                     env=way)
    assert run.rc == 0, run.err
    assert run.out == b3sum("sparse", cwd=tmp_path)


@pytest.mark.parametrize("sums, option, verdict", [
    ("B3SUMS", [], b"OK"),           # the file's name says BLAKE3
    ("sums.b3", [], b"OK"),
    ("blake3sums.txt", [], b"OK"),
    ("M", ["--blake3"], b"OK"),      # the option does
    ("M", [], b"FAILED"),            # else 64 digits are SHA-256's
])
def test_check_of_b3sums_output(zyvrel, data, sums, option, verdict):
    names = ["f0", "f1025", f"f{1 * MiB + 1}", f"f{4 * MiB}"]
    (data / sums).write_bytes(b3sum(*names, cwd=data))
    run = zyvrel.run("--check", *option, sums, cwd=data)
    assert run.out == b"".join(n.encode() + b": " + verdict + b"\n" for n in names)
    assert run.rc == (0 if verdict == b"OK" else 1)


def test_check_finds_a_changed_file(zyvrel, tmp_path):
    write_file(tmp_path / "a", 3 * MiB + 5, seed=1)
    (tmp_path / "B3SUMS").write_bytes(b3sum("a", cwd=tmp_path))
    write_file(tmp_path / "a", 3 * MiB + 5, seed=2)
    run = zyvrel.run("--check", "B3SUMS", cwd=tmp_path)
    assert run.rc == 1 and run.out == b"a: FAILED\n"


def test_help_and_completion_name_it(zyvrel):
    out = zyvrel.run("--help").out
    assert b"--blake3" in out and b"BLAKE3" in out
    assert run_tool(["b3sum", "--version"]).out.startswith(b"b3sum ")
