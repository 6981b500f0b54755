# Input other than names on the command line, and lines for scripts: --stdin (standard input
# hashed under the name "-", also in the check), --files_from (names taken literally from a
# list, one a line or NUL-separated with --null) and --zero (NUL-ended output lines), against
# the peers' own output; a list or data on a terminal is read to its end of file.
import hashlib
import os
import pty
import re
import subprocess
import threading

import pytest

from conftest import (ALGORITHMS, COREUTILS, ODD_NAMES, PEERS, RUN_TIMEOUT, make_tree,
                      run_tool, shown, usage_error)

TOTAL_RE = re.compile(rb"\nTotal: (\d+)files, [0-9.]+MiB, [0-9.]+sec, [0-9.]+MiB/s\n$")


def run_in(zyvrel, *args, data=b"", stdin=None, cwd=None):
    """The binary with `data` (or the open file `stdin`) on standard input."""
    argv = [zyvrel.path] + [os.fsencode(a) for a in args]
    env = dict(os.environ)
    env.pop("ZYVREL_IO", None)
    proc = subprocess.run(argv, input=None if stdin else data, stdin=stdin, cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    return proc


def peer_hex(option, data):
    proc = subprocess.run(ALGORITHMS[option][1] + ["-"], input=data, stdout=subprocess.PIPE,
                          timeout=RUN_TIMEOUT, check=True)
    return proc.stdout.split(b" ", 1)[0]


def without_total(out):
    return TOTAL_RE.sub(b"\n", out)


# ---------------------------------------------------------------------------------------------
# --stdin

DATA = {
    "empty": b"",
    "short": b"abc\n",
    "pipe_buffer_plus_one": bytes(range(256)) * 256 + b"x",
    "megabytes": os.urandom(3 * 1024 * 1024 + 17),
}


@pytest.mark.parametrize("data", list(DATA))
@pytest.mark.parametrize("option", list(ALGORITHMS))
def test_stdin_from_a_pipe_is_the_peers_digest(zyvrel, option, data):
    proc = run_in(zyvrel, option, "--stdin", data=DATA[data])
    label = ALGORITHMS[option][0].encode()
    assert proc.returncode == 0 and proc.stderr == b""
    assert without_total(proc.stdout) == b"  %s <%s>: -\n\n" % (label, peer_hex(option, DATA[data]))
    assert TOTAL_RE.search(proc.stdout).group(1) == b"1"


@pytest.mark.parametrize("option", COREUTILS)
@pytest.mark.parametrize("fmt, tag", [("gnu", []), ("bsd", ["--tag"])])
def test_stdin_lines_are_the_peers_lines(zyvrel, tmp_path, option, fmt, tag):
    # A regular file redirected to standard input, as `sha256sum - < file` reads it.
    src = tmp_path / "data"
    src.write_bytes(DATA["megabytes"])
    with open(src, "rb") as f:
        proc = run_in(zyvrel, option, f"--format={fmt}", "--stdin", stdin=f)
    with open(src, "rb") as f:
        want = subprocess.run(PEERS[option][0] + tag + ["-"], stdin=f, stdout=subprocess.PIPE,
                              timeout=RUN_TIMEOUT, check=True).stdout
    assert proc.returncode == 0 and proc.stderr == b""
    assert proc.stdout == want


@pytest.mark.parametrize("jobs", ["--jobs=1", "--jobs=4"])
def test_stdin_comes_first_and_counts_in_the_total(zyvrel, tmp_path, jobs):
    make_tree(tmp_path / "d", [b"a", b"b"])
    proc = run_in(zyvrel, "--md5", jobs, "--stdin", "d", data=b"hello", cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout
    plain = zyvrel.run("--md5", jobs, "d", cwd=tmp_path)
    head = b"  md5 <%s>: -\n" % peer_hex("--md5", b"hello")
    assert without_total(proc.stdout) == head + without_total(plain.out)
    assert TOTAL_RE.search(proc.stdout).group(1) == b"3"


# ---------------------------------------------------------------------------------------------
# "-" and the streams named on the command line, read as the peers read them


@pytest.mark.parametrize("option", list(ALGORITHMS))
@pytest.mark.parametrize("data", ["empty", "pipe_buffer_plus_one"])
def test_a_dash_reads_standard_input_as_the_peers_do(zyvrel, option, data):
    proc = run_in(zyvrel, option, "--format=gnu", "-", data=DATA[data])
    # xxhsum names standard input "stdin" in its lines; coreutils and this program name it "-".
    want = peer_hex(option, DATA[data]) + b"  -\n"
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, b"", want)
    if option in COREUTILS:
        assert want == subprocess.run(PEERS[option][0] + ["-"], input=DATA[data],
                                      stdout=subprocess.PIPE, timeout=RUN_TIMEOUT).stdout


@pytest.mark.parametrize("jobs", ["--jobs=1", "--jobs=4"])
def test_a_dash_is_read_at_its_place_and_counts_in_the_total(zyvrel, tmp_path, jobs):
    make_tree(tmp_path / "d", [b"a", b"b"])
    (tmp_path / "e").write_bytes(b"e")
    proc = run_in(zyvrel, "--md5", "--format=gnu", jobs, "d", "-", "e", data=b"hello",
                  cwd=tmp_path)
    listing = zyvrel.run("--md5", "--format=gnu", jobs, "d", cwd=tmp_path).out
    want = listing + subprocess.run(["md5sum", "-", "e"], input=b"hello", cwd=tmp_path,
                                    stdout=subprocess.PIPE, timeout=RUN_TIMEOUT).stdout
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, b"", want)
    own = run_in(zyvrel, "--md5", jobs, "d", "-", "e", data=b"hello", cwd=tmp_path)
    assert b"  md5 <%s>: -\n" % peer_hex("--md5", b"hello") in own.stdout
    assert TOTAL_RE.search(own.stdout).group(1) == b"4"


