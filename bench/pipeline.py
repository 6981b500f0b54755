#!/usr/bin/env python3
"""Whole-file throughput of zyvrel side by side with fio, xxhsum and openssl.

One run creates (once, then reuses) a data file of --size-gib GiB (default 4) in --dir, on a real
disk (tmpfs and other memory file systems are refused, since O_DIRECT means nothing there), and
runs each comparison --repeat times (default 3), keeping the best and the median:

  direct xxh3 (io_uring)   zyvrel FILE                    vs fio, O_DIRECT io_uring, bs=io_unit,
                                                             iodepth=ovl (fio's own read bw)
  direct xxh3 (pread)      ZYVREL_IO=sync zyvrel FILE     vs fio, O_DIRECT psync, same bs
  cached xxh3, warm        zyvrel --use_cache FILE        vs xxhsum -H2 FILE, warm
  cached sha256, warm      zyvrel --sha256 --use_cache    vs openssl dgst -sha256 FILE, warm
  direct sha256            zyvrel --sha256 FILE           vs openssl dgst -sha256, warm

"Warm" commands run once untimed first so that the whole file sits in the page cache. The
commands of one comparison take turns, in an order reversed every round, so a drift of the
machine hits each alike. MiB/s is size / 2^20 / seconds, the wall time measured with
time.perf_counter around the process (it includes zyvrel's start, about 3 ms); the fio rows use
fio's reported read bandwidth, which leaves out fio's own start. The per-command lines also show
the wall time and CPU time of the best run. The digests printed by zyvrel must agree with
xxhsum's and openssl's (and between its own runs); any difference ends the run with exit
status 1.

On a VM the host may cache the virtual disk, so the O_DIRECT numbers can exceed what the physical
device does; they are still comparable between zyvrel and fio, which read the same file the same
way. --sweep adds a grid of --ovl / --io_unit values for zyvrel next to fio with the same queue
depth and block size.

Usage (Python 3 standard library only; needs fio, xxhsum and openssl on PATH):

  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build --target zyvrel
  python3 bench/pipeline.py                                  # build/zyvrel, 4 GiB in build/bench-data
  python3 bench/pipeline.py --zyvrel /path/to/zyvrel --dir /tmp/bench-data --size-gib 2 \\
      --repeat 5 --sweep --cleanup
"""

import argparse
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MIB = 1 << 20
GIB = 1 << 30
CHUNK = 16 * MIB
MEMORY_FS = {"tmpfs", "ramfs", "devtmpfs", "hugetlbfs", "proc", "sysfs"}

ZYVREL_LINE = re.compile(r"^\s+(\S+) <([0-9a-f]+)>: (.*)$")
ZYVREL_TOTAL = re.compile(r"^Total: (\d+)files, ([0-9.]+)MiB, ([0-9.]+)sec, ([0-9.]+)MiB/s")


class BenchError(Exception):
    pass


# ---- the data file ---------------------------------------------------------------------------


