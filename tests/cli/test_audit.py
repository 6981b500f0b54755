# Audits (--audit=SUMS): a tree walked as a hash run walks it, compared with manifests that the
# peers (sha256sum, b3sum, md5sum, xxhsum) or this program wrote; each status, the pairing of
# moved files, odd names, the output options, the exit codes and the same output at any --jobs.
import base64
import hashlib
import json
import os
import resource
import shutil
import subprocess

import pytest

from conftest import SANITIZED, require_denied, run_tool

STATUSES = ["matched", "changed", "new", "missing", "moved", "failed"]


def summary(**counts):
    text = ", ".join(f"{counts.get(s, 0)} {s}" for s in STATUSES)
    return f"zyvrel: audit: {text}\n".encode()


def write(root, name, data):
    path = os.path.join(os.fsencode(root), name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def peer_manifest(tool, cwd, out_name=b"S"):
    """`find . -type f -print0 | xargs -0 tool > out_name`, the manifest outside the listing."""
    names = []
    for dirpath, _, files in os.walk(os.fsencode(cwd)):
        for f in files:
            names.append(b"./" + os.path.relpath(os.path.join(dirpath, f), os.fsencode(cwd)))
    run = run_tool([*tool, *sorted(names)], cwd=cwd)
    assert run.rc == 0, run.err
    path = os.path.join(os.fsencode(cwd), out_name)
    with open(path, "wb") as f:
        f.write(run.out)
    return out_name


def walk_names(zyvrel, cwd, *args):
    """The names of a hash run's walk in its order (its GNU lines, unescaped)."""
    run = zyvrel.run("--format=gnu", "--recur", *args, cwd=cwd)
    assert run.rc == 0, run.err
    names = []
    for line in run.lines():
        escaped = line.startswith(b"\\")
        name = line.split(b"  ", 1)[1]
        if escaped:
            name = name.replace(b"\\\\", b"\0").replace(b"\\n", b"\n").replace(b"\\r", b"\r")
            name = name.replace(b"\0", b"\\")
        names.append(name)
    return names


def shown(name):
    """A name as the audit's text lines write it: GNU-escaped, with a backslash before it."""
    if any(c in name for c in b"\\\n\r"):
        return b"\\" + name.replace(b"\\", b"\\\\").replace(b"\n", b"\\n").replace(b"\r", b"\\r")
    return name


def expected_text(walk, statuses, missing=(), verbose=False):
    """The text lines: the walk's names in its order with their statuses (moved: (status, old)),
    then the missing names."""
    out = b""
    for name in walk:
        status = statuses.get(name, "matched")
        if isinstance(status, tuple):
            out += b"moved: " + shown(status[1]) + b" -> " + shown(name) + b"\n"
        elif status != "matched" or verbose:
            out += status.encode() + b": " + shown(name) + b"\n"
    for name in missing:
        out += b"missing: " + shown(name) + b"\n"
    return out


@pytest.fixture
def tree(tmp_path):
    """A tree of a dozen files in tmp_path/t and its SHA-256 manifest tmp_path/S (by sha256sum)."""
    root = tmp_path / "t"
    for i in range(6):
        write(root, f"f{i}".encode(), f"file {i}\n".encode() * (i + 1))
    for i in range(4):
        write(root, f"sub/g{i}".encode(), f"sub file {i}\n".encode())
    write(root, b"sub/deep/h", b"deep\n")
    write(root, b"sp ace", b"with a blank\n")
    peer_manifest(["sha256sum"], root, out_name=b"../S")
    return root


def audit(zyvrel, root, *args, manifest="../S"):
    return zyvrel.run(f"--audit={manifest}", "--recur", *args, ".", cwd=root)


def test_an_untouched_tree_is_all_matched(zyvrel, tree):
    run = audit(zyvrel, tree)
    assert (run.rc, run.out, run.err) == (0, b"", summary(matched=12))
    run = audit(zyvrel, tree, "--verb")
    assert run.rc == 0
    assert run.out == expected_text(walk_names(zyvrel, tree, "."), {}, verbose=True)


def damage(root):
    """One file of each status but failed: changed, removed, renamed, added."""
    write(root, b"f1", b"changed\n")
    os.remove(os.path.join(root, "f2"))
    os.rename(os.path.join(root, "sub", "g1"), os.path.join(root, "g1 moved"))
    write(root, b"sub/added", b"a new file\n")
    return ({b"./f1": "changed", b"./sub/added": "new", b"./g1 moved": ("moved", b"./sub/g1")},
            [b"./f2"])


def test_each_status_in_text_and_json(zyvrel, tree):
    statuses, missing = damage(tree)
    fifo = os.path.join(tree, "fifo")
    os.mkfifo(fifo)
    # A FIFO is found and cannot be read as a file: failed, its reason on standard error.
    run = audit(zyvrel, tree, "--verb")
    assert run.rc == 1
    assert run.err.endswith(summary(matched=9, changed=1, new=1, missing=1, moved=1, failed=1))
    assert b"zyvrel: ./fifo: not a regular file\n" in run.err
    lines = run.lines()
    assert lines[-1] == b"missing: ./f2"
    assert b"failed: ./fifo" in lines
    os.remove(fifo)
    run = audit(zyvrel, tree, "--verb")
    assert (run.rc, run.err) == (1, summary(matched=9, changed=1, new=1, missing=1, moved=1))
    walk = walk_names(zyvrel, tree, ".")
    assert run.out == expected_text(walk, statuses, missing, verbose=True)

    run = audit(zyvrel, tree, "--verb", "--format=json")
    assert run.rc == 1
    objects = [json.loads(line) for line in run.lines()]
    assert [o["name"].encode() for o in objects] == walk + missing
    by_name = {o["name"].encode(): o for o in objects}
    assert by_name[b"./g1 moved"]["status"] == "moved"
    assert by_name[b"./g1 moved"]["from"] == "./sub/g1"
    assert by_name[b"./f1"]["status"] == "changed"
    assert by_name[b"./f2"]["status"] == "missing"
    assert by_name[b"./sub/added"]["status"] == "new"
    assert by_name[b"./f0"]["status"] == "matched"
    with open(os.path.join(tree, "f1"), "rb") as f:
        assert by_name[b"./f1"]["digest"] == hashlib.sha256(f.read()).hexdigest()
    assert by_name[b"./f1"]["algo"] == "sha256" and by_name[b"./f1"]["size"] == 8


def test_quiet_prints_the_differences_and_status_nothing(zyvrel, tree):
    statuses, missing = damage(tree)
    walk = walk_names(zyvrel, tree, ".")
    run = audit(zyvrel, tree, "--quiet")
    assert (run.rc, run.err) == (1, b"")
    assert run.out == expected_text(walk, statuses, missing)
    # --quiet wins over --verb: matched files are no difference.
    assert audit(zyvrel, tree, "--verb", "--quiet").out == run.out
    run = audit(zyvrel, tree, "--status")
    assert (run.rc, run.out, run.err) == (1, b"", b"")
    assert audit(zyvrel, tree).out == run.out + expected_text(walk, statuses, missing)


ODD = [b"a b", b"new\nline", b"bytes \xff\xfe", b"back\\slash", b"tab\there"]


@pytest.mark.parametrize("old, new", [(ODD[i], ODD[(i + 1) % len(ODD)]) for i in range(len(ODD))],
                         ids=["blank", "newline", "non_utf8", "backslash", "tab"])
def test_a_moved_file_with_an_odd_name(zyvrel, tmp_path, old, new):
    root = tmp_path / "t"
    write(root, b"keep", b"kept\n")
    write(root, old, b"moved content\n")
    peer_manifest(["sha256sum"], root, out_name=b"../S")
    os.rename(os.path.join(os.fsencode(root), old), os.path.join(os.fsencode(root), new))
    run = audit(zyvrel, root)
    assert (run.rc, run.err) == (1, summary(matched=1, moved=1))
    assert run.out == b"moved: " + shown(b"./" + old) + b" -> " + shown(b"./" + new) + b"\n"
    # In JSON the names are exact: UTF-8 text, and the bytes beside it where they are no UTF-8.
    run = audit(zyvrel, root, "--format=json")
    (obj,) = [json.loads(line) for line in run.lines()]
    for field, name in [("name", b"./" + new), ("from", b"./" + old)]:
        try:
            assert obj[field] == name.decode("utf-8")
            assert field + "_base64" not in obj
        except UnicodeDecodeError:
            assert base64.b64decode(obj[field + "_base64"]) == name
    assert obj["status"] == "moved"


def test_files_of_one_digest_pair_in_walk_and_manifest_order(zyvrel, tmp_path):
    root = tmp_path / "t"
    for name in [b"d1", b"d2", b"d3"]:
        write(root, name, b"same\n")
    write(root, b"other", b"other\n")
    peer_manifest(["sha256sum"], root, out_name=b"../S")
    # All three gone, two new names of the same content: the first two missing names in manifest
    # order are taken by the new names in the walk's order; the third stays missing.
    for name in ["d1", "d2", "d3"]:
        os.remove(os.path.join(root, name))
    write(root, b"n1", b"same\n")
    write(root, b"n2", b"same\n")
    walk = walk_names(zyvrel, root, ".")
    news = [n for n in walk if n in (b"./n1", b"./n2")]
    expected = {news[0]: ("moved", b"./d1"), news[1]: ("moved", b"./d2")}
    outs = set()
    for jobs in ["1", "2", "16"]:
        run = audit(zyvrel, root, f"--jobs={jobs}")
        assert (run.rc, run.err) == (1, summary(matched=1, missing=1, moved=2))
        assert run.out == expected_text(walk, expected, [b"./d3"])
        outs.add(run.out)
    assert len(outs) == 1
    # A copy next to its original is new: the original is there, so nothing moved.
    write(root, b"d1", b"same\n")
    write(root, b"d2", b"same\n")
    write(root, b"d3", b"same\n")
    write(root, b"copy", b"other\n")
    run = audit(zyvrel, root)
    assert (run.rc, run.err) == (1, summary(matched=4, new=3))
    assert sorted(run.lines()) == [b"new: ./copy", b"new: ./n1", b"new: ./n2"]


def test_a_file_replaced_by_a_folder(zyvrel, tree):
    os.remove(os.path.join(tree, "f3"))
    write(tree, b"f3/inside", b"file 3\n" * 4)  # the old file's content: a move into the folder
    write(tree, b"f3/other", b"other\n")
    walk = walk_names(zyvrel, tree, ".")
    run = audit(zyvrel, tree)
    assert (run.rc, run.err) == (1, summary(matched=11, new=1, moved=1))
    assert run.out == expected_text(
        walk, {b"./f3/inside": ("moved", b"./f3"), b"./f3/other": "new"})
    os.remove(os.path.join(tree, "f3", "inside"))
    run = audit(zyvrel, tree)
    assert (run.rc, run.err) == (1, summary(matched=11, new=1, missing=1))
    assert run.out == b"new: ./f3/other\nmissing: ./f3\n"


# Manifests as the peers and this program write them, each audited against the untouched tree.
PEER_FORMS = {
    "sha256sum": (["sha256sum"], b"S"),
    "b3sum": (["b3sum"], b"B3SUMS"),
    "md5sum": (["md5sum"], b"S"),  # 32 digits, nothing named: the first file tells MD5
    "xxhsum_128": (["xxhsum", "-H2"], b"S"),  # and here XXH3-128
    "sha512sum_tag": (["sha512sum", "--tag"], b"S"),
}


@pytest.mark.parametrize("form", list(PEER_FORMS))
def test_the_peers_manifests_audit_all_matched(zyvrel, tmp_path, form):
    tool, name = PEER_FORMS[form]
    root = tmp_path / "t"
    names = [b"a", b"sp ace", b"odd\nname", b"bytes \xfe", b"sub/b", b"sub/deeper/c"]
    if form == "b3sum":
        # b3sum writes a name that is not UTF-8 with U+FFFD in place of its bytes: the file
        # would rightly show as moved from that name.
        names[3] = b"bytes \xc3\xa9"
    if form == "xxhsum_128":
        # xxhsum writes a name's line feed as it is, which no reader can tell from a line end.
        names[2] = b"odd name"
    for n in names:
        write(root, n, n * 100)
    # Inside the tree, as `find . -type f | xargs tool > S` leaves it; the manifest is no part
    # of what is audited.
    peer_manifest(tool, root, out_name=name)
    run = audit(zyvrel, root, manifest=name.decode())
    assert (run.rc, run.out) == (0, b""), run.err
    assert run.err.endswith(summary(matched=6))
    write(root, b"sub/b", b"changed")
    run = audit(zyvrel, root, "--quiet", manifest=name.decode())
    assert (run.rc, run.out) == (1, b"changed: ./sub/b\n")


@pytest.mark.parametrize("form, algo", [("gnu", []), ("gnu", ["--sha256"]), ("bsd", ["--md5"]),
                                        ("zyvrel", ["--sha256"]), ("zyvrel", [])])
def test_own_manifests_made_in_the_tree_audit_all_matched(zyvrel, tmp_path, form, algo):
    root = tmp_path / "t"
    for n in [b"a", b"sp ace", b"odd\nname", b"bytes \xfe", b"sub/b"]:
        write(root, n, n * 100)
    # `zyvrel --format=gnu --recur . > S`: S is in the tree, and lists itself half-written.
    with open(root / "S", "wb") as out:
        run = zyvrel.run(f"--format={form}", "--recur", *algo, ".", cwd=root, stdout=out)
    assert run.rc == 0
    run = audit(zyvrel, root, manifest="S")
    assert (run.rc, run.out) == (0, b"")
    assert run.err.endswith(summary(matched=5))
    if form == "gnu" and not algo:
        # 32 digits in a file whose name does not say: its files tell XXH3-128.
        assert run.err.startswith(b"zyvrel: S: 32-digit digests taken as XXH3-128 (--md5 for MD5)\n")


def test_several_manifests_of_several_algorithms(zyvrel, tree):
    # Half the tree in a BLAKE3 manifest, half in a SHA-256 one: each file is hashed with the
    # digest of the entry of its name, a new one with the first manifest's.
    with open(tree.parent / "S") as f:
        lines = f.read().splitlines(keepends=True)
    (tree.parent / "S1").write_text("".join(lines[:6]))
    names = [line.split("  ", 1)[1].rstrip("\n") for line in lines[6:]]
    run = run_tool(["b3sum", *names], cwd=tree)
    (tree.parent / "B3SUMS").write_bytes(run.out)
    args = ["--audit=../S1", "--audit=../B3SUMS", "--recur", "."]
    run = zyvrel.run(*args, cwd=tree)
    assert (run.rc, run.out, run.err) == (0, b"", summary(matched=12))
    write(tree, b"added", b"new\n")
    run = zyvrel.run("--format=json", *args, cwd=tree)
    (obj,) = [json.loads(line) for line in run.lines()]
    assert (obj["status"], obj["algo"]) == ("new", "sha256")
    # A name in both manifests is compared with its first entry.
    run = zyvrel.run("--audit=../S", "--audit=../S1", "--recur", ".", cwd=tree)
    assert run.err.endswith(summary(matched=12, new=1))


def test_files_hashed_before_their_manifest_is_read_are_hashed_again_with_its_digest(zyvrel,
                                                                                     tree):
    # The walk starts once the first manifest line gives the digest of new names; a manifest
    # still coming (a pipe that waits) lists half the files with BLAKE3, so those are hashed
    # with SHA-256 first and again with BLAKE3 once their lines are read.
    with open(tree.parent / "S") as f:
        lines = f.read().splitlines(keepends=True)
    names = [line.split("  ", 1)[1].rstrip("\n") for line in lines[6:]]
    (tree.parent / "S1").write_text("".join(lines[:6]))
    # As tag lines, which name their digest (a pipe has no name to say it).
    b3 = run_tool(["b3sum", *names], cwd=tree).out.decode().splitlines()
    (tree.parent / "S2").write_text("".join(f"BLAKE3 ({line[66:]}) = {line[:64]}\n"
                                            for line in b3))
    write(tree, b"sub/g2", b"changed")
    script = '(cat ../S1; sleep 1; cat ../S2) | exec "$0" --audit=- --recur --quiet .'
    proc = subprocess.run([shutil.which("sh"), "-c", script, zyvrel.path], cwd=tree,
                          capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, b"changed: ./sub/g2\n", b"")
    run = zyvrel.run("--audit=../S1", "--audit=../S2", "--recur", "--format=json", "--verb",
                     ".", cwd=tree)
    algos = {json.loads(line)["name"]: json.loads(line)["algo"] for line in run.lines()}
    assert sorted(algos.values()) == ["blake3"] * 6 + ["sha256"] * 6


def test_the_output_is_the_same_at_every_jobs(zyvrel, tmp_path):
    root = tmp_path / "t"
    for d in range(4):
        for i in range(15):
            write(root, f"d{d}/f{i}".encode(), f"{d}/{i}\n".encode() * (i * 37 + 1))
    peer_manifest(["sha256sum"], root, out_name=b"../S")
    for d in range(4):
        write(root, f"d{d}/f3".encode(), b"changed")
        os.remove(os.path.join(root, f"d{d}", "f5"))
        os.rename(os.path.join(root, f"d{d}", "f7"), os.path.join(root, f"d{d}", "f7.moved"))
        write(root, f"d{d}/extra".encode(), b"extra\n")
    runs = [audit(zyvrel, root, f"--jobs={j}", "--verb") for j in ["1", "2", "16"]]
    runs.append(audit(zyvrel, root, "--verb", "--format=json"))
    assert {r.rc for r in runs} == {1}
    assert runs[0].out == runs[1].out == runs[2].out
    assert runs[0].err == summary(matched=48, changed=4, new=4, missing=4, moved=4)
    assert len(runs[3].lines()) == 64


def test_an_unreadable_file_fails(zyvrel, public_tmp):
    root, exe, preexec = public_tmp
    tree = root / "t"
    write(tree, b"open", b"open\n")
    write(tree, b"shut", b"shut\n")
    peer_manifest(["sha256sum"], tree, out_name=b"../S")
    os.chmod(root / "S", 0o644)
    os.chmod(tree / "shut", 0)
    require_denied(str(tree / "shut"), preexec)
    run = zyvrel.run("--audit=../S", "--recur", ".", cwd=tree, exe=exe, preexec_fn=preexec)
    assert run.rc == 1
    assert run.out == b"failed: ./shut\n"
    assert run.err == b"zyvrel: ./shut: Permission denied\n" + summary(matched=1, failed=1)


@pytest.mark.parametrize("args, blamed", [
    (["--audit=", "."], "'--audit=': a manifest's name is needed ('-': standard input)"),
    (["--audit=S", "--check", "."], "'--check': not with --audit="),
    (["--check", "--audit=S", "."], "'--check': not with --audit="),
    (["--audit=S", "--format=gnu", "."],
     "'--format=gnu': not with --audit= (its lines are its own, or --format=json)"),
    (["--audit=S", "--strict", "."], "'--strict': only with --check"),
    (["--audit=S", "--algos=md5,sha1", "."], "'--algos=md5,sha1': not with --audit="),
    (["--audit=-", "-"], "standard input is read only once: name it once"),
    (["--audit=S"], "no file or folder to hash"),
    (["--audit=S", "--update=S", "."], "'--update=S': not with --audit="),
])
def test_usage_errors_exit_255(zyvrel, tree, args, blamed):
    run = zyvrel.run(*args, cwd=tree)
    assert run.rc == 255
    assert run.out == b""
    assert run.err.startswith(f"zyvrel: {blamed}\n".encode())


def test_a_manifest_that_cannot_be_read_stops_the_audit(zyvrel, tree):
    run = zyvrel.run("--audit=../nothing", "--recur", ".", cwd=tree)
    assert (run.rc, run.out, run.err) == (1, b"", b"zyvrel: ../nothing: No such file or directory\n")
    (tree.parent / "empty").write_bytes(b"")
    run = zyvrel.run("--audit=../S", "--audit=../empty", "--recur", ".", cwd=tree)
    assert (run.rc, run.out) == (1, b"")
    assert run.err == b"zyvrel: ../empty: no properly formatted checksum lines found\n"


def test_a_manifest_from_standard_input(zyvrel, tree):
    # The runner gives no standard input: a shell's redirection gives the manifest.
    proc = subprocess.run([shutil.which("sh"), "-c", 'exec "$0" --audit=- --recur . < ../S',
                           zyvrel.path], cwd=tree, capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, b"", summary(matched=12))


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' shadow memory needs more address space "
                    "than the limit here leaves")
