# The interchange forms, --format=gnu and --format=bsd: byte for byte the lines the peers print
# for the same files, read back by the peers' own check modes, names as typed, LF line ends,
# and messages on standard error.
import hashlib
import os

import pytest

from conftest import (COREUTILS, ODD_NAMES, PEERS, UNESCAPED_NAMES, make_tree, run_tool)


def peer_lines(option, tag, names, cwd):
    """The peer's own lines for these names, in GNU form or (tag) in BSD form, sorted."""
    cmd = PEERS[option][0] + (["--tag"] if tag else [])
    run = run_tool(cmd + ["--"] + names, cwd=cwd)
    assert run.rc == 0, run.err
    return sorted(run.out.splitlines(keepends=True))


def names_for(option):
    return ODD_NAMES if option in COREUTILS else UNESCAPED_NAMES


@pytest.mark.parametrize("fmt", ["gnu", "bsd"])
@pytest.mark.parametrize("option", list(PEERS))
def test_lines_are_the_peers_own_and_pass_their_check(zyvrel, tmp_path, option, fmt):
    rel = make_tree(tmp_path / "data", names_for(option))
    run = zyvrel.run(option, f"--format={fmt}", "--recur", "data", cwd=tmp_path)
    assert run.rc == 0 and run.err == b""
    # As `find data -type f | xargs sha256sum` (or its --tag) would print them.
    want = peer_lines(option, fmt == "bsd", [os.path.join(b"data", r) for r in rel], tmp_path)
    assert sorted(run.out.splitlines(keepends=True)) == want
    sums = tmp_path / "sums"
    sums.write_bytes(run.out)
    check = run_tool(PEERS[option][0] + ["-c", "--strict", sums], cwd=tmp_path)
    assert check.rc == 0, check.out + check.err
    assert check.out.count(b": OK\n") == len(rel) and b"FAILED" not in check.out


@pytest.mark.parametrize("args, names", [
    (["data"], [b"data/a", b"data/x.bin", b"data/sub/b.bin"]),
    (["data/"], [b"data/a", b"data/x.bin", b"data/sub/b.bin"]),
    (["./data//"], [b"./data//a", b"./data//x.bin", b"./data//sub/b.bin"]),
    (["data/sub/../sub"], [b"data/sub/../sub/b.bin"]),
    (["data/a", "data/sub/b.bin"], [b"data/a", b"data/sub/b.bin"]),
    (["data/*.bin"], [b"data/x.bin"]),
    (["{abs}/data/sub"], [b"{abs}/data/sub/b.bin"]),
])
def test_names_are_the_arguments_as_typed(zyvrel, tmp_path, args, names):
    for rel in ("data/a", "data/x.bin", "data/sub/b.bin"):
        os.makedirs(tmp_path / os.path.dirname(rel), exist_ok=True)
        (tmp_path / rel).write_bytes(rel.encode())
    base = os.fsencode(tmp_path)
    args = [a.replace("{abs}", str(tmp_path)) for a in args]
    run = zyvrel.run("--md5", "--format=gnu", "--recur", *args, cwd=tmp_path)
    assert run.rc == 0 and run.err == b""
    got = sorted(line.split(b"  ", 1)[1] for line in run.lines())
    assert got == sorted(n.replace(b"{abs}", base) for n in names)
    (tmp_path / "sums").write_bytes(run.out)
    check = run_tool(["md5sum", "-c", "--strict", "sums"], cwd=tmp_path)
    assert check.rc == 0, check.out + check.err


@pytest.mark.parametrize("fmt", ["gnu", "bsd"])
def test_formats_write_lf_to_a_file_and_messages_to_stderr(zyvrel, tmp_path, fmt):
    (tmp_path / "f").write_bytes(b"hello")
    out = tmp_path / "out"
    with open(out, "wb") as f:
        run = zyvrel.run("--sha1", f"--format={fmt}", "--non_stop", "f", "gone", "f",
                         cwd=tmp_path, stdout=f)
    digest = hashlib.sha1(b"hello").hexdigest().encode()
    line = digest + b"  f\n" if fmt == "gnu" else b"SHA1 (f) = " + digest + b"\n"
    assert out.read_bytes() == line + line  # no header, no total, no CR
    assert run.rc == 1
    assert run.err == b'"%s/gone" not found\n' % os.fsencode(tmp_path)


def test_default_form_still_writes_cr_lf_to_a_file(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"hello")
    out = tmp_path / "out"
    with open(out, "wb") as f:
        run = zyvrel.run("--md5", "f", cwd=tmp_path, stdout=f)
    assert run.rc == 0
    lines = out.read_bytes().split(b"\r\n")
    assert lines[:2] == [os.fsencode(tmp_path) + b"/ :",
                         b"  md5 <" + hashlib.md5(b"hello").hexdigest().encode() + b">: f"]
    assert b"\n" not in b"".join(lines)
