#!/usr/bin/env python3
"""BLAKE3 and SHA-256 of one big file, and BLAKE3 of a tree, against the peers, in one run.

Rows (each a set of commands run once per round, the order reversed every other round; figures
are GiB/s, median (min-max) over the rounds, with the CPU seconds (user + system) per GB and
the peak resident memory of the median run beside them; ratios are of medians of one row):
  warm     one file in the page cache (read into it again before every command, since other
           programs' use of memory takes it back all the time): `zyvrel --blake3` (default mode),
           `--use_cache`, and the same read instead of mapped (ZYVREL_IO=uring), against
           `b3sum --num-threads=<cores>`
  one core the same under `taskset -c <core>` (the pool then has one digest thread):
           `zyvrel --blake3 --jobs=1` against `b3sum --num-threads=1`
  sha256   `zyvrel --sha256` on the warm file under taskset against `openssl speed -elapsed -evp
           sha256` at the read unit (1 MiB), on the same core (wall time, as for zyvrel: without
           -elapsed openssl counts its CPU time alone, which a busy core does not slow down)
  tree     20,000 files of 0 to 64 KiB (bench/common.py), warm: `zyvrel --blake3 --recur`
           against `find | xargs -P<cores> -n256 b3sum --num-threads=1`
  cold     (--cold, root) the page cache dropped before every command: `zyvrel --blake3`
           (O_DIRECT) against fio with O_DIRECT io_uring reads at the same block and depth
The digests of every run are checked against b3sum's (sha256sum's).

Usage (Python 3 standard library only; needs b3sum, openssl, and fio for the cold row):
  python3 bench/blake3.py --zyvrel build/zyvrel [--dir /var/tmp] [--rounds 9] [--gib 4] [--cold]
                          [--before OLD/zyvrel] [--only warm,onecore,sha256,tree]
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
from pathlib import Path

from common import cpu_model, drop_caches, make_files, write_random

GiB = 1 << 30
GB = 1e9


class Result:
    def __init__(self, seconds, cpu, rss_kib, out):
        self.seconds, self.cpu, self.rss_kib, self.out = seconds, cpu, rss_kib, out


def run(argv, shell=False):
    """Runs argv; its standard output."""
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, shell=shell)
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}: {proc.stderr[-300:]!r}")
    return proc.stdout


def measured(argv, env=None, shell=False):
    """Runs argv under /usr/bin/time's counting (its own process's rusage)."""
    r0 = os.times()
    t0 = time.perf_counter()
    wrapped = ["/usr/bin/time", "-f", "@@%M", *argv] if not shell else \
        ["/usr/bin/time", "-f", "@@%M", "sh", "-c", argv]
    full = dict(os.environ)
    full.update(env or {})
    proc = subprocess.run(wrapped, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full)
    seconds = time.perf_counter() - t0
    r1 = os.times()
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}: {proc.stderr[-300:]!r}")
    rss = int(proc.stderr.decode().rsplit("@@", 1)[1].split()[0])
    cpu = (r1.children_user - r0.children_user) + (r1.children_system - r0.children_system)
    return Result(seconds, cpu, rss, proc.stdout)


def warm(path):
    with open(path, "rb", buffering=0) as f:
        while f.read(64 << 20):
            pass


def fio_side(path, size, bs_kib, depth):
    def go():
        cmd = ["fio", "--name=seq", f"--filename={path}", "--rw=read", "--direct=1",
               "--ioengine=io_uring", f"--bs={bs_kib}k", f"--iodepth={depth}", "--numjobs=1",
               f"--size={size}", "--readonly", "--output-format=json"]
        r = measured(cmd)
        text = r.out.decode()
        read = json.loads(text[text.index("{"):])["jobs"][0]["read"]
        r.seconds = size / read["bw_bytes"]
        r.out = None
        return r
    return go


def bench(sides, rounds, before=None, check=None):
    """sides: [(label, argv | callable, env)]; {label: [Result per round]}."""
    got = {label: [] for label, _, _ in sides}
    for r in range(rounds):
        for label, what, env in (sides if r % 2 == 0 else list(reversed(sides))):
            if before:
                before()
            if callable(what):
                res = what()
            else:
                res = measured(what, env, shell=isinstance(what, str))
            if check and res.out is not None:
                check(label, res.out)
            got[label].append(res)
    return got


def show(title, got, size, ratios, load):
    print(f"\n{title} (load {load})")
    for label, runs in got.items():
        speeds = [size / GiB / r.seconds for r in runs]
        mid = sorted(runs, key=lambda r: r.seconds)[len(runs) // 2]
        print(f"  {label:52s} {statistics.median(speeds):6.2f} GiB/s ({min(speeds):.2f}-"
              f"{max(speeds):.2f})  {mid.cpu / (size / GB):5.2f} CPU s/GB  "
              f"max RSS {mid.rss_kib / 1024:7.1f} MiB")
    for a, b in ratios:
        ra = statistics.median(r.seconds for r in got[a])
        rb = statistics.median(r.seconds for r in got[b])
        print(f"  ratio {a} / {b}: {rb / ra:.2f}")


def load_text():
    one, five, _ = os.getloadavg()
    return f"{one:.1f}/{five:.1f}"


def first_word(out):
    return out.split()[0] if out else b""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--dir", default="/var/tmp", help="where the data go")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--gib", type=int, default=4, help="the big file's size")
    ap.add_argument("--core", type=int, default=2, help="the one core of the one-core rows")
    ap.add_argument("--cold", action="store_true", help="also cold reads against fio (root)")
    ap.add_argument("--before", help="an earlier build of zyvrel, run beside it in each row")
    ap.add_argument("--only", default="warm,onecore,sha256,tree",
                    help="rows to run (warm, onecore, sha256, tree)")
    args = ap.parse_args()
    for tool in ("b3sum", "openssl", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/install-deps.sh)")
    cores = os.cpu_count()
    only = set(args.only.split(","))
    print(f"{cpu_model()}, {cores} cores, kernel {platform.release()}; {args.rounds} rounds")
    zy = os.path.abspath(args.zyvrel)
    size = args.gib * GiB
    path = os.path.join(args.dir, f"zyvrel-blake3-{args.gib}g.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        write_random(path, size, sync=True)
    warm(path)
    b3 = first_word(run(["b3sum", "--no-names", path]))
    sha = first_word(run(["sha256sum", path]))

    def check_b3(label, out):
        if first_word(out) != b3:
            sys.exit(f"{label}: digest {first_word(out)!r}, b3sum says {b3!r}")

    gnu = [zy, "--blake3", "--format=gnu", "--no_progress"]
    one = ["taskset", "-c", str(args.core)]
    if "warm" in only:
        sides = [("zyvrel --blake3", gnu + [path], {}),
                 ("zyvrel --blake3 --use_cache", gnu + ["--use_cache", path], {}),
                 ("zyvrel --blake3 --use_cache, read (ZYVREL_IO=uring)",
                  gnu + ["--use_cache", path], {"ZYVREL_IO": "uring"}),
                 (f"b3sum --num-threads={cores}", ["b3sum", f"--num-threads={cores}", path], {})]
        if args.before:
            sides.append(("before: zyvrel --blake3", [os.path.abspath(args.before)] + gnu[1:] +
                          [path], {}))
        got = bench(sides, args.rounds, lambda: warm(path), check_b3)
        show(f"warm, {args.gib} GiB", got, size,
             [(s[0], sides[3][0]) for s in sides[:3] + sides[4:]], load_text())
    if "onecore" in only:
        sides = [("taskset zyvrel --blake3 --jobs=1", one + gnu + ["--jobs=1", path], {}),
                 ("taskset b3sum --num-threads=1", one + ["b3sum", "--num-threads=1", path], {})]
        got = bench(sides, max(3, args.rounds // 2), lambda: warm(path), check_b3)
        show(f"one core (cpu {args.core}), warm, {args.gib} GiB", got, size,
             [(sides[0][0], sides[1][0])], load_text())
    if "sha256" in only:
        def openssl_side():
            r = measured(one + ["openssl", "speed", "-elapsed", "-seconds", "3", "-bytes",
                                "1048576", "-evp", "sha256"])
            last = [ln for ln in r.out.decode().splitlines() if ln.startswith("sha256")][-1]
            kbps = float(last.split()[-1].rstrip("k")) * 1000  # "1000s of bytes per second"
            r.seconds = size / kbps
            r.out = None
            return r

        def check_sha(label, out):
            if first_word(out) != sha:
                sys.exit(f"{label}: digest {first_word(out)!r}, sha256sum says {sha!r}")
        shagnu = [zy, "--sha256", "--format=gnu", "--no_progress"]
        sides = [("taskset zyvrel --sha256", one + shagnu + [path], {}),
                 ("taskset zyvrel --sha256, read (ZYVREL_IO=uring)", one + shagnu + [path],
                  {"ZYVREL_IO": "uring"}),
                 ("taskset openssl speed -elapsed -evp sha256 -bytes 1048576", openssl_side, {})]
        if args.before:
            sides.append(("before: taskset zyvrel --sha256",
                          one + [os.path.abspath(args.before)] + shagnu[1:] + [path], {}))
        got = bench(sides, max(3, args.rounds // 2), lambda: warm(path), check_sha)
        show(f"SHA-256, one core (cpu {args.core}), warm, {args.gib} GiB", got, size,
             [(s[0], sides[2][0]) for s in sides[:2] + sides[3:]], load_text())
    if "tree" in only:
        root = Path(args.dir) / "zyvrel-bench-tree"
        make_files(root, 20, 1000, 65536, 1, lambda d: f"d{d:02d}")
        total = sum(p.stat().st_size for p in root.rglob("f*"))
        xargs = (f"find {root} -type f -name 'f*' | xargs -P{cores} -n256 b3sum "
                 f"--num-threads=1 >/dev/null")
        sides = [("zyvrel --blake3 --recur", f"{zy} --blake3 --recur --no_progress {root} "
                  f">/dev/null", {}),
                 (f"xargs -P{cores} -n256 b3sum --num-threads=1", xargs, {})]
        run(sides[0][1], shell=True)  # into the page cache
        got = bench(sides, args.rounds)
        show(f"tree, 20,000 files ({total / GiB:.2f} GiB), warm", got, total,
             [(sides[0][0], sides[1][0])], load_text())
    if args.cold:
        if not shutil.which("fio"):
            sys.exit("fio is not installed")
        sides = [("zyvrel --blake3 (O_DIRECT)", gnu + [path], {}),
                 ("fio io_uring bs=1024k iodepth=8", fio_side(path, size, 1024, 8), {})]

        def drop():
            if not drop_caches():
                sys.exit("--cold needs root (to drop the page cache)")
        got = bench(sides, max(3, args.rounds // 2), drop, check_b3)
        show(f"cold, {args.gib} GiB, io_unit 1024 KiB, depth 8", got, size,
             [(sides[0][0], sides[1][0])], load_text())


if __name__ == "__main__":
    main()
