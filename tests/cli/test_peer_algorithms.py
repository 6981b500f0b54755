# The algorithms past the first seven (SHA-224, SHA-384, SHA-3, BLAKE2b at 512 bits and at
# b2sum -l lengths, BLAKE2s, SM3, CRC32, XXH32, XXH3-64) against their peers: digests over a size
# table equal to the peer's and to Python's hashlib and zlib, through the page cache and around
# it; the peers' GNU, BSD, OpenSSL and SFV lines read back by the check; this program's lines
# read back by the peers' own checks; and which algorithm a GNU line of a shared length gets.
import hashlib
import os
import re
import subprocess
import zlib
from dataclasses import dataclass

import pytest

from conftest import MORE_ALGORITHMS, reference_digests, run_tool, write_file

KiB, MiB = 1024, 1024 * 1024
SIZES = [0, 1, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025] + [
    p + d for p in (4 * KiB, 64 * KiB, MiB, 4 * MiB) for d in (-1, 0, 1)]
MODES = {"cached_jobs1": ["--use_cache", "--jobs=1"], "direct": []}


@dataclass
class Peer:
    tag: bytes                   # the BSD tag, as the peer writes it
    bsd: list                    # the peer writing tag lines
    check: list                  # the peer checking lines (None: it has no check)
    python: object = None        # Python's digest of bytes, when it has one
    gnu_checked: bool = True     # the peer's check reads this program's GNU lines


