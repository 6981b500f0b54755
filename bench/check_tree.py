#!/usr/bin/env python3
"""The check mode against hashing and against the peers, in one run: a tree of 20,000 small files
and 200 of 1-8 MiB checked from a SHA-256 sums file against the same tree hashed (warm and cold)
and against `xargs -P<cores> sha256sum -c` over per-core parts of the sums file (warm); 100,000
tiny files against a serial `sha256sum -c`; eight files of 256 MiB checked against hashed (warm
and cold); the peak memory of a check of 10,000 lines against one of 1,000,000; and the tree
hashed with XXH3 against `xargs -P<cores> -n256 xxhsum -H2` (warm and cold). Every sums file is
written once by `sha256sum`, with names relative to the data folder, where every command runs.

Each figure is the median of --runs runs and the min-max beside it, the commands of one row taking
turns (the order reversed every round); warm rounds read their files once before. Every ratio is
peer time / zyvrel time, so above 1 means zyvrel is faster. A run counts only when it exits 0 and,
for zyvrel --check, prints one `name: OK` line per listed file; a row with a broken run is shown
as broken and the script ends with exit status 1. Prints markdown rows for bench/RESULTS.md.

    python3 bench/check_tree.py [--zyvrel build/zyvrel] [--runs 5] [--cores 0,1] [--only 1,3]

--cores runs everything under `taskset -c LIST` (the peers' -P follows the count). The data
folder (default /var/tmp/zyvrel-bench-check) is made once and kept, with a .complete marker once
all of it is there; --cleanup removes it at the end. Cold runs drop the page cache (root only).
"""
import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import cpu_model, drop_caches, make_files, write_random
from trees import make_small

BIG_FILES, BIG_MIN, BIG_MAX = 200, 1 << 20, 8 << 20
TINY_DIRS, TINY_PER_DIR, TINY_MAX = 100, 1000, 512
HUGE_FILES, HUGE_SIZE = 8, 256 << 20
MEM_FILES, MEM_SIZE, MEM_LINES = 16, 1024, (10_000, 1_000_000)
FEW_MIB = 4
ROWS = ("1", "2", "3", "4", "5", "6")


# Starts argv[2:] with standard output into argv[1] and prints its exit code, wall seconds, user +
# system and system CPU seconds and max RSS (KiB) from os.wait4. A small process of its own starts
# every command, since a child's max RSS starts at its parent's peak (vfork, then exec, hands the
# parent's peak on), and this script's own peak is far above that of a small one.
LAUNCH = """
import os, sys, time
sink = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
t0 = time.perf_counter()
pid = os.posix_spawnp(sys.argv[2], sys.argv[2:], os.environ,
                      file_actions=[(os.POSIX_SPAWN_DUP2, sink, 1)])
_, status, ru = os.wait4(pid, 0)
seconds = time.perf_counter() - t0
print(os.waitstatus_to_exitcode(status), seconds, ru.ru_utime + ru.ru_stime, ru.ru_stime,
      ru.ru_maxrss)
"""


class Broken(Exception):
    """A run that failed; its row is shown as broken."""


def cpu_count(cores):
    """The number of processors in a taskset list such as 0,1 or 0-3,8."""
    n = 0
    for part in cores.split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def files_below(root, hidden=True):
    """Every regular file below root, sorted; hidden=False: not those whose names begin with a
    dot (the .complete markers), which zyvrel --recur passes over."""
    out = []
    for top, dirs, names in os.walk(root):
        dirs.sort()
        out.extend(os.path.join(top, n) for n in sorted(names) if hidden or n[0] != ".")
    return out


def write_atomic(path, data):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    tmp.rename(path)


def write_sums(data, names, sums):
    """sums (in data) made by sha256sum over names (relative to data), unless it is there."""
    if sums.exists():
        return
    listing = data / (sums.name + ".list")
    listing.write_text("".join(n + "\n" for n in names))
    out = subprocess.run(["xargs", "-d", "\\n", "-a", listing.name, "sha256sum"], cwd=data,
                         check=True, stdout=subprocess.PIPE).stdout
    listing.unlink()
    write_atomic(sums, out)


def make_tree(data):
    """20,000 small files (bench/trees.py's) and 200 of 1-8 MiB spread over its 20 folders."""
    root = data / "tree"
    make_small(root)
    rng = random.Random(2)
    dirs = sorted(p for p in root.iterdir() if p.is_dir())
    for i in range(BIG_FILES):
        path = dirs[i % len(dirs)] / f"b{i:03d}"
        size = rng.randint(BIG_MIN, BIG_MAX)
        if not (path.exists() and path.stat().st_size == size):
            tmp = path.with_name(path.name + ".tmp")
            tmp.write_bytes(os.urandom(size))
            tmp.rename(path)
    write_sums(data, [os.path.relpath(p, data) for p in files_below(root, hidden=False)],
               data / "tree.sha256")


