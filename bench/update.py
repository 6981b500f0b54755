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


# Starts argv[1:] with its standard output into /dev/null and prints its exit code, wall seconds
# and max RSS (KiB) from os.wait4, its standard error passed on. A small process of its own starts every command, since a child's max
# RSS starts at its parent's peak (vfork, then exec, hands it on), and this script's is large.
LAUNCH = """
import os, sys, time
t0 = time.perf_counter()
sink = os.open(os.devnull, os.O_WRONLY)
pid = os.posix_spawnp(sys.argv[1], sys.argv[1:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_DUP2, sink, 1)])
_, status, ru = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), time.perf_counter() - t0, ru.ru_maxrss)
"""


def run(argv):
    """(wall seconds, peak RSS KiB, standard error) of one run, which must exit 0."""
    proc = subprocess.run([sys.executable, "-c", LAUNCH, *argv], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    code, seconds, rss = proc.stdout.split()
    if int(code) != 0:
        sys.exit(f"{argv} exited {code}: {proc.stderr.decode(errors='replace')}")
    return float(seconds), int(rss), proc.stderr


def mib_read(err):
    m = re.search(rb"Total: \d+files, ([0-9.]+)MiB", err)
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
    hash_cmd = [zyvrel, "--recur", "--sha256", "--format=gnu", str(tree)]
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
    # The manifest's own share: an update of an empty folder with the whole manifest against one
    # with a manifest of one line (each on a copy, which it empties).
    empty = data / "empty"
    empty.mkdir(exist_ok=True)
    copy = data / "m-copy.json"
    shutil.copy(manifest, copy)
    load_s, rss_all, _ = run([zyvrel, f"--update={copy}", str(empty)])
    copy.write_bytes(manifest.read_bytes().split(b"\n", 1)[0] + b"\n")
    _, rss_one, _ = run([zyvrel, f"--update={copy}", str(empty)])
    per_entry = (rss_all - rss_one) * 1024 / len(files)
    line_len = manifest.stat().st_size / len(files)
    print(f"\nPeak RSS: hashing {statistics.median(rss_hash) / 1024:.0f} MiB, update "
          f"{statistics.median(rss_update) / 1024:.0f} MiB; the manifest's entries "
          f"{(rss_all - rss_one) / 1024:.0f} MiB = {per_entry:.0f} bytes per entry (lines of "
          f"{line_len:.0f} bytes, paths of {len(str(files[0]))} characters).")
    print(f"The manifest alone (read, and an empty one written, over an empty folder): "
          f"{load_s:.3f} s.")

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
    # The signal comes half-way through the files' bytes: once the process has read the
    # manifest and half of what a whole update reads (its read count in /proc, which counts
    # the read calls of the pread back end, not io_uring's reads: this part runs on that one).
    change(files)
    proc = subprocess.Popen(update_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            env=dict(os.environ, ZYVREL_IO="sync"))
    t0 = time.perf_counter()
    goal = manifest.stat().st_size + full * (1 << 20) / 2
    while proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/io") as f:
                rchar = int(f.read().split("rchar: ", 1)[1].split()[0])
        except (OSError, IndexError):
            break
        if rchar >= goal:
            break
        time.sleep(0.002)
    at = time.perf_counter() - t0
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
