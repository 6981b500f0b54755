# Several digests in one pass (--algos=a,b,...): one result line per algorithm, in the order
# given, each equal to that algorithm's run alone and to its peer tool's; the total counts each
# file once; the check mode checks every digest a file is listed with; a failing file fails once.
import os
import re

import pytest

from conftest import ALGORITHMS, PEERS, reference_digests, run_tool, usage_error, write_file

TOTAL = re.compile(rb"\nTotal: (\d+)files, (\d+\.\d)MiB, [^\n]*\n\Z")
SIZES = {"empty": 0, "one": 1, "block-1": 32767, "block+1": 32769, "odd": 1048583,
         "several-windows": 5 * 1048576 + 4099}
LISTS = ["md5,sha256,xxh3", "sha512,xxh,sha1,md5,xxh3,sha256", "sha1,sha256"]
JOBS = [["--jobs=1"], []]  # one worker, and the default (several)


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    folder = tmp_path_factory.mktemp("algos")
    for i, (name, size) in enumerate(SIZES.items()):
        write_file(folder / name, size, seed=i)
    return folder


def split_total(out):
    m = TOTAL.search(out)
    assert m, out[-300:]
    return out[:m.start()], m.group(1), m.group(2)


def interleave(runs, every_line_a_result=False):
    """The lines of single-algorithm runs of the same files, one file's lines after another's:
    what a run with all of them at once prints (headers and messages once)."""
    split = [run.split(b"\n") for run in runs]
    assert len({len(s) for s in split}) == 1
    out = []
    for lines in zip(*split):
        if lines[0].startswith(b"  ") or (every_line_a_result and lines[0]):
            out.extend(lines)
        else:
            assert len(set(lines)) == 1, lines
            out.append(lines[0])
    return b"\n".join(out)


@pytest.mark.parametrize("jobs", JOBS, ids=["jobs1", "default"])
@pytest.mark.parametrize("algos", LISTS)
@pytest.mark.parametrize("form", [[], ["--format=gnu"], ["--format=bsd"]], ids=["own", "gnu", "bsd"])
def test_lines_equal_each_algorithm_alone(zyvrel, data, algos, jobs, form):
    names = list(SIZES)
    run = zyvrel.run(*jobs, *form, f"--algos={algos}", *names, cwd=data)
    assert run.rc == 0 and run.err == b"", run.err
    singles = [zyvrel.run(*jobs, *form, "--" + a, *names, cwd=data) for a in algos.split(",")]
    if form:
        assert run.out == interleave([s.out for s in singles], every_line_a_result=True)
        return
    body, files, mib = split_total(run.out)
    assert body == interleave([split_total(s.out)[0] for s in singles])
    # Each file counted once, as a run of one algorithm counts it.
    assert (files, mib) == split_total(singles[0].out)[1:]


@pytest.mark.parametrize("algos", LISTS)
def test_digests_equal_the_peers(zyvrel, data, algos):
    paths = [str(data / n) for n in SIZES]
    run = zyvrel.run("--format=gnu", f"--algos={algos}", *paths)
    assert run.rc == 0
    lines = run.out.decode().splitlines()
    order = algos.split(",")
    assert len(lines) == len(paths) * len(order)
    for k, algo in enumerate(order):
        ref = reference_digests("--" + algo, paths)
        got = {line.split("  ", 1)[1].encode(): line.split("  ", 1)[0]
               for line in lines[k::len(order)]}
        assert got == ref, algo


def test_the_peers_check_the_bsd_lines(zyvrel, data):
    """Tagged lines say their algorithm: each peer checks the lines of its own."""
    run = zyvrel.run("--format=bsd", "--algos=md5,sha256,xxh3", *SIZES, cwd=data)
    for option in ("--md5", "--sha256", "--xxh3"):
        tool, tag = PEERS[option]
        (data / "mine").write_bytes(b"".join(line + b"\n" for line in run.out.splitlines()
                                             if line.startswith(tag + b" (")))
        checked = run_tool(tool + ["-c", "mine"], cwd=data)
        assert checked.rc == 0, checked.out
        assert checked.out.count(b": OK\n") == len(SIZES)


