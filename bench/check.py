#!/usr/bin/env python3
"""Checking against hashing: one big file hashed and then checked from a sums file, in each read
mode (direct reads, the default, and --use_cache with a warm cache), runs alternating so that the
disk's drift hits both alike. Prints one markdown row per mode; the file is removed at the end."""
import argparse
import os
import statistics
import subprocess
import sys
import time

from common import write_random

GiB = 1 << 30
MODES = {"default O_DIRECT": [], "--use_cache, warm": ["--use_cache"]}


def timed(argv, cwd):
    t0 = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}: {proc.stderr.decode(errors='replace')}")
    return seconds, proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--dir", default="/var/tmp/zyvrel-check-bench")
    ap.add_argument("--size-gib", type=float, default=2)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--algo", default="--xxh3")
    args = ap.parse_args()
    zyvrel = os.path.abspath(args.zyvrel)
    os.makedirs(args.dir, exist_ok=True)
    big = os.path.join(args.dir, "big.bin")
    size = int(args.size_gib * GiB)
    try:
        write_random(big, size, sync=True)
        _, sums = timed([zyvrel, args.algo, "--format=gnu", "big.bin"], args.dir)
        with open(os.path.join(args.dir, "sums"), "wb") as f:
            f.write(sums)
        mib = size / (1 << 20)
        print(f"{args.size_gib:g} GiB file, {args.algo}, {args.repeat} runs each, MiB/s "
              "median (min-max); ratio = check median / hash median\n")
        print("| mode | hash | check | ratio |\n|---|---|---|---|")
        for name, flags in MODES.items():
            hashing = [zyvrel, args.algo, *flags, "big.bin"]
            checking = [zyvrel, "--check", args.algo, *flags, "sums"]
            if flags:  # warm the cache
                timed(hashing, args.dir)
            rates = {"hash": [], "check": []}
            for _ in range(args.repeat):
                for kind, argv in (("hash", hashing), ("check", checking)):
                    seconds, out = timed(argv, args.dir)
                    if kind == "check":
                        assert out.rstrip(b"\n") == b"big.bin: OK", out
                    rates[kind].append(mib / seconds)
            med = {k: statistics.median(v) for k, v in rates.items()}
            cell = {k: f"{med[k]:.0f} ({min(v):.0f}–{max(v):.0f})" for k, v in rates.items()}
            print(f"| {name} | {cell['hash']} | {cell['check']} | "
                  f"{med['check'] / med['hash']:.3f} |")
    finally:
        for name in ("big.bin", "sums"):
            try:
                os.unlink(os.path.join(args.dir, name))
            except FileNotFoundError:
                pass
        try:
            os.rmdir(args.dir)
        except OSError:
            pass


if __name__ == "__main__":
    main()
