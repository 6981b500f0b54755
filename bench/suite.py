#!/usr/bin/env python3
"""The whole benchmark suite of zyvrel in one run, as one markdown table of ratios.

Data (created once under --dir, on a real disk, and reused; --cleanup deletes it at the end):
  a big file of --size-gib GiB (default 4), a 1 GiB file (file-size scaling, peer digests),
  a tree of 20,000 files of 0 to 64 KiB in 200 directories, a tree of 2,000 files of 1 MiB.

Every figure is measured --repeat times (default 3); the table gives the median and the spread
(min-max) and the ratio of the medians. Commands of one comparison take turns, the order reversed
every round. "cold" runs drop the page cache first (sync; echo 3 > /proc/sys/vm/drop_caches; needs
root, and the output says so when it cannot); "warm" runs come after one untimed run. Throughput
is bytes / 2^20 / wall time of the whole process (fio: its own reported bandwidth); small files are
files per second. Peak memory is each zyvrel run's maximum RSS (/usr/bin/time -f %M, else the
ru_maxrss of os.wait4, which a child forked from Python inherits from it).

Compared against: fio O_DIRECT io_uring at the same bs/iodepth (and over the ovl 8/16/32 x
io_unit 1024/2048/4096 grid), fio buffered and `cat FILE > /dev/null` (page cache), in-memory
digest speed (zyvrel_bench_digest and `openssl speed -evp`), and the peers xxhsum -H2/-H1,
md5sum, sha1sum, sha256sum, sha512sum, openssl dgst, rhash and b3sum when installed. Every digest
must agree with the peers' (per file, for the trees); a difference ends the run with status 1.

  python3 bench/suite.py --zyvrel /tmp/build/zyvrel --dir /var/tmp/zyvrel-bench \\
      --size-gib 4 --repeat 3 --out bench/RESULTS.md --cleanup
"""

import argparse
import datetime
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import pipeline  # noqa: E402  (the data file, fs checks, zyvrel output patterns)
from common import cpu_model, drop_caches  # noqa: E402
from pipeline import BenchError, GIB, MIB, ZYVREL_LINE  # noqa: E402

REPO = pipeline.REPO
KIB = 1 << 10
SMALL_FILES, SMALL_DIRS, SMALL_MAX = 20_000, 200, 64 * KIB
MID_FILES, MID_DIRS = 2_000, 20
GRID_OVL = (8, 16, 32)
GRID_UNIT = (1024, 2048, 4096)
DIGESTS = ("md5", "sha1", "sha256", "sha512")
HEADER = re.compile(r"^(.*/) :$")
TIME = os.access("/usr/bin/time", os.X_OK)


# ---- running --------------------------------------------------------------------------------


class Run:
    def __init__(self, seconds, cpu, maxrss_kib, stdout):
        self.seconds, self.cpu, self.maxrss_kib, self.stdout = seconds, cpu, maxrss_kib, stdout


