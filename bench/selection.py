#!/usr/bin/env python3
"""What choosing the files costs, side by side with the peers' way to the same manifest, in one
run: a tree of 20,000 small files (warm, --use_cache) hashed whole, with --sorted, with
--include=f*7 (a tenth of the files) and as one shard of four, against `find | sort | xargs -P<cores> xxhsum -H2`
over the same files; and one folder of 1,000,000 empty files listed with and without --sorted
(wall seconds and peak memory) against `find | LC_ALL=C sort`, which lists and sorts only.

Each figure is the median of --runs runs with the min-max beside it, the commands of one row
taking turns (the order reversed every round), warm (the tree read once before). Every ratio is
peer time / zyvrel time, so above 1 means zyvrel is faster. Prints markdown rows for
bench/RESULTS.md.

    python3 bench/selection.py --zyvrel build/zyvrel --data /var/tmp/zyvrel-bench-select [--runs 5]

The data folder is made once and kept (--cleanup removes it at the end); the million files take
about half a minute to make.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from common import cpu_model, make_files

SMALL_DIRS, SMALL_PER_DIR, SMALL_MAX = 20, 1000, 65536
MILLION = 1_000_000


def timed(cmd):
    """(wall seconds, peak RSS in KiB of the slowest child) of one run of a shell command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t0 = time.perf_counter()
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    t1 = time.perf_counter()
    return t1 - t0, max(before, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)


def rss_of(cmd):
    """Peak RSS (KiB) of one command alone, from /usr/bin/time."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c", cmd + " >/dev/null"],
                         capture_output=True, text=True, check=True).stderr
    return int(out.strip().splitlines()[-1])


def rounds(cmds, runs):
    """{name: [seconds]} of the commands taking turns, the order reversed every round."""
    times = {name: [] for name in cmds}
    order = list(cmds)
    for _ in range(runs):
        for name in order:
            times[name].append(timed(cmds[name])[0])
        order.reverse()
    return times


def fmt(values):
    return f"{statistics.median(values):.3f} ({min(values):.3f}–{max(values):.3f})"


def make_million(folder):
    marker = folder / ".complete"
    if marker.exists():
        return
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(MILLION):
        # Created out of order, so that the system's listing is not already sorted.
        name = folder / f"name-{(i * 7919) % MILLION:07d}-of-a-million-entries"
        os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644))
    marker.touch()


def same_manifest(zyvrel, root, peer_sorted):
    """zyvrel --sorted's GNU lines of the tree equal the peer's sorted xxhsum lines."""
    ours = subprocess.run([zyvrel, "--recur", "--sorted", "--exclude=.complete", "--format=gnu",
                           "."], cwd=root, capture_output=True, check=True).stdout
    theirs = subprocess.run(peer_sorted, shell=True, cwd=root, capture_output=True,
                            check=True).stdout
    return sorted(ours.splitlines()) == sorted(theirs.splitlines())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--data", default="/var/tmp/zyvrel-bench-select")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cleanup", action="store_true")
    a = ap.parse_args()
    z = os.path.abspath(a.zyvrel)
    data = Path(a.data)
    small = data / "small"
    if not (small / ".complete").exists():
        make_files(small, SMALL_DIRS, SMALL_PER_DIR, SMALL_MAX, 1, lambda d: f"d{d:02d}")
        (small / ".complete").touch()
    million = data / "million"
    make_million(million)
    cores = len(os.sched_getaffinity(0))
    xx = f"xargs -0 -P{cores} -n256 xxhsum -H2"
    peer = f"find . -type f ! -name .complete -print0 | LC_ALL=C sort -z | {xx}"
    if not same_manifest(z, small, peer.replace(f"-P{cores} ", "")):
        sys.exit("the sorted manifests differ")
    cd = f"cd {small} && "
    zz = f"{z} --no_progress --use_cache --format=gnu --recur --exclude=.complete"
    timed(cd + zz + " .")  # warm
    rows = []
    cases = {
        "default": "",
        "--sorted": " --sorted",
        "--include=f*7": " --include=f*7",
        "--shard=0/4": " --shard=0/4",
    }
    peers = {
        "default": peer,
        "--sorted": peer,
        "--include=f*7": f"find . -type f -name 'f*7' -print0 | LC_ALL=C sort -z | {xx}",
        "--shard=0/4": peer,  # all files: no peer takes a shard
    }
    for name, extra in cases.items():
        t = rounds({"zyvrel": cd + zz + extra + " .", "peer": cd + peers[name]}, a.runs)
        ratio = statistics.median(t["peer"]) / statistics.median(t["zyvrel"])
        label = "find -name 'f*7'" if name.startswith("--include") else "find"
        rows.append(f"| 20,000 files warm, --use_cache | {name} | {fmt(t['zyvrel'])} s | {label} \\| sort "
                    f"\\| xargs -P{cores} xxhsum -H2 | {fmt(t['peer'])} s | {ratio:.2f} |")
    cdm = f"cd {million.parent} && "
    listing = f"{z} --no_progress --format=gnu --exclude=.complete"
    ours = {"default": f"{cdm}{listing} million", "sorted": f"{cdm}{listing} --sorted million"}
    find = cdm + "find million -type f | LC_ALL=C sort"
    t = rounds({**ours, "peer": find}, a.runs)
    mem = {name: rss_of(cmd) for name, cmd in {**ours, "peer": find}.items()}
    for name in ("default", "sorted"):
        ratio = statistics.median(t["peer"]) / statistics.median(t[name])
        rows.append(f"| 1,000,000 empty files, one folder | {name}, peak {mem[name] // 1024} MiB |"
                    f" {fmt(t[name])} s | find \\| LC_ALL=C sort (lists only), peak of the sort "
                    f"{mem['peer'] // 1024} MiB | {fmt(t['peer'])} s | {ratio:.2f} |")
    load = os.getloadavg()
    print(f"Machine: {cpu_model()}, {os.cpu_count()} cores; load average at the end "
          f"{load[0]:.1f} {load[1]:.1f} {load[2]:.1f}; {a.runs} runs per figure, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print()
    print("| data | zyvrel | zyvrel median (min–max) | peer | peer median (min–max) | ratio |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    if a.cleanup:
        shutil.rmtree(data)


if __name__ == "__main__":
    main()