def make_tiny(data):
    """100,000 files of 0-512 bytes in 100 folders."""
    root = data / "tiny"
    make_files(root, TINY_DIRS, TINY_PER_DIR, TINY_MAX, 3, lambda d: f"t{d:03d}")
    write_sums(data, [os.path.relpath(p, data) for p in files_below(root, hidden=False)],
               data / "tiny.sha256")


def make_huge(data):
    """Eight files of 256 MiB."""
    root = data / "huge"
    root.mkdir(exist_ok=True)
    for i in range(HUGE_FILES):
        path = root / f"h{i}"
        if not (path.exists() and path.stat().st_size == HUGE_SIZE):
            write_random(path, HUGE_SIZE)
    write_sums(data, [f"huge/h{i}" for i in range(HUGE_FILES)], data / "huge.sha256")


def make_mem(data):
    """A few small files, and sums files that list them over and over, 10,000 and 1,000,000
    lines."""
    root = data / "mem"
    root.mkdir(exist_ok=True)
    for i in range(MEM_FILES):
        path = root / f"m{i:02d}"
        if not path.exists():
            write_atomic(path, os.urandom(MEM_SIZE))
    few = data / "mem.sha256"
    write_sums(data, [f"mem/m{i:02d}" for i in range(MEM_FILES)], few)
    lines = few.read_bytes().splitlines(keepends=True)
    for n in MEM_LINES:
        sums = data / f"mem{n}.sha256"
        if not sums.exists():
            write_atomic(sums, b"".join(lines[i % len(lines)] for i in range(n)))


def make_parts(data, n):
    """tree.sha256's lines dealt round-robin into n sums files, in parts<n>/."""
    parts = data / f"parts{n}"
    if (parts / ".complete").exists():
        return parts
    shutil.rmtree(parts, ignore_errors=True)
    parts.mkdir()
    lines = (data / "tree.sha256").read_bytes().splitlines(keepends=True)
    for k in range(n):
        (parts / f"p{k:03d}").write_bytes(b"".join(lines[k::n]))
    (parts / ".complete").write_text("")
    return parts


def warm(data, names):
    """Reads every file below the named folders and the named files once, through the cache."""
    for name in names:
        path = data / name
        for p in files_below(path) if path.is_dir() else [str(path)]:
            with open(p, "rb") as f:
                while f.read(1 << 20):
                    pass


def sums_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