def run(cmd, env=None, stdin_path=None):
    """Runs cmd with its own rusage (os.wait4): wall seconds, CPU seconds and peak RSS."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile() as rss:
        stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
        # A child forked from this (large) Python process inherits its RSS high-water mark,
        # so the peak is taken by /usr/bin/time (small) when it is there.
        full = (["/usr/bin/time", "-f", "%M", "-o", rss.name, *cmd] if TIME else cmd)
        try:
            t0 = time.perf_counter()
            p = subprocess.Popen(full, stdin=stdin, stdout=out, stderr=err, env=env)
            _, status, ru = os.wait4(p.pid, 0)
            dt = time.perf_counter() - t0
            p.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if stdin_path:
                stdin.close()
        out.seek(0)
        err.seek(0)
        text = out.read().decode(errors="replace")
        if p.returncode != 0:
            raise BenchError(f"{' '.join(map(str, cmd))}: exit {p.returncode}\n"
                             f"{err.read().decode(errors='replace')}{text[-2000:]}")
        maxrss = ru.ru_maxrss
        if TIME:
            try:
                maxrss = int(Path(rss.name).read_text().split()[-1])
            except (ValueError, IndexError):
                pass
    return Run(dt, ru.ru_utime + ru.ru_stime, maxrss, text)


class Fig:
    """One measured figure: once() returns (value, Run); values kept per repeat."""

    def __init__(self, label, once, unit="MiB/s"):
        self.label, self.once, self.unit = label, once, unit
        self.values, self.runs = [], []

    def med(self):
        return statistics.median(self.values)

    def text(self):
        lo, hi = min(self.values), max(self.values)
        if self.unit == "MiB/s":
            return f"{self.med():.0f} ({lo:.0f}–{hi:.0f})"
        return f"{self.med():.0f} ({lo:.0f}–{hi:.0f}) files/s"

    def rss(self):
        return max(r.maxrss_kib for r in self.runs) if self.runs else 0


class Suite:
    def __init__(self, args):
        self.args = args
        self.cold_ok = None
        self.notes = []
        self.rows = []  # (group, case, zyvrel fig/str, ref label, ref fig/str, ratio, target, met)
        self.ref_trees = {}

    def measure(self, figs, mode):
        """mode: 'warm' (one untimed run each first), 'cold' (drop caches before each run), or
        'direct' (O_DIRECT: the cache is dropped too, so nothing cached helps)."""
        if mode == "warm":
            for f in figs:
                f.once()
        for n in range(self.args.repeat):
            for f in (figs if n % 2 == 0 else figs[::-1]):
                if mode in ("cold", "direct"):
                    ok = drop_caches()
                    if self.cold_ok is None:
                        self.cold_ok = ok
                        if not ok:
                            self.notes.append("the page cache could NOT be dropped (not root?): "
                                              "the 'cold' figures are not cold")
                            print("WARNING: cannot drop the page cache; cold runs are not cold",
                                  flush=True)
                value, r = f.once()
                f.values.append(value)
                f.runs.append(r)
        for f in figs:
            print(f"  {f.label:<52} {f.text()}", flush=True)

    def row(self, group, case, z, ref_label, ref, target="", want=None):
        """want: minimum ratio for 'met' (None: reference only)."""
        zv = z.med() if isinstance(z, Fig) else z
        rv = ref.med() if isinstance(ref, Fig) else ref
        ratio = zv / rv if rv else float("nan")
        met = "" if want is None else ("yes" if ratio >= want else "**no**")
        self.rows.append((group, case, z, ref_label, ref, ratio, target, met))


# ---- data -----------------------------------------------------------------------------------


def make_tree(root, count, dirs, size_of, seed):
    done = root.with_name(root.name + ".complete")
    if done.exists() and root.is_dir():
        print(f"reusing {root}")
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(seed)
    t0 = time.perf_counter()
    total = 0
    per = count // dirs
    for d in range(dirs):
        sub = root / f"d{d:03d}"
        sub.mkdir(parents=True)
        for i in range(per):
            n = size_of(rng)
            with open(sub / f"f{d * per + i:05d}", "wb") as fh:
                fh.write(os.urandom(n))
            total += n
    os.sync()
    done.write_text(f"{count}\n")
    print(f"created {root}: {count} files, {total / MIB:.0f} MiB in "
          f"{time.perf_counter() - t0:.1f}s")


def tree_files(dirs):
    files = []
    for d in dirs:
        for base, _, names in os.walk(d):
            files.extend(os.path.join(base, n) for n in names)
    return sorted(files)


# ---- parsing and digest checks --------------------------------------------------------------


def parse_zyvrel(out):
    """{path: (label, hex)} from zyvrel's output (directory headers, then name lines)."""
    res, cur = {}, ""
    for line in out.splitlines():
        h = HEADER.match(line)
        if h:
            cur = h.group(1)
            continue
        m = ZYVREL_LINE.match(line)
        if m:
            res[os.path.normpath(cur + m.group(3))] = (m.group(1), m.group(2).lower())
    return res


def parse_sums(out):
    """'hex  path' lines (xxhsum, md5sum..., rhash, b3sum) -> {path: hex}."""
    res = {}
    for line in out.splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and re.fullmatch(r"[0-9a-fA-F]+", parts[0]):
            res[os.path.normpath(parts[1].strip())] = parts[0].lower()
    return res