@pytest.mark.parametrize("form", [[], ["--format=bsd"]], ids=["own", "bsd"])
def test_check_mode_checks_every_digest(zyvrel, tmp_path, form):
    for i, name in enumerate(["a", "b", "c"]):
        write_file(tmp_path / name, 70000 + i, seed=10 + i)
    algos = "sha256,md5,xxh3,xxh,sha1,sha512"
    sums = zyvrel.run(*form, f"--algos={algos}", "a", "b", "c", cwd=tmp_path).out
    (tmp_path / "SUMS").write_bytes(sums)
    ok = zyvrel.run("--check", "SUMS", cwd=tmp_path)
    assert ok.rc == 0, ok.err
    lines = ok.out.decode().splitlines()
    assert sorted(lines) == sorted(f"{tmp_path}/{n}: OK" if not form else f"{n}: OK"
                                   for n in "abc" for _ in range(6))
    # One changed file fails every one of its digests; the others stay OK.
    write_file(tmp_path / "b", 70001, seed=99)
    bad = zyvrel.run("--check", "SUMS", cwd=tmp_path)
    assert bad.rc == 1
    assert sum(line.endswith("b: FAILED") for line in bad.out.decode().splitlines()) == 6
    assert bad.out.decode().count(": OK\n") == 12
    assert b"6 computed checksums did NOT match" in bad.err


@pytest.mark.parametrize("jobs", JOBS, ids=["jobs1", "default"])
def test_a_failing_file_fails_once(zyvrel, data, tmp_path, jobs):
    os.mkfifo(tmp_path / "fifo")  # found by a pattern: refused, where one named is read
    names = [str(data / "odd"), str(tmp_path / "fif?"), str(data / "several-windows")]
    run = zyvrel.run(*jobs, "--non_stop", "--algos=md5,sha1", *names)
    assert run.rc == 1
    singles = [zyvrel.run(*jobs, "--non_stop", a, *names).out for a in ("--md5", "--sha1")]
    assert split_total(run.out)[0] == interleave([split_total(s)[0] for s in singles])
    assert run.out.count(b"not a regular file") == 1


def test_a_read_that_fails_midway(zyvrel, data, faults):
    """The windows already handed to the digests are digested to the end before the next file
    reuses them: the file after the failing one gets its right digests."""
    names = ["several-windows", "odd"]
    for reader in ("sync", "uring"):
        env = faults.env("readerr=several-windows,3,5", reader=reader)
        run = zyvrel.run("--jobs=1", "--non_stop", "--io_unit=64", "--algos=sha512,md5,xxh3",
                         *names, cwd=data, env=env)
        assert run.rc == 1, reader
        body = split_total(run.out)[0].rstrip(b"\n").split(b"\n")
        assert sum(b"several-windows" in line for line in body) == 1, body
        ref = {a: reference_digests(f"--{a}", [str(data / "odd")])[os.fsencode(data / "odd")]
               for a in ("sha512", "md5", "xxh3")}
        assert body[-3:] == [f"  {a} <{ref[a]}>: odd".encode() for a in ref]


LIST = ("a list of algorithm option words (md5,sha256,...; see --help) is needed, each at "
        "most once")


@pytest.mark.parametrize("args, line", [
    (["--algos=md5,md5"], "'--algos=md5,md5': " + LIST),  # repeated
    (["--algos=md5,sha3"], "'--algos=md5,sha3': " + LIST),  # unknown
    (["--algos=MD5"], "'--algos=MD5': " + LIST),  # the words are lowercase
    (["--algos="], "'--algos=': " + LIST),  # empty
    (["--algos=md5,"], "'--algos=md5,': " + LIST),  # an empty word
    (["--algos=,md5"], "'--algos=,md5': " + LIST),
    (["--algos=md5 sha1"], "'--algos=md5 sha1': " + LIST),
    # A check takes each line's own algorithm.
    (["--check", "--algos=md5,sha1"], "'--algos=md5,sha1': not with --check"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_usage_errors(zyvrel, data, args, line):
    run = zyvrel.run(*args, "one", cwd=data)
    assert (run.rc, run.out, run.err) == (255, b"", usage_error(line))


@pytest.mark.parametrize("args, labels", [
    (["--algos=md5,sha1", "--sha256"], [b"sha256"]),  # a later option replaces the list
    (["--sha256", "--algos=md5,sha1"], [b"md5", b"sha1"]),
    (["--algos=xxh"], [b"xxhash"]),  # one word: as that option alone
])
def test_later_options_replace_earlier(zyvrel, data, args, labels):
    run = zyvrel.run(*args, "one", cwd=data)
    assert run.rc == 0
    assert [line.split(b" <")[0].strip() for line in run.out.split(b"\n")
            if line.startswith(b"  ")] == labels
