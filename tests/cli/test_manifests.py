# Sums files as the other tools write them (openssl dgst, rhash --bsd, lines with leading blanks),
# what an algorithm option keeps of a sums file, which digest a 32-digit line gets from the sums
# file's name, the interchange forms' names and messages that a checker must not misread, and
# the check's option words.
import os
import subprocess

import pytest

from conftest import (as_from_peer, require_denied, run_tool, usage_error,
                      without_other_algorithms_note)

NOTE_END = b": 32-digit digests"  # the note of a sums file whose name does not tell


def ok_lines(names):
    return b"".join(n + b": OK\n" for n in names)


@pytest.fixture
def files(tmp_path):
    """Three files in tmp_path, names with a blank and parentheses among them."""
    names = [b"a.txt", b"sp ace", b"par (1) = x"]
    for n in names:
        (tmp_path / os.fsdecode(n)).write_bytes(n * 1000)
    return names


# ---------------------------------------------------------------------------------------------
# The peers' lines


def openssl_lines(tmp_path, names):
    out = b""
    for flag in ["-md5", "-sha1", "-sha256", "-sha512"]:
        run = run_tool(["openssl", "dgst", flag, *names], cwd=tmp_path)
        assert run.rc == 0
        out += run.out
    # OpenSSL 1.1 wrote the SHA-2 tags without the "2-"; coreutils reads only that spelling.
    return out + out.replace(b"SHA2-256(", b"SHA256(").replace(b"SHA2-512(", b"SHA512(")


def rhash_lines(tmp_path, names):
    run = run_tool(["rhash", "--bsd", "--md5", "--sha1", "--sha256", "--sha512", *names],
                   cwd=tmp_path)
    assert run.rc == 0 and b"MD5   (" in run.out  # the padded tags
    return run.out


def indented_lines(tmp_path, names):
    gnu = run_tool(["sha256sum", *names], cwd=tmp_path).out
    tag = run_tool(["sha256sum", "--tag", *names], cwd=tmp_path).out
    return b"".join(b" \t " + line + b"\n" for line in (gnu + tag).splitlines())


@pytest.mark.parametrize("make", [openssl_lines, rhash_lines, indented_lines],
                         ids=["openssl", "rhash", "indented"])
def test_the_peers_lines_check_ok_and_damage_shows(zyvrel, tmp_path, files, make):
    sums = make(tmp_path, files)
    (tmp_path / "sums").write_bytes(sums)
    lines = len(sums.splitlines())
    per_file = lines // len(files)
    run = zyvrel.run("--check", "--strict", "sums", cwd=tmp_path)
    assert (run.rc, run.err) == (0, b"")
    assert sorted(run.out.splitlines()) == sorted(ok_lines(files).splitlines() * per_file)
    (tmp_path / "sp ace").write_bytes(b"changed")
    run = zyvrel.run("--check", "sums", cwd=tmp_path)
    assert run.rc == 1
    assert run.out.count(b"sp ace: FAILED\n") == per_file
    # Plain 64-digit lines that fail are SHA-256's; a note names the others of that length.
    note = (b"zyvrel: sums: the 64-digit digests were checked as SHA256; other algorithms write "
            b"64 digits too: --blake3, --sha3_256, --blake2s, --sm3, --blake2b_256\n")
    assert run.err == (note if make == indented_lines else b"") + (
        b"zyvrel: WARNING: %d computed checksums did NOT match\n" % per_file)


def openssl_lines_of_old(tmp_path, names):
    # OpenSSL 1.1's spelling, the one coreutils reads.
    lines = openssl_lines(tmp_path, names).splitlines()
    return b"".join(line + b"\n" for line in lines if not line.startswith(b"SHA2-"))


@pytest.mark.parametrize("make, peer", [(openssl_lines_of_old, ["cksum", "-c"]),
                                        (indented_lines, ["sha256sum", "-c"])],
                         ids=["openssl", "indented"])