def parse_openssl(out):
    res = {}
    for line in out.splitlines():
        m = re.match(r"^\S+?\((.*)\)=\s*([0-9a-f]+)\s*$", line.strip())
        if m:
            res[os.path.normpath(m.group(1))] = m.group(2)
    return res


class Check:
    """Every digest of every file, per algorithm: all sources must agree."""

    def __init__(self):
        self.seen = {}  # (algo, path) -> (hex, who)
        self.compared = 0

    def add(self, algo, digests, who, expect=None):
        if expect is not None and len(digests) != expect:
            raise BenchError(f"{who}: {len(digests)} digests, expected {expect}")
        for path, hexd in digests.items():
            key = (algo, path)
            if key in self.seen:
                if self.seen[key][0] != hexd:
                    raise BenchError(f"DIGEST MISMATCH {algo} {path}:\n  {self.seen[key][0]}  "
                                     f"{self.seen[key][1]}\n  {hexd}  {who}")
                self.compared += 1
            else:
                self.seen[key] = (hexd, who)


# ---- the commands ---------------------------------------------------------------------------


def zyvrel_env(io=None):
    env = dict(os.environ)
    env.pop("ZYVREL_IO", None)
    if io:
        env["ZYVREL_IO"] = io
    return env


def zyvrel_fig(s, label, targets, nbytes, algo, extra=(), ovl=None, unit=None, files=None,
               check=None):
    ovl, unit = ovl or s.args.ovl, unit or s.args.io_unit
    cmd = [s.args.zyvrel, *extra, f"--io_unit={unit}", f"--ovl={ovl}", *map(str, targets)]
    env = zyvrel_env()

    def once():
        r = run(cmd, env)
        d = parse_zyvrel(r.stdout)
        labels = {lab for lab, _ in d.values()}
        if not d or len(labels) != 1:
            raise BenchError(f"{label}: no clean zyvrel output:\n{r.stdout[-2000:]}")
        check.add(algo, {p: h for p, (_, h) in d.items()}, label,
                  expect=files if files is not None else 1)
        v = (files / r.seconds) if files is not None else nbytes / MIB / r.seconds
        return v, r

    return Fig(label, once, "MiB/s" if files is None else "files/s")


def peer_fig(label, cmd, nbytes, algo, check, files=None, parse=parse_sums, stdin_path=None):
    def once():
        r = run(cmd, stdin_path=stdin_path)
        if check is not None:
            check.add(algo, parse(r.stdout), label, expect=files if files is not None else 1)
        v = (files / r.seconds) if files is not None else nbytes / MIB / r.seconds
        return v, r

    return Fig(label, once, "MiB/s" if files is None else "files/s")


def xargs_cmd(listfile, *tool):
    return ["xargs", "-0", "-a", str(listfile), *tool]


def fio_fig(label, path, size, direct, bs_kib, depth, engine="io_uring", invalidate=True):
    cmd = ["fio", "--name=seq", f"--filename={path}", "--rw=read", f"--direct={int(direct)}",
           f"--ioengine={engine}", f"--bs={bs_kib}k", f"--iodepth={depth}", "--numjobs=1",
           f"--size={size}", "--readonly", f"--invalidate={int(invalidate)}",
           "--output-format=json"]

    def once():
        r = run(cmd)
        t = r.stdout
        try:
            read = json.loads(t[t.index("{"):])["jobs"][0]["read"]
        except (ValueError, KeyError, IndexError) as e:
            raise BenchError(f"unreadable fio output ({e}):\n{t}") from e
        if read["io_bytes"] != size:
            raise BenchError(f"fio read {read['io_bytes']} bytes, expected {size}")
        return read["bw_bytes"] / MIB, r

    return Fig(label, once)


def cat_fig(label, path, size):
    def once():
        t0 = time.perf_counter()
        with open(os.devnull, "wb") as null:
            p = subprocess.Popen(["cat", str(path)], stdout=null)
            _, status, ru = os.wait4(p.pid, 0)
        dt = time.perf_counter() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            raise BenchError(f"cat {path} failed")
        return size / MIB / dt, Run(dt, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, "")

    return Fig(label, once)


