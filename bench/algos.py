#!/usr/bin/env python3
"""The later digests on one core against OpenSSL's own speed.

For each digest (SHA3-256, SHA3-512 and BLAKE2b-512 by default; --all adds SHA-224, SHA-384,
BLAKE2s-256, SM3, BLAKE2b-256, CRC32, XXH32 and XXH3-64): `zyvrel --<algo> --use_cache --jobs=1
FILE` on a cached file (1 GiB by default), timed around the whole process, against
`openssl speed -evp <digest> -bytes 1048576` (one process, one core) for the digests OpenSSL
makes. Each round runs every command once, the order reversed every other round; the figures are
MB/s (10^6 bytes, as openssl speed reports them), median (min-max) over the rounds, the ratio is
of the medians of the same run, and the CPU seconds per GB are zyvrel's (user + system). Every
digest zyvrel prints is checked against the peer's (openssl dgst, b2sum, xxhsum, Python's zlib).

Usage (Python 3 standard library only; needs openssl, and b2sum and xxhsum for --all):
  python3 bench/algos.py --zyvrel build/zyvrel [--dir /var/tmp] [--rounds 5] [--all]
"""
import argparse
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
import zlib

from common import cpu_model, write_random

GiB = 1 << 30

# option: (openssl's digest name or None, the peer command printing "hex ..." for the file)
DIGESTS = {
    "--sha3_256": ("sha3-256", ["openssl", "dgst", "-sha3-256", "-r"]),
    "--sha3_512": ("sha3-512", ["openssl", "dgst", "-sha3-512", "-r"]),
    "--blake2b": ("blake2b512", ["openssl", "dgst", "-blake2b512", "-r"]),
}
MORE = {
    "--sha224": ("sha224", ["openssl", "dgst", "-sha224", "-r"]),
    "--sha384": ("sha384", ["openssl", "dgst", "-sha384", "-r"]),
    "--blake2s": ("blake2s256", ["openssl", "dgst", "-blake2s256", "-r"]),
    "--sm3": ("sm3", ["openssl", "dgst", "-sm3", "-r"]),
    "--blake2b_256": (None, ["b2sum", "-l", "256"]),
    "--crc32": (None, None),
    "--xxh32": (None, ["xxhsum", "-H0"]),
    "--xxh3_64": (None, ["xxhsum", "-H3"]),
}


def run(argv):
    """(seconds, CPU seconds, stdout) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"{argv}: exit {proc.returncode}: {proc.stderr[-300:]!r}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return seconds, cpu, proc.stdout


def openssl_mbs(name, seconds):
    """openssl speed's rate for 1 MiB blocks, in MB/s."""
    _, _, out = run(["openssl", "speed", "-evp", name, "-bytes", "1048576", "-seconds",
                     str(seconds), "-mr"])
    for line in out.decode().splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[-1]) / 1e6
    sys.exit(f"openssl speed -evp {name}: no result line")


def reference(option, peer, path):
    if peer is None:  # CRC32: Python's zlib
        crc = 0
        with open(path, "rb") as f:
            while chunk := f.read(1 << 24):
                crc = zlib.crc32(chunk, crc)
        return b"%08x" % crc
    word = run(peer + [path])[2].split()[0]
    if word == b"XXH3":  # xxhsum -H3 writes "XXH3 (name) = hex"
        word = run(peer + [path])[2].split()[-1]
    return word.lower()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--zyvrel", default="build/zyvrel")
    ap.add_argument("--dir", default="/var/tmp", help="where the data file goes")
    ap.add_argument("--size-gib", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--all", action="store_true", help="every later digest, not only three")
    args = ap.parse_args()
    digests = {**DIGESTS, **(MORE if args.all else {})}
    size = args.size_gib * GiB
    path = os.path.join(args.dir, f"zyvrel-algos-{args.size_gib}g.bin")
    if not os.path.exists(path) or os.path.getsize(path) != size:
        write_random(path, size, sync=True)
    zy = os.path.abspath(args.zyvrel)
    print(f"{cpu_model()}, {os.cpu_count()} cores, kernel {platform.release()}, load "
          f"{os.getloadavg()[0]:.1f}; {args.rounds} rounds, {args.size_gib} GiB cached, "
          f"MB/s median (min-max)")
    print("| digest | zyvrel --use_cache --jobs=1 | CPU s/GB | openssl speed -evp, 1 MiB | "
          "ratio |")
    print("|---|---|---|---|---|")
    for option, (name, peer) in digests.items():
        want = reference(option, peer, path)
        argv = [zy, option, "--use_cache", "--jobs=1", "--format=gnu", "--no_progress", path]
        run(argv)  # into the page cache
        ours, cpus, theirs = [], [], []
        for r in range(args.rounds):
            sides = ["zyvrel", "openssl"] if r % 2 == 0 else ["openssl", "zyvrel"]
            for side in sides:
                if side == "openssl":
                    if name:
                        theirs.append(openssl_mbs(name, 2))
                    continue
                seconds, cpu, out = run(argv)
                got = out.split()[0].lower().removeprefix(b"xxh3_")
                if got != want:
                    sys.exit(f"{option}: digest {got!r}, the peer says {want!r}")
                ours.append(size / 1e6 / seconds)
                cpus.append(cpu / (size / 1e9))
        line = (f"| {option[2:]} | {statistics.median(ours):.0f} ({min(ours):.0f}-{max(ours):.0f})"
                f" | {statistics.median(cpus):.2f} |")
        if theirs:
            ratio = statistics.median(ours) / statistics.median(theirs)
            line += (f" {statistics.median(theirs):.0f} ({min(theirs):.0f}-{max(theirs):.0f}) |"
                     f" {ratio:.2f} |")
        else:
            line += " - | - |"
        print(line, flush=True)


if __name__ == "__main__":
    main()