def test_a_manifest_too_big_for_memory_is_a_message(zyvrel, tmp_path):
    # Its entries are read on a thread of their own: a failed allocation there still ends the
    # run with the one line, never a crash report.
    root = tmp_path / "t"
    write(root, b"a", b"a\n")
    small = tmp_path / "small"
    small.write_bytes(run_tool(["sha256sum", "a"], cwd=root).out)
    big = tmp_path / "big"
    with open(big, "w") as f:
        for i in range(300_000):
            f.write(f"{i:064x}  gone/{i:07d}/{'n' * 60}\n")
    env = {"TMPDIR": str(tmp_path), "ZYVREL_JOBS": "1"}

    def limited(kib):
        return lambda: resource.setrlimit(resource.RLIMIT_AS, (kib << 10, kib << 10))
    works = next(kib for kib in range(16 << 10, 512 << 10, 4 << 10)
                 if zyvrel.run("--audit=../small", ".", cwd=root, env=env,
                               preexec_fn=limited(kib)).rc == 0)
    run = zyvrel.run("--audit=../big", ".", cwd=root, env=env, preexec_fn=limited(works + 8192))
    assert (run.rc, run.out, run.err) == (1, b"", b"zyvrel: out of memory\n")
    folder = tmp_path / f"zyvrel-{os.geteuid()}"
    assert not folder.is_dir() or list(folder.iterdir()) == []


def test_zero_reads_and_writes_nul_ended_lines(zyvrel, tmp_path):
    root = tmp_path / "t"
    for n in [b"keep", b"odd\nname", b"gone"]:
        write(root, n, n)
    run = run_tool(["sha256sum", "-z", "./keep", "./odd\nname", "./gone"], cwd=root)
    (tmp_path / "S0").write_bytes(run.out)
    os.rename(root / "gone", root / "new\nname")
    run = zyvrel.run("--audit=../S0", "--zero", "--recur", ".", cwd=root)
    assert (run.rc, run.out) == (1, b"moved: ./gone -> ./new\nname\0")
    assert run.err == summary(matched=2, moved=1)
