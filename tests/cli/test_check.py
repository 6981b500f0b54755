# The check mode, --check SUMS...: sums files written by the peers, by this program in each of its
# forms, and damaged ones, with coreutils' own check as the judge of every line, count and exit
# code; then exit codes and write errors of every mode, and the grammar of the new words.
import os
import signal
import subprocess

import pytest

from conftest import (COREUTILS, ODD_NAMES, PEERS, UNESCAPED_NAMES, USAGE, VERSION_LINE,
                      as_from_peer, make_tree, run_tool, shown, usage_error,
                      without_other_algorithms_note)

MD5_NOTE = b"zyvrel: %s: 32-digit digests taken as MD5 (--xxh3 for XXH3-128)\n"
XXH3_NOTE = b"zyvrel: %s: 32-digit digests taken as XXH3-128 (--md5 for MD5)\n"


def ok_lines(names):
    """The verdicts of this program's own lines: names quoted as its results quote them."""
    return b"".join(shown(n) + b": OK\n" for n in names)


def coreutils_name(name):
    """A name as coreutils' checkers print it: as it is, unless it holds a line feed."""
    if b"\n" not in name:
        return name
    return b"\\" + name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n")


def gnu_ok_lines(names):
    """The verdicts of GNU and BSD lines, named as coreutils names them."""
    return b"".join(coreutils_name(n) + b": OK\n" for n in names)


def write_sums(path, data):
    path.write_bytes(data)
    return path


# ---------------------------------------------------------------------------------------------
# Round trips


@pytest.mark.parametrize("tag", [False, True], ids=["plain", "tag"])
@pytest.mark.parametrize("option", list(PEERS))
def test_the_peers_sums_files_check_ok(zyvrel, tmp_path, option, tag):
    names = ODD_NAMES if option in COREUTILS else UNESCAPED_NAMES
    listed = [os.path.join(b"data", r) for r in make_tree(tmp_path / "data", names)]
    peer = run_tool(PEERS[option][0] + (["--tag"] if tag else []) + ["--"] + listed,
                    cwd=tmp_path)
    assert peer.rc == 0
    sums = write_sums(tmp_path / "sums", peer.out)
    # Plain 32-digit lines are MD5 unless told; XXH3-128's plain lines need --xxh3.
    given = ["--xxh3"] if option == "--xxh3" and not tag else []
    run = zyvrel.run("--check", *given, "sums", cwd=tmp_path)
    assert (run.rc, run.out) == (0, gnu_ok_lines(listed))
    if option in COREUTILS:  # the verdicts are the peer's own, to the byte
        assert run.out == run_tool(PEERS[option][0] + ["-c", "sums"], cwd=tmp_path).out
    assert run.err == (MD5_NOTE % b"sums" if option == "--md5" and not tag else b"")


@pytest.mark.parametrize("form", [[], ["--format=gnu"], ["--format=bsd"]],
                         ids=["default", "gnu", "bsd"])
def test_own_sums_files_check_ok_with_every_algorithm_in_one_file(zyvrel, tmp_path, form):
    # A subfolder whose header is quoted, and the default form written to a file (CR LF).
    rel = make_tree(tmp_path / "data", ODD_NAMES, sub=b"sub\tdir")
    sums = tmp_path / "sums"
    with open(sums, "wb") as f:
        # Plain 32-digit lines are MD5's: XXH3-128 has its own GNU sums file (in test_formats).
        for option in [o for o in PEERS if not (o == "--xxh3" and form == ["--format=gnu"])]:
            run = zyvrel.run(option, *form, "--recur", "data", cwd=tmp_path, stdout=f)
            assert (run.rc, run.err) == (0, b"")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    if form:  # names as typed, relative to the working folder
        cwd, listed = tmp_path, [os.path.join(b"data", r) for r in rel]
    else:  # names below full-path headers: checkable from anywhere
        cwd, listed = elsewhere, [os.path.join(os.fsencode(tmp_path / "data"), r) for r in rel]
    run = zyvrel.run("--check", "--strict", sums, cwd=cwd)
    note = MD5_NOTE % os.fsencode(sums) if form == ["--format=gnu"] else b""
    assert (run.rc, run.err) == (0, note)
    expected = gnu_ok_lines(listed) if form else ok_lines(listed)
    assert sorted(run.out.splitlines()) == sorted(expected.splitlines() * (
        len(PEERS) - (form == ["--format=gnu"])))