class Bench:
    def __init__(self, a):
        self.z = os.path.abspath(a.zyvrel)
        self.data = Path(a.data)
        self.runs = a.runs
        self.prefix = ["taskset", "-c", a.cores] if a.cores else []
        self.cores = cpu_count(a.cores) if a.cores else len(os.sched_getaffinity(0))
        fd, out = tempfile.mkstemp(prefix="zyvrel-check-out.",
                                   dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        os.close(fd)
        self.out = Path(out)

    def run(self, cmd, want=None):
        """(seconds, user + system cpu seconds, system seconds, max RSS KiB) of one run of cmd:
        argv list, or a shell string. want: for zyvrel, ("ok", lines) when its standard output
        must be that many `name: OK` lines, ("files", n) when its total line must count n files;
        the peers' output goes to /dev/null."""
        argv = self.prefix + (["sh", "-c", cmd] if isinstance(cmd, str) else cmd)
        p = subprocess.run([sys.executable, "-c", LAUNCH, str(self.out) if want else os.devnull,
                            *argv], cwd=self.data, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise Broken(f"launching `{' '.join(argv)}`: {p.stderr.decode(errors='replace')}")
        code, seconds, cpu, system, rss = p.stdout.split()
        if code != b"0":
            raise Broken(f"`{' '.join(argv)}` exit {int(code)}: "
                         f"{p.stderr.decode(errors='replace').strip()[:200]}")
        if want:
            self.verify(argv, want)
        return float(seconds), float(cpu), float(system), int(rss)

    def verify(self, argv, want):
        kind, n = want
        lines = self.out.read_bytes().splitlines()
        if kind == "ok":
            bad = [l for l in lines if not l.endswith(b": OK")]
            if len(lines) != n or bad:
                raise Broken(f"`{' '.join(argv)}`: {len(lines)} lines for {n} listed files, "
                             f"{len(bad)} not OK ({bad[:1]})")
        else:
            total = [l for l in lines if l.startswith(b"Total:")]
            got = re.match(rb"Total: (\d+)files", total[-1]) if total else None
            if not got or int(got.group(1)) != n:
                raise Broken(f"`{' '.join(argv)}`: {total[-1:] or 'no total line'}, "
                             f"{n} files wanted")

    def rounds(self, cmds, cold=False, warm_names=()):
        """cmds: {label: (command, want)}, run --runs times each, taking turns, the order
        reversed every round; {label: [(seconds, cpu, sys, rss), ...]}."""
        got = {label: [] for label in cmds}
        order = list(cmds)
        for r in range(self.runs):
            for label in order if r % 2 == 0 else order[::-1]:
                if cold:
                    if not drop_caches():
                        raise Broken("cold runs drop the page cache, which needs root")
                elif warm_names:
                    warm(self.data, warm_names)
                got[label].append(self.run(*cmds[label]))
        return got


def median(runs, k=0):
    return statistics.median(r[k] for r in runs)


def cell(runs):
    """median seconds (min-max), median cpu and system seconds."""
    ts = [r[0] for r in runs]
    return (f"{median(runs):.3f} s ({min(ts):.3f}–{max(ts):.3f}), "
            f"cpu {median(runs, 1):.2f} s, sys {median(runs, 2):.2f} s")


def met(ratio, target):
    if ratio >= target:
        return "yes"
    return f"no, by {(1 - ratio / target) * 100:.0f}%"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--data", default="/var/tmp/zyvrel-bench-check")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--cores", default="", help="taskset -c LIST for every command")
    ap.add_argument("--only", default="", help="comma list of rows: " + ",".join(ROWS))
    ap.add_argument("--cleanup", action="store_true")
    a = ap.parse_args()
    only = set(a.only.split(",")) if a.only else set(ROWS)
    if only - set(ROWS):
        ap.error(f"--only: rows are {','.join(ROWS)}")
    b = Bench(a)
    data, z, n = b.data, b.z, b.cores
    data.mkdir(parents=True, exist_ok=True)
    load0 = os.getloadavg()
    t_start = time.time()
    if not (data / ".complete").exists():
        print("making the data in", data, file=sys.stderr, flush=True)
        if only & {"1", "2", "6"}:
            make_tree(data)
        if "3" in only:
            make_tiny(data)
        if "4" in only:
            make_huge(data)
        if "5" in only:
            make_mem(data)
        if all((data / s).exists() for s in ("tree.sha256", "tiny.sha256", "huge.sha256",
                                               f"mem{MEM_LINES[-1]}.sha256")):
            (data / ".complete").write_text("")
    rows = []
    failed = False

    def row(cells):
        line = "| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |"
        print(line, file=sys.stderr, flush=True)
        rows.append(line)

    def attempt(name, fn):
        nonlocal failed
        try:
            fn()
        except Broken as e:
            failed = True
            row([name, f"broken: {e}", "", "", "", ""])

    tree_n = sums_lines(data / "tree.sha256") if only & {"1", "2", "6"} else 0
    tree_files = len(files_below(data / "tree", hidden=False)) if only & {"1", "6"} else 0
    check_tree = ([z, "--check", "--sha256", "tree.sha256"], ("ok", tree_n))
    plain_check_tree = ([z, "--check", "tree.sha256"], ("ok", tree_n))
    tree_label = "20,000 small + 200 × 1–8 MiB"

    def row1():
        for cold in (False, True):
            t = b.rounds({"check": check_tree,
                          "hash": ([z, "--sha256", "--recur", "tree"], ("files", tree_files))},
                         cold, ["tree"])
            ratio = median(t["hash"]) / median(t["check"])
            row([f"{tree_label}, {'cold' if cold else 'warm'}",
                 f"`zyvrel --check --sha256 M`: {cell(t['check'])}",
                 f"`zyvrel --sha256 --recur DIR`: {cell(t['hash'])}",
                 f"{ratio:.2f}", "≥ 0.9", met(ratio, 0.9)])

    def row2():
        make_parts(data, n)
        peer = (f"ls parts{n}/p* | xargs -P{n} -n1 sha256sum -c --quiet", None)
        t = b.rounds({"check": plain_check_tree, "peer": peer}, warm_names=["tree"])
        ratio = median(t["peer"]) / median(t["check"])
        row([f"{tree_label}, warm", f"`zyvrel --check M`: {cell(t['check'])}",
             f"`xargs -P{n} -n1 sha256sum -c --quiet` over {n} parts: {cell(t['peer'])}",
             f"{ratio:.2f}", "≥ 1.5", met(ratio, 1.5)])

    def row3():
        lines = sums_lines(data / "tiny.sha256")
        t = b.rounds({"check": ([z, "--check", "tiny.sha256"], ("ok", lines)),
                      "peer": (["sha256sum", "-c", "tiny.sha256"], None)},
                     warm_names=["tiny"])
        ratio = median(t["peer"]) / median(t["check"])
        row(["100,000 tiny (0–512 B), warm", f"`zyvrel --check M`: {cell(t['check'])}",
             f"`sha256sum -c M`: {cell(t['peer'])}", f"{ratio:.2f}", "≥ 5", met(ratio, 5)])

    def row4():
        names = [f"huge/h{i}" for i in range(HUGE_FILES)]
        for cold in (False, True):
            t = b.rounds({"check": ([z, "--check", "--sha256", "huge.sha256"],
                                    ("ok", HUGE_FILES)),
                          "hash": ([z, "--sha256", *names], ("files", HUGE_FILES))},
                         cold, ["huge"])
            ratio = median(t["hash"]) / median(t["check"])
            row([f"8 × 256 MiB, {'cold' if cold else 'warm'}",
                 f"`zyvrel --check --sha256 M`: {cell(t['check'])}",
                 f"`zyvrel --sha256 FILES`: {cell(t['hash'])}", f"{ratio:.2f}", "ref", ""])

    def row5():
        few, many = MEM_LINES
        t = b.rounds({k: ([z, "--check", f"mem{k}.sha256"], ("ok", k)) for k in MEM_LINES},
                     warm_names=["mem"])
        rss = {k: median(t[k], 3) / 1024 for k in MEM_LINES}
        spread = {k: f"{min(r[3] for r in t[k]) / 1024:.1f}–{max(r[3] for r in t[k]) / 1024:.1f}"
                  for k in MEM_LINES}
        more = rss[many] - rss[few]
        floor = b.run(["true"])[3] / 1024
        row([f"peak RSS of `zyvrel --check`, {many:,} lines against {few:,}",
             f"{many:,} lines: {rss[many]:.1f} MiB ({spread[many]}), {cell(t[many])}",
             f"{few:,} lines: {rss[few]:.1f} MiB ({spread[few]}), {cell(t[few])}; "
             f"`true` started the same way: {floor:.1f} MiB",
             f"+{more:.1f} MiB", f"≤ {FEW_MIB} MiB more",
             "yes" if more <= FEW_MIB else f"no, by {more - FEW_MIB:.1f} MiB"])

    def row6():
        peer = (f"find tree -type f ! -name '.*' | xargs -P{n} -n256 xxhsum -H2", None)
        peer_label = f"`find DIR -type f ! -name '.*' | xargs -P{n} -n256 xxhsum -H2`"
        plain = ([z, "--recur", "tree"], ("files", tree_files))
        cached = ([z, "--use_cache", "--recur", "tree"], ("files", tree_files))
        t = b.rounds({"plain": plain, "cached": cached, "peer": peer}, warm_names=["tree"])
        for label, key in (("`zyvrel --recur DIR`", "plain"),
                           ("`zyvrel --use_cache --recur DIR`", "cached")):
            ratio = median(t["peer"]) / median(t[key])
            row([f"{tree_label}, xxh3, warm", f"{label}: {cell(t[key])}",
                 f"{peer_label}: {cell(t['peer'])}", f"{ratio:.2f}", "ref", ""])
        t = b.rounds({"plain": plain, "peer": peer}, cold=True)
        ratio = median(t["peer"]) / median(t["plain"])
        row([f"{tree_label}, xxh3, cold", f"`zyvrel --recur DIR`: {cell(t['plain'])}",
             f"{peer_label}: {cell(t['peer'])}", f"{ratio:.2f}", "ref", ""])

    for key, name, fn in (("1", f"{tree_label}, check against hash", row1),
                          ("2", f"{tree_label}, check against xargs sha256sum -c", row2),
                          ("3", "100,000 tiny, check against sha256sum -c", row3),
                          ("4", "8 × 256 MiB, check against hash", row4),
                          ("5", "peak RSS of zyvrel --check", row5),
                          ("6", f"{tree_label}, xxh3 against xargs xxhsum", row6)):
        if key in only:
            attempt(name, fn)
    load1 = os.getloadavg()
    b.out.unlink()
    where = f"`taskset -c {a.cores}`, {n} cores" if a.cores else f"all {n} cores"
    print(f"Machine: `nproc` {len(os.sched_getaffinity(0))}, {cpu_model()}, run on {where}; "
          f"load average {' '.join(f'{x:.2f}' for x in load0)} at the start, "
          f"{' '.join(f'{x:.2f}' for x in load1)} at the end; {a.runs} runs per figure, "
          f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(t_start))}, "
          f"{time.time() - t_start:.0f} s in all.\n")
    print("| case | zyvrel | peer | ratio | target | met |\n|---|---|---|---|---|---|")
    print("\n".join(rows))
    if a.cleanup:
        shutil.rmtree(data, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
