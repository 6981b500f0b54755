# What the black-box suites of both builds (tests/cli on Linux, tests/win32/cli under Wine) share:
# the program's fixed texts, its output taken apart, reference digests from the system tools, the
# read pipeline's verbose figures, and seeded test files. Each suite's conftest imports it and
# gives its tests the same names.
import os
import random
import re
import subprocess
from dataclasses import dataclass

VERSION_TEXT = "Zyvrel ver5.2.6\n"
USAGE_TEXT = (
    "  Usage: Zyvrel [options] file1(or dir1) [,file2...]\n"
    "       [--(xxh|xxh3|md5|sha1|sha256|sha512)]\n"
    "       [--recur(sive)]\n"
    "       [--non_stop]\n"
    "       [--use_cache]\n"
    "       [--ver(sion)]\n"
)


def usage_error_text(line):
    """A usage error's standard error: one line naming what is wrong ("'--foo': unknown option"),
    then the usage text."""
    return f"zyvrel: {line}\n{USAGE_TEXT}"

# option -> (label in the result line, reference command, hex length)
ALGORITHMS = {
    "--xxh3": ("xxh3", ["xxhsum", "-H2"], 32),
    "--xxh": ("xxhash", ["xxhsum", "-H1"], 16),
    "--md5": ("md5", ["md5sum"], 32),
    "--sha1": ("sha1", ["sha1sum"], 40),
    "--sha256": ("sha256", ["sha256sum"], 64),
    "--sha512": ("sha512", ["sha512sum"], 128),
}

# The later algorithms, in the same shape: the reference command prints GNU lines ("hex  path")
# or, as xxhsum -H3 does, BSD ones ("XXH3 (path) = hex"). The Windows suite runs its digest table
# over both tables.
MORE_ALGORITHMS = {
    "--sha224": ("sha224", ["sha224sum"], 56),
    "--sha384": ("sha384", ["sha384sum"], 96),
    "--sha3_256": ("sha3-256", ["rhash", "--sha3-256"], 64),
    "--sha3_512": ("sha3-512", ["rhash", "--sha3-512"], 128),
    "--blake2b": ("blake2b", ["b2sum"], 128),
    "--blake2b_256": ("blake2b-256", ["b2sum", "-l", "256"], 64),
    "--blake2b_160": ("blake2b-160", ["b2sum", "-l", "160"], 40),
    "--blake2s": ("blake2s", ["rhash", "--blake2s"], 64),
    "--sm3": ("sm3", ["cksum", "-a", "sm3", "--untagged"], 64),
    "--crc32": ("crc32", ["rhash", "--crc32", "--simple"], 8),
    "--xxh32": ("xxh32", ["xxhsum", "-H0"], 8),
    "--xxh3_64": ("xxh3-64", ["xxhsum", "-H3"], 16),
}

MiB = 1 << 20
KiB = 1 << 10

# ---------------------------------------------------------------------------------------------
# The output (UTF-8 bytes with LF line ends)

RESULT_RE = re.compile(rb"  (xxh3|xxhash|md5|sha1|sha256|sha512|blake3|sha224|sha384|sha3-256|"
                       rb"sha3-512|blake2b|blake2b-\d+|blake2s|sm3|crc32|xxh32|xxh3-64) "
                       rb"<([0-9a-f]+)>: (.*)")
VERBOSE_RE = re.compile(rb"  io_unit=(\d+)KB ovl=(\d+)")
TOTAL_RE = re.compile(rb"Total: (\d+)files, (\d+\.\d)MiB, (\d+\.\d)sec, (\d+\.\d)MiB/s")


@dataclass
class Listing:
    """One run's stdout, taken apart. blocks: [(dir, [event])] in output order, dir as shown in
    its header (bytes, without the trailing separator), an event being ("result", label, hex,
    name, verbose) with verbose = (KB, n) or None, or ("message", line) for any other line.
    leading: message lines before the first header."""
    leading: list
    blocks: list
    files: int
    mib: str
    sec: str
    rate: str

    def digests(self):
        """{dir: {name: hex}}; a directory's block may appear more than once (several
        arguments), but a name never twice in one directory."""
        table = {}
        for d, events in self.blocks:
            names = table.setdefault(d, {})
            for ev in events:
                if ev[0] == "result":
                    assert ev[3] not in names, f"{ev[3]!r} printed twice under {d!r}"
                    names[ev[3]] = ev[2]
        return table

    def messages(self):
        out = list(self.leading)
        for _, events in self.blocks:
            out += [ev[1] for ev in events if ev[0] == "message"]
        return out

    def headers(self):
        return [d for d, _ in self.blocks]