def test_a_sums_file_from_standard_input(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    sums = run_tool(["sha512sum", "f"], cwd=tmp_path).out
    proc = subprocess.run([zyvrel.path, "--check", "-"], input=sums, cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"f: OK\n", b"")


# ---------------------------------------------------------------------------------------------
# Damage, judged by coreutils


def damage(folder, what):
    """Changes the files (and the sums file) after sha256sum listed them."""
    if what in ("flipped", "all"):
        data = bytearray((folder / "f2").read_bytes())
        data[1000] ^= 1
        (folder / "f2").write_bytes(bytes(data))
    if what in ("missing", "all"):
        (folder / "f3").unlink()
    if what in ("truncated", "all"):
        with open(folder / "f4", "r+b") as f:
            f.truncate(100)
    if what in ("malformed", "all"):
        with open(folder / "sums", "ab") as f:
            f.write(b"not a line\n" + b"0" * 63 + b"  f1\n" + b"1" * 64 + b"\n")


@pytest.mark.parametrize("flags", [[], ["--quiet"], ["--status"], ["--strict"]],
                         ids=["plain", "quiet", "status", "strict"])
@pytest.mark.parametrize("what", ["none", "flipped", "missing", "truncated", "malformed", "all"])
def test_damage_gives_the_lines_counts_and_exit_code_of_coreutils(zyvrel, tmp_path, what, flags):
    for i in range(1, 6):
        (tmp_path / f"f{i}").write_bytes(bytes([i]) * (5000 + i))
    (tmp_path / "sums").write_bytes(run_tool(["sha256sum", "f1", "f2", "f3", "f4", "f5"],
                                             cwd=tmp_path).out)
    damage(tmp_path, what)
    peer = run_tool(["sha256sum", "-c", *flags, "sums"], cwd=tmp_path)
    run = zyvrel.run("--check", *flags, "sums", cwd=tmp_path)
    # Besides coreutils' lines, a note on the other 64-digit algorithms when a line failed.
    err = without_other_algorithms_note(run.err)
    assert (run.rc, run.out, err) == (peer.rc, peer.out, as_from_peer(peer.err, "sha256sum"))
    mismatched = what in ("flipped", "truncated", "all")
    assert (err != run.err) == (mismatched and flags != ["--status"])
    assert run.rc == (0 if what == "none" or (what == "malformed" and flags != ["--strict"])
                      else 1)


def test_damage_in_own_form_names_each_file_by_its_full_path(zyvrel, tmp_path):
    d = tmp_path / "d\nx"
    d.mkdir()
    for i in range(1, 6):
        (d / f"f{i}").write_bytes(bytes([i]) * 5000)
    sums = tmp_path / "sums"
    with open(sums, "wb") as f:
        zyvrel.run("--sha1", "--verbose", d, stdout=f)
    damage(d, "all")
    run = zyvrel.run("--check", sums)
    full = os.fsencode(d)
    verdict = {b"f1": b"OK", b"f2": b"FAILED", b"f3": b"FAILED open or read",
               b"f4": b"FAILED", b"f5": b"OK"}
    assert sorted(run.out.splitlines()) == sorted(shown(full + b"/" + n) + b": " + v
                                                  for n, v in verdict.items())
    assert run.err == (b"zyvrel: " + shown(full + b"/f3") + b": No such file or directory\n"
                       b"zyvrel: WARNING: 1 listed file could not be read\n"
                       b"zyvrel: WARNING: 2 computed checksums did NOT match\n")
    assert run.rc == 1


@pytest.mark.parametrize("kind", ["folder", "fifo"])
def test_a_listed_name_that_is_no_regular_file_fails_without_waiting(zyvrel, tmp_path, kind):
    (tmp_path / "ok").write_bytes(b"ok")
    (tmp_path / "x").mkdir() if kind == "folder" else os.mkfifo(tmp_path / "x")
    digest = run_tool(["md5sum", "ok"], cwd=tmp_path).out.split()[0]
    write_sums(tmp_path / "sums", digest + b"  x\n" + digest + b"  ok\n")
    run = zyvrel.run("--check", "--md5", "sums", cwd=tmp_path)
    assert (run.rc, run.out) == (1, b"x: FAILED open or read\nok: OK\n")
    assert run.err == (b"zyvrel: x: not a regular file\n"
                       b"zyvrel: WARNING: 1 listed file could not be read\n")


@pytest.mark.parametrize("content, message", [
    (None, b"zyvrel: %s: No such file or directory\n"),
    (b"", b"zyvrel: %s: no properly formatted checksum lines found\n"),
    (b"junk\n  sha256 <00>: f\n# a comment\n", b"zyvrel: %s: no properly formatted checksum "
     b"lines found\n"),
    ("dir", b"zyvrel: %s: Is a directory\n"),
], ids=["missing", "empty", "junk", "folder"])
def test_a_sums_file_that_gives_nothing_is_an_error_and_the_next_one_is_read(
        zyvrel, tmp_path, content, message):
    (tmp_path / "f").write_bytes(b"f")
    write_sums(tmp_path / "good", run_tool(["sha1sum", "f"], cwd=tmp_path).out)
    if content == "dir":
        (tmp_path / "bad").mkdir()
    elif content is not None:
        write_sums(tmp_path / "bad", content)
    run = zyvrel.run("--check", "bad", "good", cwd=tmp_path)
    assert (run.rc, run.out, run.err) == (1, b"f: OK\n", message % b"bad")
    if content not in ("dir",):  # where coreutils says the same
        peer = run_tool(["sha256sum", "-c", "bad"], cwd=tmp_path)
        assert (peer.rc, as_from_peer(peer.err, "sha256sum")) == (1, message % b"bad")


@pytest.mark.parametrize("peer, given, out, err", [
    (["md5sum"], [], b"f: OK\n", MD5_NOTE % b"sums"),
    (["md5sum"], ["--md5"], b"f: OK\n", b""),
    (["xxhsum", "-H2"], ["--xxh3"], b"f: OK\n", b""),
    # The first file that matches tells which of the two wrote a sums file its name does not.
    (["xxhsum", "-H2"], [], b"f: OK\n", XXH3_NOTE % b"sums"),
    (["xxhsum", "-H2"], ["--sha1"], b"",
     b"zyvrel: sums: no properly formatted checksum lines found\n"),
])
def test_32_digit_lines_are_md5_or_xxh3_unless_told(zyvrel, tmp_path, peer, given, out, err):
    (tmp_path / "f").write_bytes(b"thirty-two")
    write_sums(tmp_path / "sums", run_tool(peer + ["f"], cwd=tmp_path).out)
    run = zyvrel.run("--check", *given, "sums", cwd=tmp_path)
    assert (run.out, run.err, run.rc) == (out, err, 0 if out == b"f: OK\n" else 1)


@pytest.mark.parametrize("reader", [{}, {"ZYVREL_IO": "sync"}], ids=["uring", "sync"])
@pytest.mark.parametrize("flags", [[], ["--use_cache"], ["--ovl=3", "--io_unit=64"]])
def test_check_reads_through_the_same_pipeline(zyvrel, tmp_path, reader, flags):
    data = os.urandom(3 * (1 << 20) + 4097)
    (tmp_path / "big").write_bytes(data)
    write_sums(tmp_path / "sums", run_tool(["sha256sum", "big"], cwd=tmp_path).out)
    run = zyvrel.run("--check", *flags, "sums", cwd=tmp_path, env=reader)
    assert (run.rc, run.out, run.err) == (0, b"big: OK\n", b"")


# ---------------------------------------------------------------------------------------------
# The check on the run's workers: verdicts in the order the lines stand, whatever finishes first


@pytest.fixture(scope="module")
def damaged_tree(tmp_path_factory):
    """300 files from empty to 3 MiB in four folders, listed by sha256sum, then some changed,
    some removed, some cut short, and a few lines spoilt: a file's result may come from any
    worker at any time."""
    root = tmp_path_factory.mktemp("damaged")
    names = []
    for i in range(300):
        folder = root / f"d{i % 4}"
        folder.mkdir(exist_ok=True)
        size = (3 << 20) + i if i % 50 == 7 else (i * 7919) % 200000
        (folder / f"f{i:03d}").write_bytes(os.urandom(size))
        names.append(f"d{i % 4}/f{i:03d}")
    write_sums(root / "sums", run_tool(["sha256sum"] + names, cwd=root).out)
    for i in range(0, 300, 17):
        (root / names[i]).unlink()
    for i in (i for i in range(5, 300, 23) if i % 17):
        data = bytearray((root / names[i]).read_bytes() or b"\0")
        data[len(data) // 2] ^= 1
        (root / names[i]).write_bytes(bytes(data))
    with open(root / names[12], "r+b") as f:
        f.truncate(10)
    with open(root / "sums", "ab") as f:
        f.write(b"not a line\n" + b"0" * 63 + b"  f1\n")
    return root


@pytest.mark.parametrize("jobs", ["--jobs=1", "--jobs=2", "--jobs=16", None])
@pytest.mark.parametrize("flags", [[], ["--quiet", "--warn"], ["--ignore-missing"],
                                   ["--status"]], ids=["plain", "quiet-warn", "ignore", "status"])
def test_a_damaged_tree_checks_as_coreutils_checks_it_at_every_jobs(zyvrel, damaged_tree, jobs,
                                                                    flags):
    peer = run_tool(["sha256sum", "-c", *flags, "sums"], cwd=damaged_tree)
    run = zyvrel.run("--check", "--sha256", *([jobs] if jobs else []), *flags, "sums",
                     cwd=damaged_tree)
    assert (run.rc, run.out, run.err) == (peer.rc, peer.out, as_from_peer(peer.err, "sha256sum"))


@pytest.mark.parametrize("form", [[], ["--format=gnu"]], ids=["own", "gnu"])
def test_verdicts_written_into_a_file_end_with_lf(zyvrel, tmp_path, form):
    rel = make_tree(tmp_path / "data", [b"a", b"b"])
    with open(tmp_path / "sums", "wb") as f:
        zyvrel.run("--sha1", *form, "--recur", "data", cwd=tmp_path, stdout=f)
    with open(tmp_path / "log", "wb") as f:
        run = zyvrel.run("--check", "sums", cwd=tmp_path, stdout=f)
    assert run.rc == 0
    log = (tmp_path / "log").read_bytes()
    assert b"\r" not in log and log.count(b": OK\n") == len(rel)
    if form:  # the very bytes coreutils writes there
        with open(tmp_path / "peer", "wb") as f:
            run_tool(["sha1sum", "-c", "sums"], cwd=tmp_path, stdout=f)
        assert log == (tmp_path / "peer").read_bytes()


@pytest.mark.parametrize("missing, flipped, flags", [
    (["a", "b"], [], ["--ignore-missing"]),
    (["a"], [], ["--ignore_missing"]),
    (["a"], ["b"], ["--ignore-missing"]),
    (["a", "b"], [], ["--ignore-missing", "--status"]),
    ([], [], ["--ignore-missing", "--quiet"]),
    (["a"], [], ["--warn", "--strict"]),
], ids=["none-left", "one-left", "left-differs", "status", "all-there", "warn-strict"])
def test_missing_files_and_warnings_as_coreutils(zyvrel, tmp_path, missing, flipped, flags):
    for name in "abc":
        (tmp_path / name).write_bytes(name.encode() * 100)
    sums = run_tool(["sha256sum", "a", "b"], cwd=tmp_path).out
    write_sums(tmp_path / "sums", sums + b"bad line\n\n" + b"f" * 64 + b"\n")
    write_sums(tmp_path / "more", run_tool(["sha256sum", "c"], cwd=tmp_path).out)
    for name in missing:
        (tmp_path / name).unlink()
    for name in flipped:
        (tmp_path / name).write_bytes(b"changed")
    peer_flags = [f.replace("_", "-") for f in flags]
    peer = run_tool(["sha256sum", "-c", *peer_flags, "sums", "more"], cwd=tmp_path)
    # An algorithm option names the lines that --warn finds wanting, as sha256sum names them.
    run = zyvrel.run("--check", "--sha256", *flags, "sums", "more", cwd=tmp_path)
    assert (run.rc, run.out, run.err) == (peer.rc, peer.out, as_from_peer(peer.err, "sha256sum"))


def test_with_no_sums_file_the_sums_are_read_from_standard_input(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    (tmp_path / "g").write_bytes(b"y")
    sums = run_tool(["sha256sum", "f", "g"], cwd=tmp_path).out
    sums = sums.replace(b"  g", b"  gone")
    peer = subprocess.run(["sha256sum", "-c"], input=sums, cwd=tmp_path, capture_output=True,
                          timeout=60)
    proc = subprocess.run([zyvrel.path, "--check"], input=sums, cwd=tmp_path,
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout) == (peer.returncode, peer.stdout) == (
        1, b"f: OK\ngone: FAILED open or read\n")
    assert proc.stderr == as_from_peer(peer.stderr, "sha256sum")


# ---------------------------------------------------------------------------------------------
# Exit codes and write errors


@pytest.fixture
def one_file(tmp_path):
    (tmp_path / "f").write_bytes(b"f")
    write_sums(tmp_path / "sums", run_tool(["sha256sum", "f"], cwd=tmp_path).out)
    return tmp_path


RUNS = {"hash": ["f"], "gnu": ["--format=gnu", "f"], "bsd": ["--format=bsd", "f"],
        "check": ["--check", "sums"], "help": ["--help"]}


@pytest.mark.parametrize("sink", ["full", "closed"])
@pytest.mark.parametrize("mode", list(RUNS))
def test_results_that_cannot_be_written_end_with_one_message_and_exit_1(zyvrel, one_file, mode,
                                                                        sink):
    if sink == "full":
        with open("/dev/full", "wb") as full:
            run = zyvrel.run(*RUNS[mode], cwd=one_file, stdout=full)
        reason = b"No space left on device"
    else:
        run = zyvrel.run(*RUNS[mode], cwd=one_file, stdout=None,
                         preexec_fn=lambda: os.close(1))
        reason = b"Bad file descriptor"
    assert (run.rc, run.err) == (1, b"zyvrel: can't write the results: " + reason + b"\n")


@pytest.mark.parametrize("mode", ["hash", "gnu", "check"])
def test_a_closed_pipe_ends_the_run_at_once_as_it_ends_the_peers(zyvrel, one_file, mode):
    # Far more output than a pipe holds, so every run is still writing when the reader goes.
    if mode == "check":
        write_sums(one_file / "many", (one_file / "sums").read_bytes() * 20000)
        args, peer = ["--check", "many"], ["sha256sum", "-c", "many"]
    else:
        args, peer = RUNS[mode][:-1] + ["f"] * 20000, ["sha256sum"] + ["f"] * 20000
    for argv in ([zyvrel.path] + args, peer):
        proc = subprocess.Popen(argv, cwd=one_file, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        assert proc.stdout.read(1)
        proc.stdout.close()
        err = proc.stderr.read()
        assert (proc.wait(timeout=60), err) == (-signal.SIGPIPE, b""), argv[0]


def test_help_goes_to_stdout_and_exits_0(zyvrel, tmp_path):
    run = zyvrel.run("--help", cwd=tmp_path)
    assert (run.rc, run.err) == (0, b"")
    assert run.out.startswith(USAGE.splitlines(keepends=True)[0])
    for word in [b"--check", b"--quiet", b"--status", b"--strict", b"--format=gnu",
                 b"--format=bsd", b"--help", b"--recur", b"--use_cache", b"Exit codes"]:
        assert word in run.out


# ---------------------------------------------------------------------------------------------
# The grammar: the new words take nothing from the old ones


@pytest.mark.parametrize("args, outcome", [
    (["--verify", "f"], "version"),
    (["--versions", "--check", "sums"], "version"),
    (["--selfcheck", "f"], "self"),
    (["--recurse", "--format=gnu", "."], "recursive"),
    (["/-recursive", "/-format=gnu", "."], "recursive"),
    (["--verbose", "--check", "sums"], "checked"),
    (["/-check", "sums"], "checked"),
    (["--check", "--quiet", "--status", "--strict", "sums"], "silent"),
    (["--check"], "no sums"),  # read from standard input, which is empty here
    (["--quiet", "f"], ("usage", "'--quiet': only with --check")),
    (["--status", "f"], ("usage", "'--status': only with --check")),
    (["--strict", "f"], ("usage", "'--strict': only with --check")),
    (["--check", "--format=gnu", "sums"], ("usage", "'--format=gnu': not with --check")),
    (["--format=GNU", "f"], ("usage", "'--format=GNU': unknown option")),
    (["--format=", "f"], ("usage", "'--format=': unknown option")),
    (["--format", "f"], ("usage", "'--format': unknown option")),
    (["--checks", "sums"], ("usage", "'--checks': unknown option")),
    (["--helpful"], ("usage", "'--helpful': unknown option")),
    (["-check", "sums"], ("usage", "'-check': unknown option (options are written --word)")),
    (["f", "--help"], "hashed"),
])
def test_new_words_in_the_grammar(zyvrel, one_file, args, outcome):
    (one_file / "sub").mkdir()
    (one_file / "sub" / "g").write_bytes(b"g")
    run = zyvrel.run(*args, cwd=one_file)
    if outcome == "version":
        assert (run.rc, run.out) == (0, b"") and run.err.startswith(VERSION_LINE)
    elif outcome == "self":
        assert run.rc == 0 and b": OK" not in run.out and run.out + run.err
    elif outcome == "recursive":
        assert run.rc == 0 and b"  ./sub/g\n" in run.out
    elif outcome == "checked":
        assert run.rc == 0 and run.out.endswith(b"f: OK\n")
    elif outcome == "no sums":
        assert (run.rc, run.out, run.err) == (
            1, b"", b"zyvrel: -: no properly formatted checksum lines found\n")
    elif outcome == "silent":
        assert (run.rc, run.out, run.err) == (0, b"", b"")
    elif outcome[0] == "usage":
        assert (run.rc, run.out, run.err) == (255, b"", usage_error(outcome[1]))
    else:  # an option after a name is a name
        assert run.rc == 1 and b'"%s/--help" not found' % os.fsencode(one_file) in run.out