def openssl_speed(algo, seconds=1):
    out = subprocess.run(["openssl", "speed", "-mr", "-evp", algo, "-bytes", "1048576",
                          "-seconds", str(seconds)], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, check=True).stdout.decode()
    m = re.search(r"^\+F:\d+:[^:]+:([0-9.]+)", out, re.M)
    if not m:
        raise BenchError(f"unreadable openssl speed output:\n{out}")
    return float(m.group(1)) / MIB  # bytes per second


def speed_fig(label, fn):
    def once():
        return fn(), Run(0, 0, 0, "")

    return Fig(label, once)


def bench_digest(binary, repeat):
    """{algo: [MiB/s per repetition]} from zyvrel_bench_digest's DigestCtx/* benchmarks."""
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_filter=^DigestCtx/",
                          f"--benchmark_repetitions={repeat}", "--benchmark_min_time=0.3"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    res = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" or "bytes_per_second" not in b:
            continue
        res.setdefault(b["name"].split("/")[1].split("_")[0], []).append(
            b["bytes_per_second"] / MIB)
    return res


# ---- the table and the machine --------------------------------------------------------------


def cell(x):
    if isinstance(x, Fig):
        return x.text()
    if isinstance(x, float):
        return f"{x:.0f}"
    return "" if x is None else str(x)


def table(s):
    lines = ["| group | case | zyvrel median (min–max) | reference | reference median (min–max) "
             "| ratio | target | met |", "|---|---|---|---|---|---|---|---|"]
    for g, case, z, rl, r, ratio, target, met in s.rows:
        lines.append(f"| {g} | {case} | {cell(z)} | {rl} | {cell(r)} | {ratio:.3f} | {target} "
                     f"| {met} |")
    return "\n".join(lines)


def machine(datadir):
    cpu = cpu_model()
    mem = "?"
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemTotal"):
                mem = f"{int(line.split()[1]) / (1 << 20):.1f} GiB"
    kind, mnt = pipeline.fs_type(datadir)
    dev = "?"
    with open("/proc/self/mounts") as f:
        for line in f:
            p = line.split()
            if len(p) > 2 and p[1] == mnt:
                dev = p[0]
    base = os.path.basename(os.path.realpath(dev)) if dev.startswith("/dev/") else ""
    ids = []
    for name in ("device/vendor", "device/model"):
        try:
            ids.append(f"{name.split('/')[1]} {Path(f'/sys/class/block/{base}/{name}').read_text().strip()}")
        except OSError:
            pass
    if base.startswith("vd"):
        ids.append("virtio-blk")
    model = ", ".join(ids)
    try:
        rot = Path(f"/sys/class/block/{base}/queue/rotational").read_text().strip()
    except OSError:
        rot = "?"
    return [
        f"- CPU: {cpu}",
        f"- cores: {os.cpu_count()}",
        f"- memory: {mem}",
        f"- kernel: {platform.release()}",
        f"- disk: {dev}{' (' + model + ')' if model else ''}, rotational={rot}",
        f"- filesystem: {kind} on {mnt}",
        f"- date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC}",
    ]