def test_lines_that_coreutils_reads_are_read_as_it_reads_them(zyvrel, tmp_path, files, make,
                                                             peer):
    (tmp_path / "sums").write_bytes(make(tmp_path, files))
    (tmp_path / "a.txt").write_bytes(b"changed")
    want = run_tool(peer + ["sums"], cwd=tmp_path)
    run = zyvrel.run("--check", "sums", cwd=tmp_path)
    assert want.rc == 1 and b"improperly" not in want.err
    err = without_other_algorithms_note(run.err)
    assert (run.rc, run.out, err) == (want.rc, want.out, as_from_peer(want.err, peer[0]))


# ---------------------------------------------------------------------------------------------
# An algorithm option keeps its own lines only


@pytest.mark.parametrize("algo", ["md5", "sha1", "sha256", "sha512"])
@pytest.mark.parametrize("form", ["tag", "openssl", "own"])
def test_an_algorithm_option_checks_only_its_own_lines(zyvrel, tmp_path, algo, form):
    (tmp_path / "f").write_bytes(b"one file, four digests")
    sums = b""
    for a in ["md5", "sha1", "sha256", "sha512"]:
        if form == "tag":
            sums += run_tool(["cksum", "-a", a, "f"], cwd=tmp_path).out
        elif form == "openssl":
            sums += run_tool(["openssl", "dgst", "-" + a, "f"], cwd=tmp_path).out
        else:
            sums += zyvrel.run("--" + a, "f", cwd=tmp_path).out
    (tmp_path / "sums").write_bytes(sums)
    run = zyvrel.run("--check", "--" + algo, "sums", cwd=tmp_path)
    shown = os.fsencode(tmp_path / "f") if form == "own" else b"f"  # below its full-path header
    assert (run.rc, run.out) == (0, shown + b": OK\n")
    assert run.err == b"zyvrel: WARNING: 3 lines are improperly formatted\n"
    if form == "tag":  # as cksum has it
        peer = run_tool(["cksum", "-c", "-a", algo, "sums"], cwd=tmp_path)
        assert (peer.rc, peer.out, as_from_peer(peer.err, "cksum")) == (0, run.out, run.err)
    run = zyvrel.run("--check", "--strict", "--" + algo, "sums", cwd=tmp_path)
    assert run.rc == 1


def test_an_algorithm_option_that_no_line_has_finds_nothing(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"f")
    (tmp_path / "sums").write_bytes(run_tool(["cksum", "-a", "sha256", "f"], cwd=tmp_path).out)
    run = zyvrel.run("--check", "--xxh", "sums", cwd=tmp_path)
    assert (run.rc, run.out, run.err) == (
        1, b"", b"zyvrel: sums: no properly formatted checksum lines found\n")


# ---------------------------------------------------------------------------------------------
# 32 digits: MD5 or XXH3-128


MD5 = ["md5sum"]
XXH128 = ["xxhsum", "-H2"]


@pytest.mark.parametrize("peer, sums, given, verdict", [
    (MD5, "MD5SUMS", [], b"OK"),
    (MD5, "md5sum.txt", [], b"OK"),
    (MD5, "release.md5", [], b"OK"),
    (XXH128, "XXH128SUMS", [], b"OK"),
    (XXH128, "sums.xxh128", [], b"OK"),
    (XXH128, "sums.xxh3", [], b"OK"),
    # A name that tells is taken at its word: the other digest is never tried.
    (XXH128, "MD5SUMS", [], b"FAILED"),
    (MD5, "sums.xxh128", [], b"FAILED"),
    # So is an option, whatever the name says.
    (MD5, "sums.xxh128", ["--md5"], b"OK"),
    (XXH128, "MD5SUMS", ["--xxh3"], b"OK"),
    (XXH128, "sums", ["--md5"], b"FAILED"),
])
def test_a_sums_file_named_after_its_digest_is_checked_with_it_alone(zyvrel, tmp_path, peer,
                                                                     sums, given, verdict):
    (tmp_path / "f").write_bytes(b"thirty-two digits")
    (tmp_path / sums).write_bytes(run_tool(peer + ["f"], cwd=tmp_path).out)
    run = zyvrel.run("--check", *given, sums, cwd=tmp_path)
    assert (run.rc, run.out) == ((0, b"f: OK\n") if verdict == b"OK" else (1, b"f: FAILED\n"))
    assert NOTE_END not in run.err