def b2(bits):
    return lambda data: hashlib.blake2b(data, digest_size=bits // 8).hexdigest()


def python_hash(name):
    return lambda data: hashlib.new(name, data).hexdigest()


# xxhsum 0.8.1 writes XXH3-64 in BSD form only and reads no "XXH3_hex  name" line (later versions
# write and read those); this program writes them, as those later versions do.
PEERS = {
    "--sha224": Peer(b"SHA224", ["sha224sum", "--tag"], ["sha224sum", "-c"],
                     python_hash("sha224")),
    "--sha384": Peer(b"SHA384", ["sha384sum", "--tag"], ["sha384sum", "-c"],
                     python_hash("sha384")),
    "--sha3_256": Peer(b"SHA3-256", ["rhash", "--sha3-256", "--bsd"],
                       ["rhash", "--sha3-256", "-c"], python_hash("sha3_256")),
    "--sha3_512": Peer(b"SHA3-512", ["rhash", "--sha3-512", "--bsd"],
                       ["rhash", "--sha3-512", "-c"], python_hash("sha3_512")),
    "--blake2b": Peer(b"BLAKE2b", ["b2sum", "--tag"], ["b2sum", "-c"], b2(512)),
    "--blake2b_256": Peer(b"BLAKE2b-256", ["b2sum", "-l", "256", "--tag"], ["b2sum", "-c"],
                          b2(256)),
    "--blake2b_160": Peer(b"BLAKE2b-160", ["b2sum", "-l", "160", "--tag"], ["b2sum", "-c"],
                          b2(160)),
    "--blake2s": Peer(b"BLAKE2s", ["rhash", "--blake2s", "--bsd"], ["rhash", "--blake2s", "-c"],
                      python_hash("blake2s")),
    "--sm3": Peer(b"SM3", ["cksum", "-a", "sm3"], ["cksum", "-a", "sm3", "-c"]),
    "--crc32": Peer(b"CRC32", ["rhash", "--crc32", "--bsd"], ["rhash", "--crc32", "-c"],
                    lambda data: "%08x" % zlib.crc32(data)),
    "--xxh32": Peer(b"XXH32", ["xxhsum", "-H0", "--tag"], ["xxhsum", "-c"]),
    "--xxh3_64": Peer(b"XXH3", ["xxhsum", "-H3", "--tag"], ["xxhsum", "-c"], None, False),
}
assert set(PEERS) == set(MORE_ALGORITHMS)
NAMES = ["plain", "sp ace", "it's (1).bin"]  # names every peer writes as they are


def gnu_prefix(option):
    return b"XXH3_" if option == "--xxh3_64" else b""


@pytest.fixture(scope="module")
def sized(tmp_path_factory):
    """The size table's files, on disk (for reads around the cache), and their references by
    option from the peers: {option: {name: hex}}."""
    folder = tmp_path_factory.mktemp("sized")
    for size in SIZES:
        write_file(folder / f"s{size}", size, seed=size, sync=True)
    paths = [os.fsencode(folder / f"s{size}") for size in SIZES]
    refs = {o: {os.path.basename(p): h.encode() for p, h in reference_digests(o, paths).items()}
            for o in PEERS}
    return folder, refs


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("option", PEERS)
def test_digests_equal_the_peers_over_the_size_table(zyvrel, sized, option, mode):
    folder, refs = sized
    names = [f"s{size}" for size in SIZES]
    run = zyvrel.run(option, "--format=gnu", *MODES[mode], *names, cwd=folder)
    assert (run.rc, run.err) == (0, b"")
    want = b"".join(gnu_prefix(option) + refs[option][n.encode()] + b"  " + n.encode() + b"\n"
                    for n in names)
    assert run.out == want
    python = PEERS[option].python
    if python:  # and the peer agrees with Python's own digest
        for size in SIZES:
            data = (folder / f"s{size}").read_bytes()
            assert refs[option][b"s%d" % size] == python(data).encode(), size


@pytest.fixture
def named(tmp_path):
    for i, name in enumerate(NAMES):
        write_file(tmp_path / name, 3000 + 997 * i, seed=i)
    write_file(tmp_path / "sub" / "deep.bin", 70001, seed=9)
    return tmp_path, NAMES + ["sub/deep.bin"]


def verdicts(names, verdict=b"OK"):
    return b"".join(n.encode() + b": " + verdict + b"\n" for n in names)


@pytest.mark.parametrize("form", ["gnu", "bsd"])
@pytest.mark.parametrize("option", PEERS)
def test_the_peers_lines_check_ok(zyvrel, named, option, form):
    folder, names = named
    cmd = MORE_ALGORITHMS[option][1] if form == "gnu" else PEERS[option].bsd
    peer = run_tool(cmd + names, cwd=folder)
    assert peer.rc == 0, peer.err
    (folder / "sums").write_bytes(peer.out)
    # A tag line says its algorithm; a plain line of a length that several write needs the
    # option (or a sums file's name: below).
    run = zyvrel.run("--check", *([option] if form == "gnu" else []), "sums", cwd=folder)
    assert (run.rc, run.out, run.err) == (0, verdicts(names), b"")


@pytest.mark.parametrize("form", ["gnu", "bsd"])
@pytest.mark.parametrize("option", PEERS)
def test_own_lines_pass_the_peers_check(zyvrel, named, option, form):
    folder, names = named
    peer = PEERS[option]
    if form == "gnu" and not peer.gnu_checked:
        pytest.skip(f"{peer.check[0]} here reads no GNU lines of {option}")
    run = zyvrel.run(option, f"--format={form}", *names, cwd=folder)
    assert (run.rc, run.err) == (0, b"")
    if form == "bsd":  # the peer's own tag lines, byte for byte
        assert run.out == run_tool(peer.bsd + names, cwd=folder).out
    (folder / "sums").write_bytes(run.out)
    check = run_tool(peer.check + ["sums"], cwd=folder)
    assert check.rc == 0, check.out + check.err
    assert b"FAIL" not in check.out.upper() and check.out.count(b"OK") >= len(names)


# OpenSSL's lines name every digest: "SHA3-256(name)= hex" and its 3.0 names for the others.
OPENSSL = {"--sha224": "-sha224", "--sha384": "-sha384", "--sha3_256": "-sha3-256",
           "--sha3_512": "-sha3-512", "--blake2b": "-blake2b512", "--blake2s": "-blake2s256",
           "--sm3": "-sm3"}


def test_openssl_dgst_lines_check_ok_and_damage_shows(zyvrel, named):
    folder, names = named
    sums = b"".join(run_tool(["openssl", "dgst", flag] + names, cwd=folder).out
                    for flag in OPENSSL.values())
    assert sums.startswith(b"SHA2-224(plain)= ")
    (folder / "sums").write_bytes(sums)
    run = zyvrel.run("--check", "--strict", "sums", cwd=folder)
    assert (run.rc, run.out, run.err) == (0, verdicts(names) * len(OPENSSL), b"")
    # Each option keeps its own lines only: the others are improperly formatted.
    run = zyvrel.run("--check", "--sm3", "sums", cwd=folder)
    assert (run.rc, run.out) == (0, verdicts(names))
    (folder / "plain").write_bytes(b"changed")
    run = zyvrel.run("--check", "sums", cwd=folder)
    assert run.rc == 1 and run.out.count(b"plain: FAILED\n") == len(OPENSSL)


def test_rhash_sfv_file_checks_ok_and_damage_shows(zyvrel, named):
    folder, names = named
    sfv = run_tool(["rhash", "--crc32"] + names, cwd=folder).out
    assert sfv.startswith(b"; ") and re.search(rb"\nplain [0-9A-F]{8}\n", sfv), sfv
    for sums in ("files.sfv", "sums"):
        (folder / sums).write_bytes(sfv)
        run = zyvrel.run("--check", "--strict", sums, cwd=folder)
        assert (run.rc, run.out, run.err) == (0, verdicts(names), b"")
    (folder / "sp ace").write_bytes(b"changed")
    run = zyvrel.run("--check", "files.sfv", cwd=folder)
    assert run.rc == 1 and run.out == verdicts(names).replace(b"sp ace: OK", b"sp ace: FAILED")


NOTE = b"zyvrel: sums: the %d-digit digests were checked as %s; other algorithms write %d digits too: "


# Which digest a plain line of a shared length gets: the option, else the sums file's name
# (a family's name picks the member of the line's length), else coreutils' (or xxhsum's)
# reading, with a note when lines fail. No line is ever passed by trying another algorithm.
@pytest.mark.parametrize("writer, sums, option, ok", [
    (["rhash", "--sha3-256"], "SHA3-256SUMS", [], True),
    (["rhash", "--sha3-512"], "list.sha3", [], True),
    (["rhash", "--sha3-256"], "sums", ["--sha3_256"], True),
    (["rhash", "--sha3-256"], "sums", [], False),  # 64 digits: SHA-256's
    (["b2sum"], "B2SUMS", [], True),
    (["b2sum", "-l", "256"], "B2SUMS", [], True),  # b2sum -c reads every length, and so here
    (["b2sum", "-l", "256"], "sums.b2", [], True),
    (["b2sum", "-l", "256"], "sums", ["--blake2b"], True),
    (["b2sum", "-l", "256"], "sums", ["--blake2b_256"], True),
    (["b2sum"], "sums", [], False),  # 128 digits: SHA-512's
    (["rhash", "--blake2s"], "sums", ["--blake2s"], True),
    (["rhash", "--blake2s"], "sums", [], False),
    (["cksum", "-a", "sm3", "--untagged"], "SM3SUMS", [], True),
    (["xxhsum", "-H0"], "sums", [], True),  # 8 digits: XXH32's, as xxhsum reads them
    (["rhash", "--crc32", "--simple"], "sums", [], False),
    (["rhash", "--crc32", "--simple"], "sums.crc32", [], True),
    (["rhash", "--crc32", "--simple"], "sums", ["--crc32"], True),
])
def test_shared_lengths_take_the_option_then_the_name(zyvrel, named, writer, sums, option, ok):
    folder, names = named
    (folder / sums).write_bytes(run_tool(writer + names, cwd=folder).out)
    run = zyvrel.run("--check", *option, sums, cwd=folder)
    assert run.out == verdicts(names, b"OK" if ok else b"FAILED")
    assert run.rc == (0 if ok else 1)
    if not ok:
        digits = len(run_tool(writer + names[:1], cwd=folder).out.split(b" ")[0])
        chosen = {8: b"XXH32", 64: b"SHA256", 128: b"SHA512"}[digits]
        assert run.err.startswith(NOTE % (digits, chosen, digits)), run.err


def test_xxhsum_prefixed_lines_are_xxh3_64(zyvrel, named):
    folder, names = named
    own = zyvrel.run("--xxh3_64", "--format=gnu", *names, cwd=folder).out
    assert own.startswith(b"XXH3_")
    (folder / "sums").write_bytes(own)
    assert zyvrel.run("--check", "sums", cwd=folder).out == verdicts(names)
    # Without the prefix, 16 digits are XXH64's unless told.
    (folder / "sums").write_bytes(own.replace(b"XXH3_", b""))
    assert zyvrel.run("--check", "sums", cwd=folder).out == verdicts(names, b"FAILED")
    assert zyvrel.run("--check", "--xxh3_64", "sums", cwd=folder).out == verdicts(names)
    (folder / "sums.xxh3").write_bytes(own.replace(b"XXH3_", b""))
    assert zyvrel.run("--check", "sums.xxh3", cwd=folder).out == verdicts(names)


def test_several_new_digests_in_one_pass_check_back(zyvrel, named):
    folder, names = named
    algos = "sha3_256,blake2b,blake2b_160,crc32,xxh3_64,sm3,sha384"
    run = zyvrel.run(f"--algos={algos}", "--format=bsd", *names, cwd=folder)
    assert (run.rc, run.err) == (0, b"")
    assert len(run.lines()) == len(names) * len(algos.split(","))
    (folder / "sums").write_bytes(run.out)
    check = zyvrel.run("--check", "--strict", "sums", cwd=folder)
    assert (check.rc, check.err) == (0, b"")
    assert check.out == b"".join(verdicts([n]) * len(algos.split(",")) for n in names)
    # The own form too: every label read back.
    own = zyvrel.run(f"--algos={algos}", *names, cwd=folder)
    (folder / "own").write_bytes(own.out)
    assert zyvrel.run("--check", "--strict", "own", cwd=folder).rc == 0


@pytest.mark.parametrize("word", ["--blake2b_12", "--blake2b_512", "--blake2b_0", "--sha3",
                                  "--blake2b_256x", "--xxh3-64"])
def test_words_that_are_no_algorithm(zyvrel, word):
    run = zyvrel.run(word, "f")
    assert run.rc == 255 and run.err.startswith(b"zyvrel: '%s': unknown option\n" % word.encode())


def test_a_digest_the_library_cannot_make_is_said_never_printed(zyvrel, named, tmp_path_factory):
    # An OpenSSL configuration that loads the base provider alone: no EVP digest can be had,
    # while MD5 and SHA-256 (the classic functions) still can.
    conf = tmp_path_factory.mktemp("conf") / "base-only.cnf"
    conf.write_text("openssl_conf = init\n[init]\nproviders = providers\n[providers]\n"
                    "base = base\n[base]\nactivate = 1\n")
    folder, names = named
    env = {"OPENSSL_CONF": str(conf)}
    run = zyvrel.run("--algos=md5,sm3", names[0], cwd=folder, env=env)
    assert (run.rc, run.out) == (1, b"")
    assert run.err == b"zyvrel: sm3: this build's libraries cannot compute this digest\n"
    assert zyvrel.run("--sha256", names[0], cwd=folder, env=env).rc == 0
    (folder / "sums").write_bytes(run_tool(["rhash", "--sha3-256", "--bsd", names[0]],
                                           cwd=folder).out)
    for jobs in (["--jobs=1"], []):
        run = zyvrel.run("--check", *jobs, "sums", cwd=folder, env=env)
        assert (run.rc, run.out) == (1, names[0].encode() + b": FAILED open or read\n")
        assert run.err.startswith(b"zyvrel: %s: this build's libraries cannot compute its "
                                  b"sha3-256 digest\n" % names[0].encode())