def fs_type(path):
    """File system type of the mount holding path (longest matching mount point)."""
    real = os.path.realpath(path)
    best, kind = "", "?"
    with open("/proc/self/mounts", encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            mnt = parts[1].replace("\\040", " ")
            if (real == mnt or real.startswith(mnt.rstrip("/") + "/")) and len(mnt) >= len(best):
                best, kind = mnt, parts[2]
    return kind, best


def check_direct_io(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    except OSError as e:
        raise BenchError(f"{path}: cannot be opened with O_DIRECT ({e.strerror})") from e
    os.close(fd)


def make_data_file(path, size):
    """Writes size bytes of incompressible data fast: one 16 MiB random block, rotated by a
    different amount for every chunk and stamped with fresh random bytes every MiB, so no 4 KiB
    block repeats (in files up to 64 GiB). Written for real and fsynced: never sparse."""
    tmp = path.with_name(path.name + ".part")
    base = os.urandom(CHUNK)
    t0 = time.perf_counter()
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        written = 0
        index = 0
        while written < size:
            rot = (index * 1_000_003 + 4_099) % CHUNK
            chunk = bytearray(base[rot:] + base[:rot])
            stamp = index.to_bytes(8, "little") + os.urandom(56)
            for at in range(0, CHUNK, 1 * MIB):  # a fresh stamp in every MiB
                chunk[at:at + 64] = stamp
                stamp = stamp[8:] + stamp[:8]
            n = min(CHUNK, size - written)
            view = memoryview(chunk)[:n]
            while view:
                view = view[os.write(fd, view):]
            written += n
            index += 1
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)
    dt = time.perf_counter() - t0
    print(f"created {path}: {size / GIB:.2f} GiB in {dt:.1f}s ({size / MIB / dt:.0f} MiB/s)")


def prepare_file(directory, size):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    kind, mnt = fs_type(directory)
    if kind in MEMORY_FS:
        raise BenchError(f"{directory} is on {kind} ({mnt}); O_DIRECT needs a real disk: "
                         "pass --dir on one")
    free = shutil.disk_usage(directory).free
    path = directory / f"zyvrel-bench-{size // MIB}MiB.bin"
    if path.exists() and path.stat().st_size == size:
        blocks = path.stat().st_blocks * 512
        if blocks < size:
            raise BenchError(f"{path} is sparse ({blocks} of {size} bytes allocated); delete it")
        print(f"reusing {path} ({size / GIB:.2f} GiB, {kind} on {mnt})")
    else:
        if free < size + GIB:
            raise BenchError(f"{directory}: {free / GIB:.1f} GiB free, need {size / GIB:.1f} + 1")
        print(f"creating {path} ({kind} on {mnt}) ...", flush=True)
        make_data_file(path, size)
    check_direct_io(path)
    return path


# ---- running things --------------------------------------------------------------------------


class Run:
    def __init__(self, seconds, cpu, stdout):
        self.seconds = seconds
        self.cpu = cpu  # user + system seconds of the child
        self.stdout = stdout
        self.mibs = None  # set by the side that ran it


def run_once(cmd, env=None):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    dt = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        raise BenchError(f"{' '.join(map(str, cmd))}: exit {p.returncode}\n"
                         f"{p.stderr.decode(errors='replace')}{p.stdout.decode(errors='replace')}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return Run(dt, cpu, p.stdout.decode(errors="replace"))


class Side:
    """One command of a comparison: `once()` runs it and gives a Run with its MiB/s (from the
    wall time, or from the tool's own report); `warm` asks for one untimed run first."""

    def __init__(self, label, once, warm=False):
        self.label, self.once, self.warm = label, once, warm
        self.runs = []

    def best(self):
        return max(self.runs, key=lambda r: r.mibs)

    def median(self):
        return statistics.median(r.mibs for r in self.runs)


def measure(sides, repeat):
    """Runs the sides in turn, `repeat` rounds, alternating their order every round so that a
    drift of the machine (a VM's host, other load) hits each side alike."""
    for side in sides:
        if side.warm:
            side.once()
    for n in range(repeat):
        for side in (sides if n % 2 == 0 else sides[::-1]):
            side.runs.append(side.once())
    for side in sides:
        b = side.best()
        util = 100 * b.cpu / b.seconds
        print(f"  {side.label:<44} best {b.mibs:7.0f} MiB/s  median {side.median():7.0f}  "
              f"wall {b.seconds:6.3f}s  cpu {b.cpu:6.3f}s ({util:3.0f}%)", flush=True)


def zyvrel_digest(out, path):
    """The digest on zyvrel's one result line; fails unless the run hashed exactly one file."""
    digests = [m for m in map(ZYVREL_LINE.match, out.splitlines()) if m]
    totals = [m for m in map(ZYVREL_TOTAL.match, out.splitlines()) if m]
    if len(digests) != 1 or not totals or totals[-1].group(1) != "1":
        raise BenchError(f"zyvrel did not hash {path} cleanly:\n{out}")
    if digests[0].group(3) != path.name:
        raise BenchError(f"zyvrel printed name {digests[0].group(3)!r}, expected {path.name!r}")
    return digests[0].group(1), digests[0].group(2)


class Digests:
    """Every digest seen per algorithm; all must agree."""

    def __init__(self):
        self.seen = {}

    def add(self, algo, hexdigest, who):
        self.seen.setdefault(algo, []).append((hexdigest.lower(), who))
        values = {h for h, _ in self.seen[algo]}
        if len(values) > 1:
            lines = "\n".join(f"  {h}  {w}" for h, w in self.seen[algo])
            raise BenchError(f"DIGEST MISMATCH for {algo}:\n{lines}")


def evict(path):
    """The file's pages leave the page cache (they are on disk: nothing is lost)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def zyvrel_side(label, args, path, size, extra, digests, warm=False, env_io=None,
                ovl=None, io_unit=None):
    cmd = [args.zyvrel, *extra, f"--io_unit={io_unit or args.io_unit}",
           f"--ovl={ovl or args.ovl}", str(path)]
    env = dict(os.environ)
    env.pop("ZYVREL_IO", None)
    if env_io:
        env["ZYVREL_IO"] = env_io

    def once():
        if not warm and "--use_cache" not in extra:
            # The default mode reads a file from the page cache when it is there: a direct
            # side's file leaves the cache first (the warm sides before it put it there).
            evict(path)
        r = run_once(cmd, env)
        algo, hexdigest = zyvrel_digest(r.stdout, path)
        digests.add(algo, hexdigest, label)
        r.mibs = size / MIB / r.seconds
        return r

    return Side(label, once, warm)


def fio_side(label, path, size, engine, bs_kib, depth):
    cmd = ["fio", "--name=seq", f"--filename={path}", "--rw=read", "--direct=1",
           f"--ioengine={engine}", f"--bs={bs_kib}k", f"--iodepth={depth}", "--numjobs=1",
           f"--size={size}", "--readonly", "--output-format=json"]

    def once():
        r = run_once(cmd)
        text = r.stdout
        try:
            data = json.loads(text[text.index("{"):])
            read = data["jobs"][0]["read"]
            r.mibs = read["bw_bytes"] / MIB
            io_bytes = read["io_bytes"]
        except (ValueError, KeyError, IndexError) as e:
            raise BenchError(f"unreadable fio output ({e}):\n{text}") from e
        if io_bytes != size:
            raise BenchError(f"fio read {io_bytes} bytes, expected {size}")
        return r

    return Side(label, once)


def xxhsum_side(label, path, size, digests):
    def once():
        r = run_once(["xxhsum", "-H2", str(path)])
        fields = r.stdout.split()
        if not fields or not re.fullmatch(r"[0-9a-f]{32}", fields[0]):
            raise BenchError(f"unexpected xxhsum output:\n{r.stdout}")
        digests.add("xxh3", fields[0], "xxhsum -H2")
        r.mibs = size / MIB / r.seconds
        return r

    return Side(label, once, warm=True)


def openssl_side(label, path, size, digests):
    def once():
        r = run_once(["openssl", "dgst", "-sha256", str(path)])
        m = re.search(r"=\s*([0-9a-f]{64})\s*$", r.stdout.strip())
        if not m:
            raise BenchError(f"unexpected openssl output:\n{r.stdout}")
        digests.add("sha256", m.group(1), "openssl dgst -sha256")
        r.mibs = size / MIB / r.seconds
        return r

    return Side(label, once, warm=True)


# ---- the table -------------------------------------------------------------------------------


def print_table(rows):
    """rows: (case, zyvrel side, peer name, peer side, aim)."""
    head = ("case", "zyvrel MiB/s", "peer", "peer MiB/s", "ratio", "median ratio", "aim")
    table = [head]
    for case, z, peer, p, aim in rows:
        zb, pb = z.best().mibs, p.best().mibs
        table.append((case, f"{zb:.0f}", peer, f"{pb:.0f}", f"{zb / pb:.3f}",
                      f"{z.median() / p.median():.3f}", aim))
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    right = {1, 3, 4, 5}
    for n, r in enumerate(table):
        print("  ".join(v.rjust(w) if i in right else v.ljust(w)
                        for i, (v, w) in enumerate(zip(r, widths))).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="See the module docstring (or bench/README.md) for the cases.")
    ap.add_argument("--zyvrel", default=os.environ.get("ZYVREL_BIN", str(REPO / "build" / "zyvrel")),
                    help="the binary (default $ZYVREL_BIN or build/zyvrel)")
    ap.add_argument("--dir", default=str(REPO / "build" / "bench-data"),
                    help="where the data file lives; a real disk, not tmpfs (default build/bench-data)")
    ap.add_argument("--size-gib", type=float, default=4.0, help="data file size, >= 2 (default 4)")
    ap.add_argument("--repeat", type=int, default=3, help="rounds per comparison; best and median kept (default 3)")
    ap.add_argument("--ovl", type=int, default=8, help="zyvrel --ovl and fio --iodepth (default 8)")
    ap.add_argument("--io-unit", type=int, default=1024,
                    help="zyvrel --io_unit (KiB) and fio --bs (default 1024)")
    ap.add_argument("--sweep", action="store_true",
                    help="also compare zyvrel and fio over ovl 8/16/32 x io_unit 1024/2048/4096")
    ap.add_argument("--cleanup", action="store_true", help="delete the data file at the end")
    ap.add_argument("--allow-small", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()

    if args.size_gib < 2 and not args.allow_small:
        ap.error("--size-gib must be at least 2")
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    if args.ovl < 1:
        ap.error("--ovl must be at least 1")
    if args.io_unit < 32 or args.io_unit & (args.io_unit - 1):
        ap.error("--io-unit must be a power of two of at least 32 (KiB), as zyvrel uses it")
    args.zyvrel = os.path.abspath(args.zyvrel)
    if not os.access(args.zyvrel, os.X_OK):
        ap.error(f"no zyvrel binary at {args.zyvrel} (build it, or pass --zyvrel)")
    for tool in ("fio", "xxhsum", "openssl"):
        if not shutil.which(tool):
            ap.error(f"{tool} is not on PATH")

    size = int(args.size_gib * GIB) // CHUNK * CHUNK
    path = None
    try:
        path = prepare_file(args.dir, size)
        print(f"zyvrel {args.zyvrel}; repeat {args.repeat}; ovl {args.ovl}; "
              f"io_unit {args.io_unit} KiB\n", flush=True)
        digests = Digests()
        rows = []
        ovl, unit = args.ovl, args.io_unit

        # O_DIRECT reads: nothing to warm, the page cache is bypassed (and the file is put out
        # of it before each of zyvrel's runs, which would otherwise read it from there).
        print("O_DIRECT, xxh3:", flush=True)
        zu = zyvrel_side("zyvrel (O_DIRECT, io_uring)", args, path, size, [], digests)
        fu = fio_side(f"fio io_uring bs={unit}k iodepth={ovl}", path, size, "io_uring", unit, ovl)
        zs = zyvrel_side("zyvrel ZYVREL_IO=sync (O_DIRECT, pread)", args, path, size, [],
                         digests, env_io="sync")
        fs = fio_side(f"fio psync bs={unit}k", path, size, "psync", unit, 1)
        measure([zu, fu, zs, fs], args.repeat)
        rows.append(("direct xxh3, io_uring", zu, f"fio io_uring qd{ovl}", fu, ">= 0.95"))
        rows.append(("direct xxh3, ZYVREL_IO=sync", zs, "fio psync", fs, "ref"))
        rows.append(("direct xxh3, ZYVREL_IO=sync", zs, f"fio io_uring qd{ovl}", fu, "ref"))

        # Page-cache reads, warmed by one untimed run each.
        print("page cache (warm), xxh3:", flush=True)
        zc = zyvrel_side("zyvrel --use_cache", args, path, size, ["--use_cache"], digests,
                         warm=True)
        xc = xxhsum_side("xxhsum -H2", path, size, digests)
        measure([zc, xc], args.repeat)
        rows.append(("cached xxh3, warm", zc, "xxhsum -H2", xc, ">= 1.0"))

        print("sha256:", flush=True)
        zh = zyvrel_side("zyvrel --sha256 --use_cache", args, path, size,
                         ["--sha256", "--use_cache"], digests, warm=True)
        oh = openssl_side("openssl dgst -sha256", path, size, digests)
        zd = zyvrel_side("zyvrel --sha256 (O_DIRECT)", args, path, size, ["--sha256"], digests)
        measure([zh, oh, zd], args.repeat)
        rows.append(("cached sha256, warm", zh, "openssl dgst", oh, "ref"))
        rows.append(("direct sha256", zd, "openssl dgst (warm)", oh, "ref"))

        if args.sweep:
            print("sweep (O_DIRECT, xxh3):", flush=True)
            for o in (8, 16, 32):
                for u in (1024, 2048, 4096):
                    z = zyvrel_side(f"zyvrel --ovl={o} --io_unit={u}", args, path, size, [],
                                    digests, ovl=o, io_unit=u)
                    f = fio_side(f"fio io_uring bs={u}k iodepth={o}", path, size, "io_uring",
                                 u, o)
                    measure([z, f], args.repeat)
                    rows.append((f"direct ovl={o} io_unit={u}", z, f"fio qd{o} bs={u}k", f, ""))

        print(f"\n{size / GIB:.2f} GiB file {path}, best of {args.repeat}; digests agree "
              f"(xxh3 {digests.seen['xxh3'][0][0]}, "
              f"sha256 {digests.seen['sha256'][0][0][:16]}...)\n")
        print_table(rows)
        return 0
    except BenchError as e:
        print(f"\nFAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if args.cleanup and path is not None and path.exists():
            path.unlink()
            print(f"\ndeleted {path}")


if __name__ == "__main__":
    sys.exit(main())
