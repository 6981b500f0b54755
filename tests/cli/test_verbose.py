# The --verb line printed before each non-empty file: the read unit and the reads in flight
# chosen for the file's size and the --io_unit= / --ovl= options.
import pytest

from conftest import MiB, dir_key, expected_verbose, parse, write_file

SIZES = [0, 1, 40960, 204800, 20 * MiB]


@pytest.fixture(scope="module")
def sized(tmp_path_factory):
    root = tmp_path_factory.mktemp("verbose")
    for size in SIZES:
        write_file(root / f"s{size}", size)
    return root


@pytest.mark.parametrize("options, size, line", [
    ([], 1, "32KB ovl=1"),
    ([], 40960, "32KB ovl=2"),
    ([], 204800, "64KB ovl=4"),
    ([], 20 * MiB, "1024KB ovl=8"),
    (["--ovl=1"], 204800, "1024KB ovl=1"),     # one slot: the unit is never halved
    (["--ovl=2"], 1, "1024KB ovl=1"),          # two slots: nor here
    (["--ovl=3"], 204800, "128KB ovl=2"),
    (["--ovl=2", "--ovl=5"], 20 * MiB, "1024KB ovl=5"),  # the later count holds
    (["--ovl=+2"], 20 * MiB, "1024KB ovl=2"),
    (["--ovl= 3"], 20 * MiB, "1024KB ovl=3"),
    (["--ovl=64"], 20 * MiB, "512KB ovl=40"),
    (["--io_unit=64"], 20 * MiB, "64KB ovl=8"),
    (["--io_unit=64abc"], 20 * MiB, "64KB ovl=8"),
    (["--io_unit=4096", "--ovl=64"], 20 * MiB, "512KB ovl=40"),
    (["--io_unit=4096"], 204800, "64KB ovl=4"),
    (["--io_unit=48"], 20 * MiB, "64KB ovl=8"),   # rounded up to a power of two
    (["--io_unit=100"], 20 * MiB, "128KB ovl=8"),
    (["--io_unit=4"], 20 * MiB, "32KB ovl=8"),    # never below 32 KiB
    (["--io_unit=32", "--ovl=1"], 1, "32KB ovl=1"),
], ids=lambda v: " ".join(v) if isinstance(v, list) else str(v))
def test_verbose_line(zyvrel, sized, options, size, line):
    run = zyvrel.run("--verb", *options, f"s{size}", cwd=sized)
    assert run.rc == 0 and run.err == b""
    lines = run.lines()
    assert lines[0] == dir_key(sized) + b"/ :"
    assert lines[1] == b"  io_unit=" + line.encode()
    assert lines[2].startswith(b"  xxh3 <") and lines[2].endswith(b">: s%d" % size)
    assert lines[3:] == [b"", lines[-1]] and lines[-1].startswith(b"Total: 1files, ")


def test_no_verbose_line_for_empty_file(zyvrel, sized):
    lines = zyvrel.run("--verbose", "s0", cwd=sized).lines()
    assert len(lines) == 4 and lines[1].startswith(b"  xxh3 <")


def test_verbose_line_before_every_file(zyvrel, sized):
    listing = parse(zyvrel.run("--verb", "--ovl=4", sized).out)
    got = {ev[3]: ev[4] for ev in listing.blocks[0][1]}
    assert got == {b"s%d" % s: (expected_verbose(s, 1024, 4) if s else None) for s in SIZES}