@pytest.mark.parametrize("writer", ["md5sum", "xxhsum", "own"])
@pytest.mark.parametrize("source", ["file", "stdin"])
def test_where_nothing_tells_either_digest_checks_with_a_note(zyvrel, tmp_path, writer, source):
    # md5sum's and xxhsum's lines, and this program's GNU output with its default digest.
    rel = [b"a", b"sub/b"]
    (tmp_path / "sub").mkdir()
    for r in rel:
        (tmp_path / os.fsdecode(r)).write_bytes(r * 99)
    if writer == "own":
        run = zyvrel.run("--format=gnu", "--recur", ".", cwd=tmp_path)
        names = [b"./" + r for r in rel]
    else:
        run = run_tool((MD5 if writer == "md5sum" else XXH128) + rel, cwd=tmp_path)
        names = rel
    assert run.rc == 0
    (tmp_path / "S").write_bytes(run.out)
    if source == "file":
        check = zyvrel.run("--check", "S", cwd=tmp_path)
        rc, out, err = check.rc, check.out, check.err
    else:
        proc = subprocess.run([zyvrel.path, "--check"], input=run.out, cwd=tmp_path,
                              capture_output=True, timeout=60)
        rc, out, err = proc.returncode, proc.stdout, proc.stderr
    assert (rc, sorted(out.splitlines())) == (0, sorted(ok_lines(names).splitlines()))
    assert err.count(b"\n") == 1 and NOTE_END in err
    # A changed file still fails: neither digest matches it.
    (tmp_path / "a").write_bytes(b"changed")
    check = zyvrel.run("--check", "S", cwd=tmp_path)
    assert check.rc == 1 and b"a: FAILED\n" in check.out


# ---------------------------------------------------------------------------------------------
# Names and messages of the interchange forms


@pytest.mark.parametrize("form, peer", [("--format=gnu", ["md5sum", "-c"]),
                                        ("--format=bsd", ["md5sum", "-c"])])
def test_a_file_named_dash_is_written_so_that_a_checker_reads_the_file(zyvrel, tmp_path, form,
                                                                       peer):
    (tmp_path / "-").write_bytes(b"the file")
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "-").write_bytes(b"below")
    (tmp_path / "list").write_bytes(b"-\n")
    # A "-" argument is standard input, as for the peers: the file is typed "./-".
    run = subprocess.run([zyvrel.path, "--md5", form, "--stdin", "--files_from=list", "--", "d",
                          "./-"], input=b"standard input", cwd=tmp_path, capture_output=True,
                         timeout=60)
    assert (run.returncode, run.stderr) == (0, b"")
    names = [line.split(b"  ", 1)[1] if form == "--format=gnu" else
             line.split(b"(", 1)[1].rsplit(b")", 1)[0] for line in run.stdout.splitlines()]
    # Standard input first, then the arguments, then the list.
    assert names == [b"-", b"d/-", b"./-", b"./-"]
    files_only = b"".join(line + b"\n" for line in run.stdout.splitlines()[1:])
    (tmp_path / "sums").write_bytes(files_only)
    check = run_tool(peer + ["sums"], cwd=tmp_path)
    assert (check.rc, check.out) == (0, b"d/-: OK\n./-: OK\n./-: OK\n")


@pytest.mark.parametrize("form, peer", [("--format=gnu", ["sha256sum"]),
                                        ("--format=bsd", ["sha256sum", "--tag"])])