def parse_listing(out: bytes, header_re) -> Listing:
    """Parse a run's stdout; header_re matches a header line and captures its directory. Asserts
    the blank line and the total line at the end."""
    assert out.endswith(b"\n"), out[-300:]
    lines = out[:-1].split(b"\n")
    assert len(lines) >= 2 and lines[-2] == b"", f"no blank line before the total: {lines[-3:]}"
    total = TOTAL_RE.fullmatch(lines[-1])
    assert total, f"bad total line {lines[-1]!r}"
    leading, blocks, pending_verbose = [], [], None
    for line in lines[:-2]:
        # Results first: a result's name may end like a header.
        if m := RESULT_RE.fullmatch(line):
            assert blocks, f"result line before any header: {line!r}"
            blocks[-1][1].append(("result", m.group(1), m.group(2).decode(), m.group(3),
                                  pending_verbose))
            pending_verbose = None
            continue
        if m := VERBOSE_RE.fullmatch(line):
            assert pending_verbose is None, "two verbose lines in a row"
            pending_verbose = (int(m.group(1)), int(m.group(2)))
            continue
        assert pending_verbose is None, f"verbose line not followed by a result: {line!r}"
        if m := header_re.fullmatch(line):
            blocks.append((m.group(1), []))
        elif blocks:
            blocks[-1][1].append(("message", line))
        else:
            leading.append(line)
    assert pending_verbose is None, "verbose line at the end"
    return Listing(leading, blocks, int(total.group(1)), total.group(2).decode(),
                   total.group(3).decode(), total.group(4).decode())


def mib_text(nbytes):
    return "%.1f" % (nbytes / MiB)


# ---------------------------------------------------------------------------------------------
# Reference digests and the read-pipeline model


def reference_digests(option, paths, chunk_size=200):
    """{path (bytes): hex} from the system tool for the algorithm selected by option; the paths
    must be absolute and plain (the tools escape odd names)."""
    _, cmd, hexlen = ALGORITHMS[option] if option in ALGORITHMS else MORE_ALGORITHMS[option]
    result = {}
    paths = [os.fsencode(p) for p in paths]
    for i in range(0, len(paths), chunk_size):
        chunk = paths[i:i + chunk_size]
        proc = subprocess.run(cmd + chunk, stdout=subprocess.PIPE, check=True, timeout=120)
        got = [gnu_or_bsd_line(line) for line in proc.stdout.splitlines()]
        assert len(got) == len(chunk)
        for (hexdigest, name), path in zip(got, chunk):
            assert name == path and len(hexdigest) == hexlen, (name, path, hexdigest)
            result[path] = hexdigest.decode()
    return result


def gnu_or_bsd_line(line):
    """[hex, name] of a peer's "hex  name" or "TAG (name) = hex" line."""
    if m := re.fullmatch(rb"[A-Za-z0-9-]+ \((.*)\) = ([0-9a-fA-F]+)", line):
        return [m.group(2).lower(), m.group(1)]
    return line.split(b"  ", 1)


def effective_unit_kib(io_unit_kib):
    """The read unit in KiB for an --io_unit= value: the next power of two, at least 32."""
    u = 32
    while u < io_unit_kib:
        u *= 2
    return u


