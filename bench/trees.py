#!/usr/bin/env python3
"""Trees and many files side by side with the peers, in one run: a tree of small files (warm and
cold, default mode) against `xargs -P<cores> -n 256 xxhsum -H2`, a big file read cold through the
cache against `xxhsum -H2` and `cat`, eight files with SHA-256 against `openssl speed` on one
core times the files and against `openssl dgst` run on the files at once, and --jobs settings.
Each figure is the median of --runs runs, the runs of one row interleaved; the CPU seconds
(user + system) per GB go beside each speed. The cold big file's ratios are given of the medians
and of the fastest runs, since the other users of a shared disk only ever add time.

    python3 bench/trees.py --zyvrel build/zyvrel --data /var/tmp/zyvrel-bench [--cores 0,1]

--cores runs everything under `taskset -c LIST` (the peers' -P follows the count). The data
folder is made once and kept (--cleanup removes it at the end).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from common import drop_caches, make_files, write_random

SMALL_DIRS, SMALL_PER_DIR, SMALL_MAX = 20, 1000, 65536


def timed(cmd, cold, prefix):
    """(seconds, cpu seconds) of one run of cmd (a shell string) under prefix."""
    if cold and not drop_caches():
        sys.exit("cold runs drop the page cache, which needs root")
    full = prefix + cmd
    t0 = time.perf_counter()
    r0 = os.times()
    subprocess.run(full, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    r1 = os.times()
    t1 = time.perf_counter()
    cpu = (r1.children_user - r0.children_user) + (r1.children_system - r0.children_system)
    return t1 - t0, cpu


def make_small(root):
    make_files(root, SMALL_DIRS, SMALL_PER_DIR, SMALL_MAX, 1, lambda d: f"d{d:02d}")


def make_big(path, size):
    if not (path.exists() and path.stat().st_size == size):
        write_random(path, size)


def tree_bytes(root):
    return sum(p.stat().st_size for p in root.rglob("f*") if p.is_file())


def openssl_sha256_mibs():
    out = subprocess.run(["openssl", "speed", "-seconds", "2", "-bytes", "1048576", "-evp",
                          "sha256"], capture_output=True, text=True, check=True).stdout
    line = [l for l in out.splitlines() if l.startswith("sha256")][-1]
    kbs = float(line.split()[-1].rstrip("k"))
    return kbs * 1000 / 1048576


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zyvrel", required=True)
    ap.add_argument("--data", default="/var/tmp/zyvrel-bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="", help="taskset -c LIST for every command")
    ap.add_argument("--big-gib", type=int, default=2)
    ap.add_argument("--only", default="", help="comma list of rows: small,big,sha,jobs")
    ap.add_argument("--cleanup", action="store_true")
    a = ap.parse_args()
    z = os.path.abspath(a.zyvrel)
    data = Path(a.data)
    data.mkdir(parents=True, exist_ok=True)
    prefix = f"taskset -c {a.cores} " if a.cores else ""
    cores = len(a.cores.split(",")) if a.cores else os.cpu_count()
    only = set(a.only.split(",")) if a.only else {"small", "big", "sha", "jobs"}
    rows = []

    def row(name, cmds, nbytes, files=None, cold=False):
        """cmds: [(label, shell command)], interleaved; prints and keeps one line per label."""
        times = {label: [] for label, _ in cmds}
        cpus = {label: [] for label, _ in cmds}
        for _ in range(a.runs):
            for label, cmd in cmds:
                t, c = timed(cmd, cold, prefix)
                times[label].append(t)
                cpus[label].append(c)
        out = {}
        for label, _ in cmds:
            t = statistics.median(times[label])
            out[label + " min"] = min(times[label])
            c = statistics.median(cpus[label])
            rate = f"{files / t:,.0f} files/s" if files else f"{nbytes / t / 2**20:,.0f} MiB/s"
            out[label] = t
            line = (f"{name:<34} {label:<44} {rate:>16}  {c / (nbytes / 1e9):6.2f} cpu-s/GB"
                    f"  ({min(times[label]):.3f}-{max(times[label]):.3f} s)")
            print(line, flush=True)
            rows.append(line)
        return out

    small = data / "small"
    if only & {"small", "jobs"}:
        make_small(small)
        nbytes = tree_bytes(small)
        files = SMALL_DIRS * SMALL_PER_DIR
        xargs = (f"find {small} -type f -name 'f*' | {prefix}xargs -P{cores} -n 256 "
                 f"xxhsum -H2")
        if "small" in only:
            for cold in (False, True):
                t = row(f"20,000 small, {'cold' if cold else 'warm'}",
                        [("zyvrel --recur", f"{z} --recur {small}"),
                         (f"xargs -P{cores} -n 256 xxhsum -H2", xargs)],
                        nbytes, files, cold)
                print(f"  ratio {t[f'xargs -P{cores} -n 256 xxhsum -H2'] / t['zyvrel --recur']:.2f}")
        if "jobs" in only:
            row("20,000 small, warm, --jobs", [(f"--jobs={j}", f"{z} --jobs={j} --recur {small}")
                                              for j in (1, 2, 4, 8, 16) if j <= 2 * cores],
                nbytes, files)
    if "big" in only:
        big = data / "big"
        size = a.big_gib << 30
        make_big(big, size)
        t = row(f"{a.big_gib} GiB, cold", [
            ("zyvrel --use_cache", f"{z} --use_cache {big}"),
            ("zyvrel (default)", f"{z} {big}"),
            ("xxhsum -H2", f"xxhsum -H2 {big}"),
            ("cat", f"cat {big}"),
        ], size, cold=True)
        # Other guests of the shared disk only ever add time: the fastest runs show what each
        # command can do, the medians what a run met.
        for kind, k in (("medians", ""), ("fastest runs", " min")):
            print(f"  ratio of {kind}: --use_cache/xxhsum "
                  f"{t['xxhsum -H2' + k] / t['zyvrel --use_cache' + k]:.2f}, "
                  f"/cat {t['cat' + k] / t['zyvrel --use_cache' + k]:.2f}")
        t = row(f"{a.big_gib} GiB, warm", [
            ("zyvrel --use_cache", f"{z} --use_cache {big}"),
            ("zyvrel --use_cache --ovl=16", f"{z} --use_cache --ovl=16 {big}"),
            ("xxhsum -H2", f"xxhsum -H2 {big}"),
        ], size)
        print(f"  ratio --use_cache/xxhsum {t['xxhsum -H2'] / t['zyvrel --use_cache']:.2f}")
    if "sha" in only:
        eight = [data / f"sha{i}" for i in range(8)]
        for p in eight:
            make_big(p, 512 << 20)
        names = " ".join(map(str, eight))
        subprocess.run(f"cat {names} > /dev/null", shell=True, check=True)
        par = min(8, cores)
        t = row("8 x 512 MiB --sha256, warm", [
            ("zyvrel --sha256", f"{z} --sha256 {names}"),
            # openssl's own digest over the same files, read as any program reads them
            (f"xargs -P{par} openssl dgst -sha256",
             f"echo {names} | {prefix}xargs -n1 -P{par} openssl dgst -sha256"),
        ], 8 * (512 << 20))
        one = openssl_sha256_mibs()
        got = 8 * 512 / t["zyvrel --sha256"]
        want = par * one
        print(f"  openssl speed sha256 one core {one:,.0f} MiB/s; zyvrel {got:,.0f} MiB/s = "
              f"{got / want:.2f} x min(8, cores) x one core; "
              f"{t[f'xargs -P{par} openssl dgst -sha256'] / t['zyvrel --sha256']:.2f} x "
              f"openssl dgst on the files")
    if a.cleanup:
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
