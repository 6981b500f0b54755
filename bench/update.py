#!/usr/bin/env python3
"""--update against hashing, in one run: a tree of 200,000 small files (400 folders of 500, 0-4
KiB each) is hashed with SHA-256 (`zyvrel --recur --sha256 TREE`) and updated unchanged
(`zyvrel --update=M --recur TREE`) in interleaved rounds, warm; then 1% of the files are changed
and the update's opens of the tree's files are counted with strace; then every file is changed,
an update is interrupted (SIGINT) half-way through its time and run again, and the bytes each of
the two runs read (the total line's MiB) are set against a whole update's; last, the peak memory
of an update of the unchanged tree against that of hashing it gives the bytes per entry.

Each time is the median of --runs runs with the min-max beside it; the order of the two commands
is reversed every round. Prints markdown rows for bench/RESULTS.md.

    python3 bench/update.py [--zyvrel build/zyvrel] [--runs 5] [--dir /var/tmp/zyvrel-bench-update]

The tree is made once and kept (a .complete marker); the manifest is made anew for each part.
"""
import argparse
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

from common import cpu_model, make_files

FOLDERS, PER_FOLDER, MOST = 400, 500, 4096


def run(argv, out=subprocess.DEVNULL):
    """(wall seconds, peak RSS KiB, standard error) of one run, which must exit 0."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    err = proc.stderr.read()
    _, status, ru = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - t0
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{argv} exited {code}: {err.decode(errors='replace')}")
    return seconds, ru.ru_maxrss, err


def mib_read(err):
    m = re.search(rb"Total: \d+files, ([0-9.]+)MiB", err)
    return float(m.group(1))


def walk_seconds(err):
    m = re.search(rb"Total: \d+files, [0-9.]+MiB, ([0-9.]+)sec", err)
    return float(m.group(1))


def spread(values):
    return f"{statistics.median(values):.3f} s ({min(values):.3f}–{max(values):.3f})"


def change(files):
    for f in files:
        with open(f, "ab") as fh:
            fh.write(b"+")


def tree_opens(zyvrel, manifest, tree, log):
    subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", "-o", str(log), zyvrel,
                    f"--update={manifest}", "--recur", str(tree)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    opened = set()
    prefix = str(tree) + "/"
    for line in log.read_text(errors="replace").splitlines():
        m = re.search(r'openat\(AT_FDCWD, "([^"]+)", ([A-Z_|]+)', line)
        if m and "O_DIRECTORY" not in m.group(2) and m.group(1).startswith(prefix) \
                and "= -1" not in line:
            opened.add(m.group(1))
    return opened


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--dir", default="/var/tmp/zyvrel-bench-update")
    a = ap.parse_args()
    zyvrel = os.path.abspath(a.zyvrel)
    data = Path(a.dir)
    tree = data / "tree"
    make_files(tree, FOLDERS, PER_FOLDER, MOST, 25, lambda d: f"d{d:03d}")
    files = sorted(str(p) for p in tree.rglob("f*") if p.is_file())
    manifest = data / "m.json"
    manifest.unlink(missing_ok=True)
    hash_cmd = [zyvrel, "--recur", "--sha256", str(tree)]
    update_cmd = [zyvrel, f"--update={manifest}", "--recur", str(tree)]
    run(hash_cmd)  # warm
    run([zyvrel, f"--update={manifest}", "--sha256", "--recur", str(tree)])
    load = os.getloadavg()[0]
    print(f"Machine: {cpu_model()}, {os.cpu_count()} cores, load {load:.1f} at the start; "
          f"{len(files)} files, warm\n")

    # 1. Unchanged: hashing against the update.
    hashed, updated, rss_hash, rss_update = [], [], [], []
    for r in range(a.runs):
        order = [(hash_cmd, hashed, rss_hash), (update_cmd, updated, rss_update)]
        for cmd, times, rss in (order if r % 2 == 0 else order[::-1]):
            s, m, _ = run(cmd)
            times.append(s)
            rss.append(m)
    ratio = statistics.median(hashed) / statistics.median(updated)
    print("| case | zyvrel --update | hashing | ratio | target | met |")
    print("|---|---|---|---|---|---|")
    print(f"| 200,000 files unchanged, warm | {spread(updated)} | {spread(hashed)} | "
          f"{ratio:.1f} | ≥ 20 | {'yes' if ratio >= 20 else 'no'} |")
    per_entry = (statistics.median(rss_update) - statistics.median(rss_hash)) * 1024 / len(files)
    print(f"\nPeak RSS: hashing {statistics.median(rss_hash) / 1024:.0f} MiB, update "
          f"{statistics.median(rss_update) / 1024:.0f} MiB: {per_entry:.0f} bytes per entry "
          f"(paths of {len(str(files[0]))} characters).")

    # 2. 1% changed: only those files are opened.
    rng = random.Random(7)
    changed = set(rng.sample(files, len(files) // 100))
    change(sorted(changed))
    opened = tree_opens(zyvrel, manifest, tree, data / "strace.log")
    print(f"\n1% changed: {len(changed)} files changed, the update opened {len(opened)} files of "
          f"the tree, {'exactly those' if opened == changed else 'NOT only those'}.")

    # 3. Interrupted half-way, then run again.
    change(files)
    shutil.copy(manifest, data / "m-before.json")
    full_s, _, full_err = run(update_cmd)
    full = mib_read(full_err)
    # The signal comes half-way through the walk, after the manifest is read (an interrupt
    # before that ends the run with nothing done, as it should).
    walk_s = walk_seconds(full_err)
    at = full_s - walk_s + walk_s / 2
    change(files)
    proc = subprocess.Popen(update_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(at)
    proc.send_signal(signal.SIGINT)
    first_err = proc.communicate()[1]
    first = mib_read(first_err) if b"Total:" in first_err else 0.0
    _, _, second_err = run(update_cmd)
    second = mib_read(second_err)
    print(f"\nInterrupted update: a whole one reads {full:.1f} MiB in {full_s:.2f} s; stopped by "
          f"SIGINT after {at:.2f} s (exit {proc.returncode}) it read {first:.1f} MiB, and "
          f"the run after it {second:.1f} MiB = {100 * second / full:.0f}% (target ≤ 55%: "
          f"{'met' if second <= 0.55 * full else 'not met'}).")
    print(f"Load at the end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