def test_a_file_that_cannot_be_opened_is_reported_as_the_peers_report_it(zyvrel, public_tmp, form,
                                                                         peer):
    root, exe, preexec = public_tmp
    (root / "t" / "y").mkdir(parents=True)
    (root / "t" / "y" / "f").write_bytes(b"locked")
    (root / "t" / "y" / "g").write_bytes(b"open")
    os.chmod(root / "t" / "y" / "f", 0)
    require_denied(root / "t" / "y" / "f", preexec)
    # Named, and met in a walk by one worker and by several: "t/" + "y/f" as the lines name it.
    proc = subprocess.run(peer + ["t/y/f", "t/y/g"], cwd=root, capture_output=True,
                          preexec_fn=preexec, timeout=60)
    for args in (["t/y/f", "t/y/g"], ["--non_stop", "--jobs=1", "t/"], ["--non_stop", "t/"]):
        run = zyvrel.run("--sha256", form, "--recur", *args, cwd=root, exe=exe,
                         preexec_fn=preexec)
        assert run.rc == 1
        assert run.err == as_from_peer(proc.stderr, "sha256sum")
        assert run.err == b"zyvrel: t/y/f: Permission denied\n"
        assert run.out == proc.stdout


def test_the_own_form_keeps_its_message(zyvrel, public_tmp):
    root, exe, preexec = public_tmp
    (root / "f").write_bytes(b"locked")
    os.chmod(root / "f", 0)
    require_denied(root / "f", preexec)
    run = zyvrel.run("f", cwd=root, exe=exe, preexec_fn=preexec)
    assert run.rc == 1 and b'Can\'t open "f" (13)\n' in run.out and run.err == b""


# ---------------------------------------------------------------------------------------------
# The check's words


JOBS = "the number of files at once is 1 to 256, in digits"


@pytest.mark.parametrize("args, line", [
    (["--jobs=4x", "f"], "'--jobs=4x': " + JOBS),
    (["--jobs=+4", "f"], "'--jobs=+4': " + JOBS),
    (["--jobs= 4", "f"], "'--jobs= 4': " + JOBS),
    (["--jobs=4 ", "f"], "'--jobs=4 ': " + JOBS),
    (["--jobs=0x10", "f"], "'--jobs=0x10': " + JOBS),
    (["--jobs=99999999999", "f"], "'--jobs=99999999999': " + JOBS),
    (["--jobs=257", "f"], "'--jobs=257': " + JOBS),
    (["--warn", "f"], "'--warn': only with --check"),
    (["--ignore_missing", "f"], "'--ignore_missing': only with --check"),
    (["--ignore-missing", "f"], "'--ignore-missing': only with --check"),
    (["--check", "--warning", "sums"], "'--warning': unknown option"),
    (["--check", "--ignore_missingx", "sums"],
     "'--ignore_missingx': unknown option"),
    (["--check", "--ignore", "sums"], "'--ignore': unknown option"),
    (["--check", "--stdin"], "'--stdin': not with --check"),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_usage_errors(zyvrel, tmp_path, args, line):
    (tmp_path / "f").write_bytes(b"f")
    run = zyvrel.run(*args, cwd=tmp_path)
    assert (run.rc, run.out, run.err) == (255, b"", usage_error(line))


@pytest.mark.parametrize("args", [["--check", "--warn"], ["--check", "--ignore_missing"],
                                  ["--check", "--ignore-missing"], ["--jobs=4", "--check"],
                                  ["--check"]])
def test_the_check_takes_its_words_and_its_sums_from_standard_input(zyvrel, tmp_path, args):
    (tmp_path / "f").write_bytes(b"f")
    sums = run_tool(["sha256sum", "f"], cwd=tmp_path).out
    proc = subprocess.run([zyvrel.path, *args], input=sums, cwd=tmp_path, capture_output=True,
                          timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"f: OK\n", b"")