def expected_verbose(size, io_unit_kib=1024, ovl=8):
    """(KB, reads in flight) of the verbose line for a non-empty file of this size."""
    u = effective_unit_kib(io_unit_kib) * KiB
    k = -(-size // u)
    if 2 * k < ovl:
        while u > 32 * KiB:
            u >>= 1
            k = -(-size // u)
            if 2 * k >= ovl:
                break
    return u // KiB, min(ovl, k)


# ---------------------------------------------------------------------------------------------
# Files


def write_file(path, size, seed=None, sync=False):
    """A file of size bytes of seeded pseudo-random data; sync: on disk before returning, so that
    uncached reads of it do not wait for the write-back."""
    rng = random.Random(size if seed is None else seed)
    os.makedirs(os.path.dirname(os.fspath(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rng.randbytes(size))
        if sync:
            f.flush()
            os.fsync(f.fileno())
    return path


# Sizes around the 4 KiB, 32 KiB and 1 MiB boundaries of the read pipeline, and two files of
# several MiB that take more than one batch of reads.
EDGE_SIZES = [0, 1, 4095, 4096, 32767, 32768, 32769, 40960, 65535, 65536, 204800,
              MiB - 1, MiB, MiB + 1]
BIG_SIZES = [8 * MiB + 4096 + 7, 20 * MiB]


class DigestTree:
    """A generated tree of seeded files: sizes by path (bytes) and the reference digests of
    every file by algorithm option, taken once per option."""

    def __init__(self, root, sync=False):
        self.root = root
        self.sync = sync
        self.sizes = {}
        self._refs = {}

    def add(self, rel, size, seed):
        path = os.path.join(self.root, rel)
        write_file(path, size, seed, sync=self.sync)
        self.sizes[os.fsencode(path)] = size

    def references(self, option):
        """{path: hex} of every file, from the system tool."""
        if option not in self._refs:
            self._refs[option] = reference_digests(option, sorted(self.sizes))
        return self._refs[option]



# ---------------------------------------------------------------------------------------------
# Sums files: the interchange forms and the peers that write and check them

# option -> (the peer that writes and checks these lines, the BSD tag of --format=bsd and --tag)
PEERS = {
    "--md5": (["md5sum"], b"MD5"),
    "--sha1": (["sha1sum"], b"SHA1"),
    "--sha256": (["sha256sum"], b"SHA256"),
    "--sha512": (["sha512sum"], b"SHA512"),
    "--xxh": (["xxhsum", "-H1"], b"XXH64"),
    "--xxh3": (["xxhsum", "-H2"], b"XXH128"),
}
COREUTILS = ["--md5", "--sha1", "--sha256", "--sha512"]

# Names that each need care somewhere: in GNU lines (a backslash, a line feed, a carriage
# return), in this program's own lines (control characters, a leading $'), or in the codec
# (bytes that are not UTF-8). xxhsum reads no escaped GNU name, so it gets the rest only.
ODD_NAMES = [b"sp ace", b"back\\slash", b"new\nline", b"cr\rname", b"ta\tb", b"non\xffutf",
             b"$'dollar", b"it's (1) = x"]
UNESCAPED_NAMES = [n for n in ODD_NAMES if not any(c in n for c in b"\\\n\r")]


def shown(name: bytes) -> bytes:
    """A name as the program shows it: as it is, or $'...'-quoted when it holds an ASCII control
    character or begins with $' (the only cases the names of these tests need)."""
    if not name.startswith(b"$'") and not any(c < 0x20 or c == 0x7F for c in name):
        return name
    out = b""
    for c in name:
        ch = bytes([c])
        out += {b"\\": b"\\\\", b"'": b"\\'", b"\t": b"\\t", b"\n": b"\\n",
                b"\r": b"\\r"}.get(ch, b"\\x%02x" % c if c < 0x20 or c == 0x7F else ch)
    return b"$'" + out + b"'"


# The check's note after GNU lines that failed as the digest their number of digits chose (64:
# SHA-256), naming the other algorithms that write as many digits; the peers have no such line.
OTHER_ALGORITHMS_NOTE = re.compile(
    rb"zyvrel: [^\n]*: the (\d+)-digit digests were checked as [A-Z0-9-]+; other algorithms "
    rb"write \1 digits too: --[^\n]*\n")


def without_other_algorithms_note(err: bytes) -> bytes:
    """A check's standard error without the note on the other algorithms of a length."""
    return OTHER_ALGORITHMS_NOTE.sub(b"", err)


def as_from_peer(err: bytes, tool: str) -> bytes:
    """A peer's standard error with its program name replaced by this program's."""
    return err.replace(tool.encode() + b": ", b"zyvrel: ")