# ---- the suite ------------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--zyvrel", default=os.environ.get("ZYVREL_BIN", str(REPO / "build" / "zyvrel")))
    ap.add_argument("--bench-digest", default=None,
                    help="zyvrel_bench_digest (default: bench/zyvrel_bench_digest next to --zyvrel)")
    ap.add_argument("--dir", default=str(REPO / "build" / "bench-data"),
                    help="data directory on a real disk (default build/bench-data)")
    ap.add_argument("--size-gib", type=float, default=4.0,
                    help="big file size (default 4; smaller only for quick runs)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--ovl", type=int, default=8)
    ap.add_argument("--io-unit", type=int, default=1024, help="KiB (default 1024)")
    ap.add_argument("--no-grid", action="store_true", help="skip the --ovl/--io_unit grid")
    ap.add_argument("--out", help="also write the table and the machine section to this file")
    ap.add_argument("--cleanup", action="store_true", help="delete the generated data at the end")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    args.zyvrel = os.path.abspath(args.zyvrel)
    if not os.access(args.zyvrel, os.X_OK):
        ap.error(f"no zyvrel binary at {args.zyvrel}")
    bd = args.bench_digest or str(Path(args.zyvrel).parent / "bench" / "zyvrel_bench_digest")
    for tool in ("fio", "xxhsum", "openssl", "xargs", "cat"):
        if not shutil.which(tool):
            ap.error(f"{tool} is not on PATH")
    have = {t: bool(shutil.which(t)) for t in ("rhash", "b3sum", "md5sum", "sha1sum",
                                                "sha256sum", "sha512sum")}

    t_start = time.perf_counter()
    s = Suite(args)
    chk = Check()
    d = Path(args.dir).resolve()
    size = max(int(args.size_gib * GIB) // pipeline.CHUNK * pipeline.CHUNK, pipeline.CHUNK)
    one = min(GIB, size)
    made = []
    made_tmp = []
    try:
        big = pipeline.prepare_file(d, size)
        made.append(big)
        mid_file = pipeline.prepare_file(d, one)
        made.append(mid_file)
        small = d / "small-tree"
        mid = d / "mib-tree"
        made += [small, small.with_name(small.name + ".complete"),
                 mid, mid.with_name(mid.name + ".complete")]
        make_tree(small, SMALL_FILES, SMALL_DIRS, lambda r: r.randint(0, SMALL_MAX), 1)
        make_tree(mid, MID_FILES, MID_DIRS, lambda r: MIB, 2)
        tmp = Path(tempfile.mkdtemp(prefix="zyvrel-suite-"))
        made_tmp.append(tmp)
        small_dirs = sorted(small.iterdir())
        sets = {
            "20,000 small": (small_dirs, SMALL_FILES),
            "2,000 small": (small_dirs[:SMALL_DIRS // 10], SMALL_FILES // 10),
            "2,000 × 1 MiB": (sorted(mid.iterdir()), MID_FILES),
        }
        lists = {}
        for name, (dirs, count) in sets.items():
            files = tree_files(dirs)
            if len(files) != count:
                raise BenchError(f"{name}: {len(files)} files, expected {count}")
            lf = tmp / (re.sub(r"\W+", "_", name) + ".list")
            lf.write_bytes(b"".join(f.encode() + b"\0" for f in files))
            lists[name] = (dirs, count, lf, sum(os.path.getsize(f) for f in files))
        print(f"\nzyvrel {args.zyvrel}; repeat {args.repeat}; ovl {args.ovl}; io_unit "
              f"{args.io_unit} KiB; big file {size / GIB:.2f} GiB\n", flush=True)
        ovl, unit = args.ovl, args.io_unit
        G = f"{size / GIB:g} GiB"

        # Memory baseline: zyvrel on one tiny file with the page cache.
        tiny = tmp / "tiny"
        tiny.write_bytes(b"x")
        base_rss = min(run([args.zyvrel, "--use_cache", str(tiny)]).maxrss_kib for _ in range(3))

        # -- big file, O_DIRECT, and the ovl x io_unit grid against fio --
        print("big file, O_DIRECT xxh3 vs fio io_uring direct:", flush=True)
        grid = []
        cells = [(o, u) for o in GRID_OVL for u in GRID_UNIT]
        if (ovl, unit) in cells:
            cells.remove((ovl, unit))
        cells.insert(0, (ovl, unit))
        if args.no_grid:
            cells = cells[:1]
        for o, u in cells:
            z = zyvrel_fig(s, f"zyvrel --ovl={o} --io_unit={u}", [big], size, "xxh3",
                           ovl=o, unit=u, check=chk)
            f = fio_fig(f"fio io_uring direct bs={u}k iodepth={o}", big, size, True, u, o)
            s.measure([z, f], "direct")
            grid.append((o, u, z, f))
        z0, f0 = grid[0][2], grid[0][3]
        s.row(G, f"default O_DIRECT xxh3 (ovl {ovl}, {unit} KiB)", z0,
              f"fio io_uring direct bs={unit}k qd{ovl}", f0, "≥ 0.97", 0.97)
        bz = max(grid, key=lambda g: g[2].med())
        bf = max(grid, key=lambda g: g[3].med())
        s.row(G, f"best grid O_DIRECT xxh3: --ovl={bz[0]} --io_unit={bz[1]}", bz[2],
              f"best fio: bs={bf[1]}k qd{bf[0]}", bf[3], "≥ 0.97", 0.97)
        for o, u, z, f in grid[1:]:
            s.row("grid", f"--ovl={o} --io_unit={u}", z, f"fio bs={u}k qd{o}", f)
        direct_bw = max(f.med() for _, _, _, f in grid)

        # -- peak memory --
        mem_rows = []
        for o, u, z, _ in grid:
            buf = o * u  # KiB
            extra = z.rss() - base_rss
            mem_rows.append((o, u, buf, z.rss(), extra))
            if extra > buf * 1.25 + 4096:
                s.notes.append(f"peak RSS of --ovl={o} --io_unit={u} exceeds the baseline by "
                               f"{extra} KiB, more than ovl × unit = {buf} KiB")

        # -- big file, page cache, warm --
        print("big file, page cache warm:", flush=True)
        zc = zyvrel_fig(s, "zyvrel --use_cache", [big], size, "xxh3", ["--use_cache"], check=chk)
        xc = peer_fig("xxhsum -H2", ["xxhsum", "-H2", str(big)], size, "xxh3", chk)
        cc = cat_fig("cat > /dev/null", big, size)
        fb = fio_fig(f"fio buffered psync bs={unit}k", big, size, False, unit, 1, "psync",
                     invalidate=False)
        s.measure([zc, xc, cc, fb], "warm")
        s.row(G, "--use_cache xxh3, warm", zc, "xxhsum -H2, warm", xc, "> 1.0", 1.0 + 1e-9)
        s.row(G, "--use_cache xxh3, warm", zc, "cat > /dev/null, warm", cc, "≥ 0.90", 0.90)
        s.row(G, "--use_cache xxh3, warm", zc, "fio buffered psync, warm", fb)
        zx = zyvrel_fig(s, "zyvrel --xxh --use_cache", [big], size, "xxh64",
                        ["--xxh", "--use_cache"], check=chk)
        x1 = peer_fig("xxhsum -H1", ["xxhsum", "-H1", str(big)], size, "xxh64", chk)
        s.measure([zx, x1], "warm")
        s.row(G, "--xxh --use_cache, warm", zx, "xxhsum -H1, warm", x1, "ref")

        # -- big file, cold --
        print("big file, cold:", flush=True)
        zd = zyvrel_fig(s, "zyvrel (O_DIRECT) cold", [big], size, "xxh3", check=chk)
        zcc = zyvrel_fig(s, "zyvrel --use_cache cold", [big], size, "xxh3", ["--use_cache"],
                         check=chk)
        xcc = peer_fig("xxhsum -H2 cold", ["xxhsum", "-H2", str(big)], size, "xxh3", chk)
        ccc = cat_fig("cat > /dev/null cold", big, size)
        fbc = fio_fig(f"fio buffered psync bs={unit}k cold", big, size, False, unit, 1, "psync")
        s.measure([zd, zcc, xcc, ccc, fbc], "cold")
        s.row(G, "default O_DIRECT xxh3, cold", zd, "xxhsum -H2, cold", xcc, "ref")
        s.row(G, "--use_cache xxh3, cold", zcc, "xxhsum -H2, cold", xcc, "ref")
        s.row(G, "--use_cache xxh3, cold", zcc, "cat > /dev/null, cold", ccc, "ref")
        s.row(G, "--use_cache xxh3, cold", zcc, "fio buffered psync, cold", fbc, "ref")

        # -- digests: zyvrel O_DIRECT on the big file vs min(in-memory OpenSSL, device) --
        print("digests, in memory:", flush=True)
        mem = bench_digest(bd, args.repeat) if os.access(bd, os.X_OK) else {}
        if not mem:
            s.notes.append(f"no zyvrel_bench_digest at {bd}: in-memory zyvrel rows left out")
        speeds = {}
        for a in DIGESTS:
            f = speed_fig(f"openssl speed -evp {a} (1 MiB blocks)", lambda a=a: openssl_speed(a))
            s.measure([f], "none")
            speeds[a] = f
        if "xxh3" in mem:
            zm = speed_fig("zyvrel_bench_digest xxh3", lambda: 0)
            zm.values = mem["xxh3"]
            s.row("memory", "xxh3 digest (zyvrel_bench_digest)", zm,
                  "fio best direct (device)", direct_bw, "ref")
        print("digests, big file O_DIRECT:", flush=True)
        dz = {a: zyvrel_fig(s, f"zyvrel --{a} (O_DIRECT)", [big], size, a, [f"--{a}"], check=chk)
              for a in DIGESTS}
        s.measure(list(dz.values()), "direct")
        for a in DIGESTS:
            sp = speeds[a]
            if a in mem:
                zm = speed_fig(f"zyvrel_bench_digest {a}", lambda: 0)
                zm.values = mem[a]
                s.row("memory", f"{a} digest (zyvrel_bench_digest)", zm,
                      f"openssl speed -evp {a}", sp, "ref")
            if direct_bw > sp.med():
                s.row(G, f"--{a} O_DIRECT", dz[a], f"openssl speed -evp {a} (device is faster)",
                      sp, "≥ 0.95", 0.95)
            else:
                s.row(G, f"--{a} O_DIRECT", dz[a], "fio best direct (digest is faster)",
                      direct_bw, "≥ 0.95", 0.95)

        # -- digest peers, warm, on the 1 GiB file --
        print("digests, 1 GiB file, warm, against the peers:", flush=True)
        H = f"{one / GIB:g} GiB"
        for a in DIGESTS:
            figs = [zyvrel_fig(s, f"zyvrel --{a} --use_cache", [mid_file], one, a,
                               [f"--{a}", "--use_cache"], check=chk)]
            if have[f"{a}sum"]:
                figs.append(peer_fig(f"{a}sum", [f"{a}sum", str(mid_file)], one, a, chk))
            figs.append(peer_fig(f"openssl dgst -{a}", ["openssl", "dgst", f"-{a}",
                                                       str(mid_file)], one, a, chk,
                                 parse=parse_openssl))
            if have["rhash"]:
                figs.append(peer_fig(f"rhash --{a}", ["rhash", f"--{a}", str(mid_file)], one, a,
                                     chk))
            s.measure(figs, "warm")
            for p in figs[1:]:
                s.row(H, f"--{a} --use_cache, warm", figs[0], f"{p.label}, warm", p, "ref")
        if have["b3sum"]:
            zc1 = zyvrel_fig(s, "zyvrel --use_cache (xxh3)", [mid_file], one, "xxh3",
                             ["--use_cache"], check=chk)
            b3 = peer_fig("b3sum", ["b3sum", str(mid_file)], one, "blake3", None)
            s.measure([zc1, b3], "warm")
            s.row(H, "--use_cache xxh3, warm", zc1, "b3sum (BLAKE3), warm", b3, "ref")
        else:
            s.notes.append("b3sum not installed")
        if not have["rhash"]:
            s.notes.append("rhash not installed")

        # -- growth with file size: 1 GiB vs the big file, O_DIRECT --
        print("file size scaling (O_DIRECT xxh3):", flush=True)
        z1 = zyvrel_fig(s, f"zyvrel (O_DIRECT) {H}", [mid_file], one, "xxh3", check=chk)
        s.measure([z1], "direct")
        scale = [(H, z1, one), (G, z0, size)]

        # -- trees: files per second --
        tree_stats = {}
        for name, (dirs, count, lf, nbytes) in lists.items():
            print(f"{name} files ({nbytes / MIB:.0f} MiB):", flush=True)
            zw = zyvrel_fig(s, "zyvrel --recur --use_cache warm", dirs, nbytes, "xxh3",
                            ["--recur", "--use_cache"], files=count, check=chk)
            zdw = zyvrel_fig(s, "zyvrel --recur (O_DIRECT) warm", dirs, nbytes, "xxh3",
                             ["--recur"], files=count, check=chk)
            xw = peer_fig("xargs xxhsum -H2 warm", xargs_cmd(lf, "xxhsum", "-H2"), nbytes,
                          "xxh3", chk, files=count)
            s.measure([zw, zdw, xw], "warm")
            zdc = zyvrel_fig(s, "zyvrel --recur (O_DIRECT) cold", dirs, nbytes, "xxh3",
                             ["--recur"], files=count, check=chk)
            zcc2 = zyvrel_fig(s, "zyvrel --recur --use_cache cold", dirs, nbytes, "xxh3",
                              ["--recur", "--use_cache"], files=count, check=chk)
            xcold = peer_fig("xargs xxhsum -H2 cold", xargs_cmd(lf, "xxhsum", "-H2"), nbytes,
                             "xxh3", chk, files=count)
            s.measure([zdc, zcc2, xcold], "cold")
            first = name == "20,000 small"
            s.row(name, "--recur --use_cache, warm", zw, "xargs xxhsum -H2, warm", xw,
                  "> 1.0" if first else "ref", 1.0 + 1e-9 if first else None)
            s.row(name, "--recur (O_DIRECT), cold", zdc, "xargs xxhsum -H2, cold", xcold,
                  "> 1.0" if first else "ref", 1.0 + 1e-9 if first else None)
            s.row(name, "--recur (O_DIRECT), warm", zdw, "xargs xxhsum -H2, warm", xw, "ref")
            s.row(name, "--recur --use_cache, cold", zcc2, "xargs xxhsum -H2, cold", xcold, "ref")
            tree_stats[name] = (count, nbytes, zw, zdc, xw, xcold)

        # -- report --
        out = []
        out.append(f"Big file {size / GIB:g} GiB, {args.repeat} runs per figure; MiB/s unless "
                   "marked; ratio = median / median. Digests checked: "
                   f"{chk.compared} comparisons against peers or earlier runs, all equal.")
        out.append("")
        out.append(table(s))
        out.append("")
        how = "/usr/bin/time -f %M" if TIME else "ru_maxrss"
        out.append(f"Peak memory of zyvrel (largest RSS over the runs, {how}; baseline = one "
                   f"1-byte file with --use_cache: {base_rss} KiB):")
        out.append("")
        out.append("| --ovl | --io_unit KiB | ovl × unit KiB | peak RSS KiB | above baseline KiB |")
        out.append("|---|---|---|---|---|")
        for o, u, buf, rss, extra in mem_rows:
            out.append(f"| {o} | {u} | {buf} | {rss} | {extra} |")
        out.append("")
        out.append("Growth with file count and size (median seconds, zyvrel):")
        out.append("")
        out.append("| data | files | MiB | --use_cache warm s | O_DIRECT cold s |")
        out.append("|---|---|---|---|---|")
        for name, (count, nbytes, zw, zdc, _, _) in tree_stats.items():
            out.append(f"| {name} | {count} | {nbytes / MIB:.0f} | {count / zw.med():.3f} "
                       f"| {count / zdc.med():.3f} |")
        out.append("")
        out.append("| data | MiB | O_DIRECT xxh3 s | MiB/s |")
        out.append("|---|---|---|---|")
        for label, fig, nb in scale:
            out.append(f"| one {label} file | {nb / MIB:.0f} | {nb / MIB / fig.med():.3f} "
                       f"| {fig.med():.0f} |")
        if s.notes or s.cold_ok is False:
            out.append("")
            for n in s.notes:
                out.append(f"- NOTE: {n}")
        if s.cold_ok:
            out.append("")
            out.append("Cold runs: the page cache was dropped before each one.")
        out.append("")
        out.append(f"Suite time: {time.perf_counter() - t_start:.0f}s.")
        report = "\n".join(out)
        print("\n" + report)
        if args.out:
            Path(args.out).write_text(
                "# Benchmark results\n\nProduced by `python3 bench/suite.py " +
                " ".join(a for a in sys.argv[1:]) + "`.\n\n## Machine\n\n" +
                "\n".join(machine(d)) + "\n\n## Results\n\n" + report + "\n")
            print(f"\nwrote {args.out}")
        return 0
    except BenchError as e:
        print(f"\nFAILED: {e}", file=sys.stderr)
        return 1
    finally:
        for t in made_tmp:
            shutil.rmtree(t, ignore_errors=True)
        if args.cleanup:
            for p in made:
                if p.is_dir():
                    shutil.rmtree(p, ignore_errors=True)
                elif p.exists():
                    p.unlink()
            print(f"deleted the generated data in {d}")


if __name__ == "__main__":
    sys.exit(main())
