#!/usr/bin/env python3
"""The audit mode against hashing, in one run: the tree of bench/check_tree.py (20,000 small files
and 200 of 1-8 MiB) audited against its SHA-256 manifest, written by sha256sum, and the same tree
hashed with SHA-256 (warm and cold); and the peak memory of an audit against manifests of 10,000
and 1,000,000 entries of distinct names (none of them there), which gives the bytes an entry
takes.

Each figure is the median of --runs runs and the min-max beside it, the two commands taking turns
(the order reversed every round); warm rounds read their files once before, cold ones drop the
page cache (root only). The ratio is hash time / audit time, so 1 means the audit costs nothing
beyond the hashing; the target is at least 0.9. An audit counts only when it exits 0 (every file
matched) and its --verb run, made once before, shows one `matched:` line per listed file; the hash
run only when its total line counts the tree's files. Prints markdown rows for bench/RESULTS.md.

    python3 bench/audit_tree.py [--zyvrel build/zyvrel] [--runs 5] [--cores 0,1] [--only 1,2,3]

The data folder is that of bench/check_tree.py (default /var/tmp/zyvrel-bench-check), made there
when it is missing; the memory manifests are added to it once.
"""
import argparse
import hashlib
import os
import subprocess
import sys
from pathlib import Path

from check_tree import LAUNCH, Bench, Broken, cell, files_below, make_tree, median, met, sums_lines
from common import cpu_model

MEM_ENTRIES = (10_000, 1_000_000)


def make_mem_manifest(data, n):
    """n SHA-256 lines of distinct names below gone/, none of which is there (about 40 bytes a
    name, as a tree's names are)."""
    path = data / f"audit{n}.sha256"
    if not path.exists():
        tmp = path.with_name(path.name + ".tmp")
        with open(tmp, "w") as f:
            for i in range(n):
                name = f"gone/d{i // 1000:04d}/file-{i:07d}-of-the-tree.bin"
                f.write(f"{hashlib.sha256(name.encode()).hexdigest()}  {name}\n")
        tmp.rename(path)
    return path


def peak_rss(b, argv):
    """The max RSS (KiB) of one run, whatever its exit status (an audit with differences is 1)."""
    p = subprocess.run([sys.executable, "-c", LAUNCH, os.devnull, *b.prefix, *argv], cwd=b.data,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    code, _, _, _, rss = p.stdout.split()
    if code not in (b"0", b"1"):
        raise Broken(f"`{' '.join(argv)}` exit {int(code)}: {p.stderr.decode()[:200]}")
    return int(rss)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--data", default="/var/tmp/zyvrel-bench-check")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="", help="taskset -c LIST for every command")
    ap.add_argument("--only", default="1,2,3", help="rows: 1 warm, 2 cold, 3 memory")
    a = ap.parse_args()
    only = set(a.only.split(","))
    data = Path(a.data)
    data.mkdir(parents=True, exist_ok=True)
    if not (data / "tree.sha256").exists():
        make_tree(data)
    b = Bench(a)
    z = b.z
    print(f"machine: {cpu_model()}, {b.cores} cores, load {os.getloadavg()[0]:.1f} at start")
    print("| case | audit | hash | hash / audit | ≥ 0.9 |")
    print("|---|---|---|---|---|")
    failed = False

    n = sums_lines(data / "tree.sha256")
    tree_files = len(files_below(data / "tree", hidden=False))
    # The tree's .complete marker is walked too: a second manifest lists it.
    marker = data / "tree-marker.sha256"
    if not marker.exists():
        marker.write_bytes(subprocess.run(["sha256sum", "tree/.complete"], cwd=data, check=True,
                                          stdout=subprocess.PIPE).stdout)
    n += 1
    audit = [z, "--audit=tree.sha256", f"--audit={marker.name}", "--recur", "tree"]
    hashing = ([z, "--sha256", "--recur", "tree"], ("files", tree_files))
    # Once: every listed file is reported matched.
    out = subprocess.run([z, "--verb", *audit[1:]], cwd=data, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    matched = sum(1 for line in out.stdout.splitlines() if line.startswith(b"matched: "))
    if out.returncode != 0 or matched != n:
        print(f"broken: the audit shows {matched} matched of {n} (exit {out.returncode})")
        return 1
    for row, cold in (("1", False), ("2", True)):
        if row not in only:
            continue
        try:
            t = b.rounds({"audit": (audit, None), "hash": hashing}, cold, ["tree"])
            ratio = median(t["hash"]) / median(t["audit"])
            print(f"| 20,000 small + 200 × 1–8 MiB, {'cold' if cold else 'warm'} | "
                  f"{cell(t['audit'])} | {cell(t['hash'])} | {ratio:.2f} | {met(ratio, 0.9)} |")
        except Broken as e:
            print(f"| {'cold' if cold else 'warm'} | broken: {e} | | | |")
            failed = True
    if "3" in only:
        rss = {}
        for entries in MEM_ENTRIES:
            sums = make_mem_manifest(data, entries)
            runs = [peak_rss(b, [z, f"--audit={sums.name}", "--status", "--recur", "mem"])
                    for _ in range(max(1, min(a.runs, 3)))]
            rss[entries] = sorted(runs)[len(runs) // 2]
        per = (rss[MEM_ENTRIES[1]] - rss[MEM_ENTRIES[0]]) * 1024 / (MEM_ENTRIES[1] - MEM_ENTRIES[0])
        print(f"| memory: manifests of {MEM_ENTRIES[0]:,} and {MEM_ENTRIES[1]:,} entries "
              f"(names of ~40 bytes, all missing) | max RSS {rss[MEM_ENTRIES[0]] / 1024:.1f} MiB "
              f"and {rss[MEM_ENTRIES[1]] / 1024:.1f} MiB | | {per:.0f} bytes an entry | |")
    b.out.unlink(missing_ok=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