def test_dot_slash_dash_is_a_file_named_dash(zyvrel, tmp_path):
    (tmp_path / "-").write_bytes(b"not standard input")
    proc = run_in(zyvrel, "--sha256", "--format=gnu", "./-", data=b"stdin", cwd=tmp_path)
    want = run_tool(["sha256sum", "./-"], cwd=tmp_path)
    assert (proc.returncode, proc.stderr, proc.stdout) == (0, b"", want.out)


@pytest.mark.parametrize("option", list(PEERS))
def test_process_substitution_is_read_and_named_as_the_peers_name_it(zyvrel, option):
    # bash hands the program /dev/fd/N, a pipe; the peers read it and print that name.
    script = 'printf "%s" "$2" | "$1" "${@:3}" <(cat)'
    args = ["bash", "-c", script, "bash"]
    ours = subprocess.run(args + [zyvrel.path, "x" * 70000, option, "--format=gnu"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    peer = subprocess.run(args + [PEERS[option][0][0], "x" * 70000] + PEERS[option][0][1:],
                          stdout=subprocess.PIPE, timeout=RUN_TIMEOUT, check=True)
    assert re.fullmatch(rb"[0-9a-f]+  /dev/fd/\d+\n", peer.stdout), peer.stdout
    assert (ours.returncode, ours.stderr, ours.stdout) == (0, b"", peer.stdout)


def test_a_fifo_named_as_typed_is_read_but_one_met_in_a_walk_is_not(zyvrel, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "f").write_bytes(b"f")
    os.mkfifo(d / "fifo")
    writer = threading.Thread(target=lambda: (d / "fifo").write_bytes(b"through the fifo"))
    writer.start()
    proc = zyvrel.run("--sha256", "--format=gnu", "d/fifo", cwd=tmp_path)
    writer.join(timeout=RUN_TIMEOUT)
    want = hashlib.sha256(b"through the fifo").hexdigest().encode() + b"  d/fifo\n"
    assert (proc.rc, proc.err, proc.out) == (0, b"", want)
    # In a folder's listing the FIFO is refused on its own line, never waited for.
    walked = zyvrel.run("--sha256", "--format=gnu", "--non_stop", "d", cwd=tmp_path)
    assert walked.rc == 1 and b"d/fifo: not a regular file" in walked.err
    assert walked.out == hashlib.sha256(b"f").hexdigest().encode() + b"  d/f\n"


def test_a_character_device_is_read_as_a_stream(zyvrel):
    proc = zyvrel.run("--md5", "--format=gnu", "/dev/null")
    assert (proc.rc, proc.err, proc.out) == (0, b"", run_tool(
        ["md5sum", "/dev/null"]).out)


def run_on_terminal(zyvrel, *args, typed, cwd=None):
    """(exit code, stdout, stderr) of a run whose standard input is a terminal on which `typed`
    is typed."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([zyvrel.path, *args], stdin=slave, cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        slave = None
        os.write(master, typed)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    return proc.returncode, out, err


def test_stdin_from_a_terminal_is_read_to_its_end_of_file(zyvrel):
    # Two lines, then the end-of-file key at the start of a line.
    rc, out, err = run_on_terminal(zyvrel, "--sha1", "--format=gnu", "--stdin",
                                   typed=b"one\ntwo\n\x04")
    assert rc == 0 and err == b""
    assert out == peer_hex("--sha1", b"one\ntwo\n") + b"  -\n"


def test_check_reads_standard_input_for_a_dash_line(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"file")
    sums = tmp_path / "SUMS"
    sums.write_bytes(peer_hex("--sha256", b"data") + b"  -\n" + peer_hex("--sha256", b"file")
                     + b"  f\n")
    good = run_in(zyvrel, "--check", "SUMS", data=b"data", cwd=tmp_path)
    assert (good.returncode, good.stdout, good.stderr) == (0, b"-: OK\nf: OK\n", b"")
    bad = run_in(zyvrel, "--check", "SUMS", data=b"other", cwd=tmp_path)
    assert bad.returncode == 1 and bad.stdout == b"-: FAILED\nf: OK\n"
    # The program's own line for standard input is checked against it too.
    own = run_in(zyvrel, "--xxh", "--stdin", data=b"data").stdout
    (tmp_path / "OWN").write_bytes(own)
    again = run_in(zyvrel, "--check", "OWN", data=b"data", cwd=tmp_path)
    assert (again.returncode, again.stdout) == (0, b"-: OK\n")


def test_check_with_sums_on_standard_input_refuses_a_dash_line(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"file")
    sums = peer_hex("--md5", b"") + b"  -\n" + peer_hex("--md5", b"file") + b"  f\n"
    proc = run_in(zyvrel, "--check", "-", data=sums, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stdout == b"-: FAILED open or read\nf: OK\n"
    assert b"zyvrel: -: standard input holds the sums" in proc.stderr
    assert b"1 listed file could not be read" in proc.stderr


def test_a_second_dash_line_does_not_read_standard_input_again(zyvrel, tmp_path):
    line = peer_hex("--sha1", b"x") + b"  -\n"
    (tmp_path / "SUMS").write_bytes(line + line)
    proc = run_in(zyvrel, "--check", "SUMS", data=b"x", cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout == b"-: OK\n-: FAILED open or read\n"
    assert b"-: standard input has been read already" in proc.stderr


# ---------------------------------------------------------------------------------------------
# --files_from

LIST_NAMES = [b"sp ace", b" lead and trail ", b"star*", b"q?", b"back\\slash", b"ta\tb",
              b"non\xffutf", b"$'dollar", b"-dash"]


def odd_tree(root, extra=()):
    """Files under root named LIST_NAMES (and extra), with decoys that a wildcard would match."""
    os.makedirs(root)
    for name in LIST_NAMES + list(extra) + [b"starX", b"qZ"]:
        with open(os.path.join(os.fsencode(root), name), "wb") as f:
            f.write(name * 5)


@pytest.mark.parametrize("sep, extra", [(b"\n", []), (b"\0", [b"new\nline", b"cr\r"])])
def test_list_names_are_literal_and_give_the_peers_lines(zyvrel, tmp_path, sep, extra):
    odd_tree(tmp_path / "d", extra)
    names = [b"d/" + n for n in LIST_NAMES + extra]
    (tmp_path / "list").write_bytes(sep.join(names) + sep)
    null = ["--null"] if sep == b"\0" else []
    proc = zyvrel.run("--sha256", "--format=gnu", "--files_from=list", *null, cwd=tmp_path)
    want = run_tool(["sha256sum", "--"] + names, cwd=tmp_path)
    assert proc.rc == 0 and proc.err == b""
    # In the list's order, no decoy: "star*" and "q?" are names, never patterns.
    assert proc.out == want.out


def test_list_gives_the_same_listing_as_the_command_line(zyvrel, tmp_path):
    rel = make_tree(tmp_path / "d", [b"a", b"sp ace", b"new\nline"])
    names = [b"d/a", b"d/sp ace", b"d", b"d/new\nline"]
    (tmp_path / "list").write_bytes(b"\0".join(names))
    for jobs in ("--jobs=1", "--jobs=3"):
        listed = zyvrel.run("--recur", jobs, "--null", "--files_from=list", cwd=tmp_path)
        typed = zyvrel.run("--recur", jobs, "--", *names, cwd=tmp_path)
        assert listed.rc == typed.rc == 0
        assert without_total(listed.out) == without_total(typed.out)
        assert shown(b"new\nline") in listed.out and len(rel) == 4


def test_names_on_the_command_line_come_before_the_list(zyvrel, tmp_path):
    make_tree(tmp_path / "d", [b"a", b"b"])
    (tmp_path / "list").write_bytes(b"d/b\r\n")  # a CR LF line end names "d/b"
    proc = zyvrel.run("--md5", "--format=gnu", "--files_from=list", "d/a", cwd=tmp_path)
    assert proc.rc == 0, proc.err
    assert [line.split(b"  ")[1] for line in proc.lines()] == [b"d/a", b"d/b"]


@pytest.mark.parametrize("stop, want_rc, want_names", [
    ([], 1, [b"d/a"]),
    (["--non_stop"], 1, [b"d/a", b"d/b"]),
])
def test_a_name_that_names_nothing_is_a_failing_argument(zyvrel, tmp_path, stop, want_rc,
                                                         want_names):
    make_tree(tmp_path / "d", [b"a", b"b"])
    # "d/*" exists as no name: it fails, and is never taken as a pattern.
    (tmp_path / "list").write_bytes(b"d/a\nd/*\nd/b\n")
    proc = zyvrel.run("--sha1", "--format=gnu", "--files_from=list", *stop, cwd=tmp_path)
    assert proc.rc == want_rc
    assert [line.split(b"  ")[1] for line in proc.lines()] == want_names
    assert b'/d/*" not found' in proc.err


def test_the_readme_pipeline_of_find(zyvrel, tmp_path):
    odd_tree(tmp_path / "d", [b"new\nline"])
    shell = f"find . -type f -print0 | '{zyvrel.path}' --files_from=- --null --format=gnu --md5"
    proc = subprocess.run(["bash", "-c", shell], cwd=tmp_path, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert proc.returncode == 0 and proc.stderr == b""
    peer = subprocess.run(["bash", "-c", "find . -type f -print0 | xargs -0 md5sum --"],
                          cwd=tmp_path, stdout=subprocess.PIPE, timeout=RUN_TIMEOUT)
    assert proc.stdout == peer.stdout and proc.stdout.count(b"  ./d/") == len(LIST_NAMES) + 3


@pytest.mark.parametrize("lst, message", [
    (None, b'Can\'t open the list "missing" (2)\n'),
    (b"a\0b\n", b'"list" line 1: holds a NUL (--null reads NUL-separated names)\n'),
    (b"x" * 200000 + b"\n", b'"list" name 1: longer than any path\n'),
    ("folder", b'Can\'t open the list "list" (21)\n'),
], ids=["missing", "nul_in_a_line", "overlong_name", "folder"])
def test_a_list_that_cannot_be_read_is_one_failing_line(zyvrel, tmp_path, lst, message):
    if lst == "folder":
        (tmp_path / "list").mkdir()
    elif lst is not None:
        (tmp_path / "list").write_bytes(lst)
    proc = zyvrel.run("--files_from=" + ("missing" if lst is None else "list"), cwd=tmp_path)
    assert proc.rc == 1 and proc.err == b""
    assert without_total(proc.out) == message + b"\n"


def test_a_list_from_a_terminal_is_read_to_its_end_of_file(zyvrel, tmp_path):
    (tmp_path / "a").write_bytes(b"aaa")
    got = run_on_terminal(zyvrel, "--md5", "--format=gnu", "--files_from=-", typed=b"a\n\x04",
                          cwd=tmp_path)
    assert got == (0, peer_hex("--md5", b"aaa") + b"  a\n", b"")


# ---------------------------------------------------------------------------------------------
# --zero


@pytest.mark.parametrize("tag", [[], ["--tag"]])
def test_zero_lines_are_sha256sum_z_lines(zyvrel, tmp_path, tag):
    rel = make_tree(tmp_path / "data", ODD_NAMES)
    fmt = "--format=bsd" if tag else "--format=gnu"
    proc = zyvrel.run("--sha256", fmt, "--zero", "--recur", "data", cwd=tmp_path)
    assert proc.rc == 0 and proc.err == b""
    want = run_tool(["sha256sum", "-z"] + tag + ["--"] + [b"data/" + r for r in rel],
                    cwd=tmp_path)
    assert sorted(proc.out.split(b"\0")) == sorted(want.out.split(b"\0"))
    # The program's own check reads the NUL-ended lines back, raw names and all.
    (tmp_path / "SUMS").write_bytes(proc.out)
    check = zyvrel.run("--check", "--zero", "SUMS", cwd=tmp_path)
    assert check.rc == 0 and check.err == b""
    # NUL-ended verdicts, every name as it is.
    assert check.out.endswith(b"\0")
    assert sorted(check.out.split(b"\0")[:-1]) == sorted(b"data/" + r + b": OK" for r in rel)


def test_zero_ends_every_line_of_the_default_form_with_nul(zyvrel, tmp_path):
    make_tree(tmp_path / "data", ODD_NAMES)
    plain = zyvrel.run("--md5", "--recur", "data", cwd=tmp_path)
    out_file = tmp_path / "out"
    with open(out_file, "wb") as f:  # a regular file: no CR LF either
        zero = zyvrel.run("--md5", "--zero", "--recur", "data", cwd=tmp_path, stdout=f)
    assert zero.rc == plain.rc == 0
    got = out_file.read_bytes()
    assert b"\n" not in got and b"\r" not in got
    assert without_total(got.replace(b"\0", b"\n")) == without_total(plain.out)


# ---------------------------------------------------------------------------------------------
# The grammar


ONCE = "standard input is read only once: name it once"


@pytest.mark.parametrize("args, line", [
    (["--stdin", "--files_from=-"],
     "'--stdin': standard input is the list of names (--files_from=-)"),
    (["--null", "f"], "'--null': only with --files_from="),
    (["--files_from="], "'--files_from=': a file name is needed ('-': standard input)"),
    (["--check", "--stdin", "SUMS"], "'--stdin': not with --check"),
    (["--check", "--files_from=list"], "'--files_from=list': not with --check"),
    # Standard input is read once.
    (["-", "-"], "'-': " + ONCE),
    (["--stdin", "-"], "'-': " + ONCE),
    (["--files_from=-", "f", "-"], "'-': " + ONCE),
], ids=lambda a: " ".join(a) if isinstance(a, list) else "")
def test_conflicting_input_options_are_usage_errors(zyvrel, args, line):
    proc = zyvrel.run(*args)
    assert (proc.rc, proc.out, proc.err) == (255, b"", usage_error(line))
