#!/usr/bin/env python3
"""BLAKE3 of one big file on many cores, against b3sum.

Warm: `zyvrel --blake3 --use_cache FILE` (default reads, and with --ovl=16) against
`b3sum --num-threads=<cores> FILE` and `b3sum --num-threads=1 FILE`, on a file of 1 GiB (and
4 GiB with --big). Cold (root, to drop the page cache): `zyvrel --blake3 FILE` (O_DIRECT)
against fio reading the same file with O_DIRECT io_uring at the same block size and depth.
Each round runs every command once, the order reversed every other round; the figures are
GiB/s, median (min-max) over the rounds, and the ratios are of medians taken in the same run.
The digests of every run are checked against b3sum's.

Usage (Python 3 standard library only; needs b3sum, and fio for the cold rows):
  python3 bench/blake3.py --zyvrel build/zyvrel [--dir /var/tmp] [--rounds 7] [--big] [--cold]
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

from common import cpu_model, drop_caches, write_random

GiB = 1 << 30


def run(argv):
    t0 = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}: {proc.stderr[-300:]!r}")
    return seconds, proc.stdout


def fio_gibs(path, size, bs_kib, depth):
    cmd = ["fio", "--name=seq", f"--filename={path}", "--rw=read", "--direct=1",
           "--ioengine=io_uring", f"--bs={bs_kib}k", f"--iodepth={depth}", "--numjobs=1",
           f"--size={size}", "--readonly", "--output-format=json"]
    _, out = run(cmd)
    text = out.decode()
    read = json.loads(text[text.index("{"):])["jobs"][0]["read"]
    return read["bw_bytes"] / GiB


def bench(sides, rounds, size, reference, cold=False):
    """sides: [(label, argv or callable)]; returns {label: [GiB/s per round]}."""
    got = {label: [] for label, _ in sides}
    for r in range(rounds):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for label, what in order:
            if cold and not drop_caches():
                sys.exit("--cold needs root (to drop the page cache)")
            if callable(what):
                got[label].append(what())
                continue
            seconds, out = run(what)
            digest = out.split()[0]
            if digest != reference:
                sys.exit(f"{label}: digest {digest!r}, b3sum says {reference!r}")
            got[label].append(size / GiB / seconds)
    return got


def show(got, ratios):
    for label, v in got.items():
        print(f"  {label:44s} {statistics.median(v):6.2f} GiB/s ({min(v):.2f}-{max(v):.2f})")
    for a, b in ratios:
        print(f"  ratio {a} / {b}: {statistics.median(got[a]) / statistics.median(got[b]):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--dir", default="/var/tmp", help="where the data files go")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--big", action="store_true", help="also a 4 GiB file")
    ap.add_argument("--cold", action="store_true", help="also cold reads against fio (root)")
    args = ap.parse_args()
    if not shutil.which("b3sum"):
        sys.exit("b3sum is not installed (scripts/install-deps.sh)")
    cores = os.cpu_count()
    print(f"{cpu_model()}, {cores} cores, kernel {platform.release()}; "
          f"{args.rounds} rounds, GiB/s median (min-max)")
    zy = os.path.abspath(args.zyvrel)
    for size in [GiB] + ([4 * GiB] if args.big else []):
        path = os.path.join(args.dir, f"zyvrel-blake3-{size // GiB}g.bin")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            write_random(path, size, sync=True)
        reference = run(["b3sum", "--no-names", path])[1].split()[0]
        gnu = [zy, "--blake3", "--format=gnu", "--no_progress"]
        print(f"\nwarm, {size // GiB} GiB")
        sides = [
            ("zyvrel --blake3 --use_cache", gnu + ["--use_cache", path]),
            ("zyvrel --blake3 --use_cache --ovl=16", gnu + ["--use_cache", "--ovl=16", path]),
            (f"b3sum --num-threads={cores}", ["b3sum", f"--num-threads={cores}", path]),
            ("b3sum --num-threads=1", ["b3sum", "--num-threads=1", path]),
        ]
        run(sides[0][1])  # into the page cache
        got = bench(sides, args.rounds, size, reference)
        show(got, [(sides[0][0], sides[2][0]), (sides[1][0], sides[2][0]),
                   (sides[0][0], sides[3][0])])
        if args.cold:
            if not shutil.which("fio"):
                sys.exit("fio is not installed")
            print(f"\ncold (O_DIRECT), {size // GiB} GiB, io_unit 1024 KiB, depth 8")
            sides = [("zyvrel --blake3 (O_DIRECT)", gnu + [path]),
                     ("fio io_uring bs=1024k iodepth=8", lambda: fio_gibs(path, size, 1024, 8))]
            got = bench(sides, args.rounds, size, reference, cold=True)
            show(got, [(sides[0][0], sides[1][0])])


if __name__ == "__main__":
    main()
