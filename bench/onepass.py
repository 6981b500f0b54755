#!/usr/bin/env python3
"""Several digests in one pass, and the progress line's cost, on one big file with a warm cache.

--algos: `--algos=md5,sha1,sha256 --use_cache FILE` against each of the three alone; the ratio is
the one-pass speed over the slowest alone's (aim >= 0.9). Progress: runs of over a second with
standard error on a pseudo-terminal (the line drawn) against the same runs with --no_progress
(aim: within 1 %). Runs take turns, the order reversed every round; figures are MiB/s, median (min-max)."""
import argparse
import os
import platform
import pty
import statistics
import subprocess
import sys
import threading
import time

from common import cpu_model, write_random

GiB = 1 << 30


def timed(argv, cwd, tty=False):
    """Wall time of one run; with tty, standard error is a pseudo-terminal that is read off."""
    master = slave = None
    stderr = subprocess.PIPE
    if tty:
        master, slave = pty.openpty()
        stderr = slave
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=stderr)
    drawn = []
    if tty:
        os.close(slave)

        def drain():
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                drawn.append(chunk)
        reader = threading.Thread(target=drain)
        reader.start()
    out, _ = proc.communicate()
    seconds = time.perf_counter() - t0
    if tty:
        reader.join()
        os.close(master)
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}")
    return seconds, out, b"".join(drawn)


def machine():
    return f"{cpu_model()}, {os.cpu_count()} cores, kernel {platform.release()}"


def row(name, samples, mib):
    rates = [mib / s for s in samples]
    return statistics.median(rates), f"{statistics.median(rates):.0f} ({min(rates):.0f}-{max(rates):.0f})"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--dir", default="/var/tmp/zyvrel-onepass-bench")
    ap.add_argument("--size-gib", type=float, default=2)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    zyvrel = os.path.abspath(args.zyvrel)
    os.makedirs(args.dir, exist_ok=True)
    big = os.path.join(args.dir, "big.bin")
    size = int(args.size_gib * GiB)
    mib = size / (1 << 20)
    try:
        write_random(big, size)
        print(f"Machine: {machine()}. {args.size_gib:g} GiB file, warm cache, "
              f"{args.repeat} runs each; MiB/s median (min-max).\n")
        # Several digests in one pass.
        cases = {a: [zyvrel, f"--{a}", "--use_cache", "big.bin"] for a in ("md5", "sha1", "sha256")}
        cases["md5,sha1,sha256"] = [zyvrel, "--algos=md5,sha1,sha256", "--use_cache", "big.bin"]
        timed(cases["md5"], args.dir)  # warm the cache
        times = {k: [] for k in cases}
        outs = {}
        for r in range(args.repeat):
            for k in (list(cases) if r % 2 == 0 else list(reversed(cases))):
                s, out, _ = timed(cases[k], args.dir)
                times[k].append(s)
                outs[k] = out
        one = [l for l in outs["md5,sha1,sha256"].splitlines() if l.startswith(b"  ")]
        alone = [l for k in ("md5", "sha1", "sha256") for l in outs[k].splitlines()
                 if l.startswith(b"  ")]
        if one != alone:
            sys.exit("the one-pass digests differ from the digests alone")
        medians = {k: row(k, v, mib) for k, v in times.items()}
        slowest = min(("md5", "sha1", "sha256"), key=lambda k: medians[k][0])
        print("| case | MiB/s | ratio to the slowest alone |\n|---|---|---|")
        for k in cases:
            print(f"| `--{'algos=' + k if ',' in k else k} --use_cache` | {medians[k][1]} | "
                  f"{medians[k][0] / medians[slowest][0]:.3f} |")
        # The progress line's cost.
        print()
        # Runs that last long enough (over a second) for the line to be drawn.
        direct = [zyvrel, "big.bin"]
        slow = [zyvrel, "--md5", "--use_cache", "big.bin"]
        print("| case (standard error a pseudo-terminal) | progress drawn | --no_progress | ratio |")
        print("|---|---|---|---|")
        for name, a in (("xxh3, O_DIRECT", direct), ("md5 --use_cache", slow)):
            b = a[:1] + ["--no_progress"] + a[1:]
            ta, tb = [], []
            lines = 0
            for r in range(args.repeat):
                for which in ((0, 1) if r % 2 == 0 else (1, 0)):
                    s, _, drawn = timed(a if which == 0 else b, args.dir, tty=True)
                    (ta if which == 0 else tb).append(s)
                    if which == 0:
                        lines = max(lines, drawn.count(b"\r"))
            ma, sa = row(name, ta, mib)
            mb, sb = row(name, tb, mib)
            print(f"| {name} ({lines} redraws) | {sa} | {sb} | {ma / mb:.3f} |")
    finally:
        os.unlink(big)


if __name__ == "__main__":
    main()
