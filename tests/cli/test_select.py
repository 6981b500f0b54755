# Choosing the files: --include, --exclude, --max_depth, --one_file_system, --no_follow against
# find with the same rules, on a tree with links, a loop, odd names, deep folders and (where a
# tmpfs can be mounted) a second file system; --sorted against the byte order of the names on
# two copies of a tree made in different orders; --shard against xxhsum -H1 of the names, in a
# walk, for listed names and in --check.
import os
import shutil
import subprocess

import pytest

from conftest import RUN_TIMEOUT, run_tool, usage_error

ODD = [b"sp ace.txt", b"new\nline.txt", b"bad\xffname.txt", b".hidden.txt", b"-dash.bin"]
FILES = [
    b"a.txt", b"b.bin", b"src/x.c", b"src/x.o", b"src/sub/y.c", b"src/sub/z.txt",
    b"build/out.o", b"build/keep.txt", b"docs/readme.md", b"docs/img/logo.bin",
    b"a/b/c.txt", b"a/b/sub/d.txt", b"a/sub/e.bin", b"sub/top.txt",
] + ODD + [b"odd dir\xfe/in.txt"]
DEEP = 12  # d0/d1/.../d11, a file at each level


def deep_files():
    parts, out = [], []
    for i in range(DEEP):
        parts.append(b"d%d" % i)
        out.append(b"/".join(parts) + b"/f%d.txt" % i)
    return out


def write(root, rel, data=None):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if data is not None else rel * 2)


def build_tree(root):
    root = os.fsencode(root)
    for rel in FILES + deep_files():
        write(root, rel)
    os.symlink(b"a.txt", os.path.join(root, b"lnk_file"))
    os.symlink(b"src", os.path.join(root, b"lnk_dir"))
    os.symlink(b"../..", os.path.join(root, b"src/sub/back"))  # leads back to the top
    os.symlink(b"nowhere", os.path.join(root, b"dangling"))
    return root


@pytest.fixture
def tree(tmp_path):
    return build_tree(tmp_path / "t")


@pytest.fixture
def mounted_tree(tmp_path):
    """The tree with a tmpfs mounted at mnt/ (files m.txt and inner/n.txt), a link to a file
    on it and one to a folder on it; skips where no tmpfs can be mounted."""
    root = build_tree(tmp_path / "t")
    mnt = os.path.join(root, b"mnt")
    os.mkdir(mnt)
    try:
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
    except OSError as e:
        pytest.skip(f"no mount command here: {e}")
    if proc.returncode != 0:
        pytest.skip("cannot mount a tmpfs here (no privilege, or a container that forbids it): "
                    + proc.stderr.decode(errors="replace").strip())
    try:
        write(root, b"mnt/m.txt")
        write(root, b"mnt/inner/n.txt")
        os.symlink(b"mnt/m.txt", os.path.join(root, b"lnk_mntfile"))
        os.symlink(b"mnt/inner", os.path.join(root, b"lnk_mntdir"))
        yield root
    finally:
        subprocess.run(["umount", mnt], timeout=RUN_TIMEOUT)


def hashed(zyvrel, root, *options, args=(".",), expect_rc=0):
    """The names a run from root hashes (GNU lines, NUL-ended: names as they are), without
    their leading "./", as a list in output order."""
    run = zyvrel.run("--format=gnu", "--zero", "--non_stop", *options, *args, cwd=root)
    assert expect_rc is None or run.rc == expect_rc, run.err
    names = []
    for entry in run.out.split(b"\0")[:-1]:
        digest, name = entry.split(b"  ", 1)
        assert len(digest) == 32, entry
        while name.startswith(b"./"):
            name = name[2:]
        names.append(name)
    assert run.out.endswith(b"\0") or run.out == b""
    return names, run


def found(root, *expr, follow=True):
    """The files find prints from root for the expression, without their leading "./"."""
    argv = ["find"] + (["-L"] if follow else []) + ["."] + list(expr) + ["-print0"]
    proc = subprocess.run(argv, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=dict(os.environ, LC_ALL="C"), timeout=RUN_TIMEOUT)
    # find -L says so for the loop and the dangling link and exits 1; its listing stands.
    return sorted(p[2:] for p in proc.stdout.split(b"\0")[:-1])


# option lists -> find expression (links followed, as the walk follows them)
AGAINST_FIND = [
    ([], ["-type", "f"]),
    (["--include=*.txt"], ["-type", "f", "-name", "*.txt"]),
    (["--include=*.txt", "--include=*.c"],
     ["-type", "f", "(", "-name", "*.txt", "-o", "-name", "*.c", ")"]),
    (["--include=bad?name.txt"], ["-type", "f", "-name", "bad?name.txt"]),
    (["--include=.*"], ["-type", "f", "-name", ".*"]),
    (["--exclude=build"], ["-name", "build", "-prune", "-o", "-type", "f"]),
    (["--exclude=*.o", "--exclude=sub/"],
     ["(", "-type", "d", "-name", "sub", "-prune", ")", "-o", "(", "-type", "f", "!", "-name",
      "*.o", ")"]),
    (["--exclude=sub"], ["-name", "sub", "-prune", "-o", "-type", "f"]),
    (["--include=src/*"], ["-type", "f", "-path", "./src/*", "!", "-path", "./src/*/*"]),
    (["--include=**/sub/*"],
     ["-type", "f", "(", "-path", "./sub/*", "-o", "-path", "*/sub/*", ")", "!", "-path",
      "*/sub/*/*"]),
    (["--include=d0/**"], ["-type", "f", "-path", "./d0/*"]),
    (["--include=docs/"], ["-type", "f", "(", "-path", "*/docs/*", ")"]),
    (["--exclude=a/b"], ["-path", "./a/b", "-prune", "-o", "-type", "f"]),
    (["--max_depth=0"], ["-maxdepth", "1", "-type", "f"]),
    (["--max_depth=1"], ["-maxdepth", "2", "-type", "f"]),
    (["--max_depth=5"], ["-maxdepth", "6", "-type", "f"]),
    (["--max_depth=3", "--include=*.txt", "--exclude=src"],
     ["-maxdepth", "4", "-name", "src", "-prune", "-o", "-type", "f", "-name", "*.txt"]),
]


@pytest.mark.parametrize("options,expr", AGAINST_FIND, ids=[" ".join(o) or "none"
                                                             for o, _ in AGAINST_FIND])
def test_selection_against_find(zyvrel, tree, options, expr):
    names, run = hashed(zyvrel, tree, "--recur", *options, expect_rc=None)
    # The dangling link fails to open and the loop is reported (exit 1), unless the selection
    # leaves them out.
    said = run.out + run.err
    assert run.rc == (1 if b"dangling" in said or b"leads back" in said else 0), run.err
    expect = found(tree, *expr)
    assert sorted(names) == expect
    assert len(names) == len(set(names))
    # The same files with --sorted.
    sorted_names, again = hashed(zyvrel, tree, "--recur", "--sorted", *options, expect_rc=run.rc)
    assert sorted(sorted_names) == expect


def test_no_follow_against_find(zyvrel, tree):
    names, run = hashed(zyvrel, tree, "--recur", "--no_follow")
    assert sorted(names) == found(tree, "-type", "f", follow=False)
    # The loop is never met, and the dangling link is passed over like every link.
    assert b"leads back" not in run.out + run.err and b"dangling" not in run.out + run.err


def test_no_follow_still_follows_the_names_given(zyvrel, tree):
    names, _ = hashed(zyvrel, tree, "--no_follow", args=("lnk_file",))
    assert names == [b"lnk_file"]
    names, _ = hashed(zyvrel, tree, "--no_follow", "--recur", args=("lnk_dir",))
    assert sorted(names) == [b"lnk_dir/" + n for n in
                             found(os.path.join(tree, b"src"), "-type", "f", follow=False)]
    listed = os.path.join(tree, b"..", b"list")
    with open(listed, "wb") as f:
        f.write(b"lnk_file\0./lnk_dir/x.c\0")
    names, _ = hashed(zyvrel, tree, "--no_follow", "--null", "--files_from=" + os.fsdecode(listed),
                      args=())
    assert names == [b"lnk_file", b"lnk_dir/x.c"]


def test_the_loop_is_reported_without_the_options(zyvrel, tree):
    run = zyvrel.run("--non_stop", "--recur", ".", cwd=tree)
    assert b"leads back into the walk; not entered" in run.out
    # Below the depth at which it would be entered, it is never met, and that is no failure.
    run = zyvrel.run("--recur", "--max_depth=1", "--exclude=dangling", ".", cwd=tree)
    assert run.rc == 0 and b"leads back" not in run.out


def test_one_file_system_against_find(zyvrel, mounted_tree):
    names, _ = hashed(zyvrel, mounted_tree, "--recur", "--one_file_system", expect_rc=None)
    expect = found(mounted_tree, "-xdev", "-type", "f")
    assert sorted(names) == expect
    # A file on the other file system reached through a link is hashed, as find -L -xdev has it;
    # neither the mounted folder nor a link to a folder on it is entered.
    assert b"lnk_mntfile" in names
    assert not any(n.startswith((b"mnt/", b"lnk_mntdir/")) for n in names)
    # Without the option the mounted files are walked.
    everything, _ = hashed(zyvrel, mounted_tree, "--recur", expect_rc=None)
    assert sorted(everything) == found(mounted_tree, "-type", "f")
    assert b"mnt/inner/n.txt" in everything


def test_one_file_system_takes_the_argument_itself(zyvrel, mounted_tree):
    names, _ = hashed(zyvrel, mounted_tree, "--recur", "--one_file_system", args=("mnt",))
    assert sorted(names) == [b"mnt/inner/n.txt", b"mnt/m.txt"]


def test_none_implies_recur(zyvrel, tree):
    for options in (["--max_depth=4"], ["--one_file_system"], ["--no_follow"], ["--sorted"],
                    ["--include=*.txt"]):
        names, _ = hashed(zyvrel, tree, *options, expect_rc=None)
        assert names and all(b"/" not in n for n in names), options


def expected_sorted(root, rel=b""):
    """The walk's --sorted order: each folder's files, then its folders, in byte order, links
    followed (no loop in this tree)."""
    here = os.path.join(root, rel) if rel else root
    files, dirs = [], []
    for name in sorted(os.listdir(here)):
        (dirs if os.path.isdir(os.path.join(here, name)) else files).append(name)
    out = [os.path.join(rel, n) if rel else n for n in files]
    for d in dirs:
        out += expected_sorted(root, os.path.join(rel, d) if rel else d)
    return out


def test_sorted_is_the_same_on_two_copies_made_in_other_orders(zyvrel, tmp_path):
    names = sorted(FILES + deep_files() + [b"Z.txt", b"_u.txt", b"\xc3\xa9.txt", b"e.txt"])
    copies = []
    for i, order in enumerate((names, names[::-1])):
        root = os.fsencode(tmp_path / f"copy{i}")
        for rel in order:
            write(root, rel, b"same")
        copies.append(root)
    lines = []
    for root in copies:
        run = zyvrel.run("--recur", "--sorted", "--format=gnu", "--zero", ".", cwd=root)
        assert run.rc == 0, run.err
        lines.append(run.out)
        got = [e.split(b"  ", 1)[1][2:] for e in run.out.split(b"\0")[:-1]]
        assert got == expected_sorted(root)
    assert lines[0] == lines[1]
    # The default listing also works on both copies, in whatever order the system lists them.
    for root in copies:
        assert zyvrel.run("--recur", ".", cwd=root).rc == 0


def test_sorted_zyvrel_format_headers_follow_the_order(zyvrel, tmp_path):
    root = os.fsencode(tmp_path / "t")
    for rel in (b"b/2", b"b/1", b"a/x", b"c", b"B"):
        write(root, rel)
    run = zyvrel.run("--recur", "--sorted", "--md5", ".", cwd=root)
    assert run.rc == 0
    shown = [line.split(b": ", 1)[-1] if b">: " in line else line
             for line in run.out.split(b"\n")[:-3]]
    top = os.path.abspath(root)
    assert shown == [top + b"/ :", b"B", b"c", top + b"/a/ :", b"x", top + b"/b/ :", b"1", b"2"]


def xxh64_of(keys, tmp_path):
    """{key: XXH64 (seed 0) of its bytes} from xxhsum -H1, one file per key."""
    folder = tmp_path / "keys"
    folder.mkdir()
    paths = []
    for i, key in enumerate(keys):
        p = folder / str(i)
        p.write_bytes(key)
        paths.append(str(p))
    out = {}
    for start in range(0, len(paths), 500):
        run = run_tool(["xxhsum", "-H1"] + paths[start:start + 500])
        assert run.rc == 0, run.err
        for line in run.out.decode().splitlines():
            digest, path = line.split("  ", 1)
            out[keys[int(os.path.basename(path))]] = int(digest, 16)
    return out


def shard_tree(root, count, start=0):
    for i in range(start, start + count):
        write(root, b"s%d/t%d/file %d.dat" % (i % 7, i % 3, i))


def test_shards_are_disjoint_whole_stable_and_balanced(zyvrel, tmp_path):
    root = os.fsencode(tmp_path / "t")
    shard_tree(root, 400)
    n = 4

    def shards():
        out = []
        for k in range(n):
            names, _ = hashed(zyvrel, root, "--recur", f"--shard={k}/{n}")
            out.append(set(names))
        return out

    first = shards()
    everything = found(root, "-type", "f")
    assert sorted(set().union(*first)) == everything
    assert sum(len(s) for s in first) == len(everything)  # disjoint
    assert all(len(s) > 60 for s in first), [len(s) for s in first]  # 100 each on average
    digests = xxh64_of(everything, tmp_path)
    for k, names in enumerate(first):
        assert all(digests[name] % n == k for name in names)
    # 40 files more, and one less: every other file stays in its shard.
    shard_tree(root, 40, start=400)
    gone = sorted(first[0])[0]
    os.unlink(os.path.join(root, gone))
    second = shards()
    for k in range(n):
        assert first[k] - {gone} <= second[k]


def test_shard_of_names_as_given(zyvrel, tree, tmp_path):
    listed = [b"./a.txt", b"src/x.c", b"././docs/readme.md", b"sp ace.txt", b"new\nline.txt"]
    keys = [name[2:] if name.startswith(b"./") else name for name in listed]
    keys = [k[2:] if k.startswith(b"./") else k for k in keys]
    digests = xxh64_of(keys, tmp_path)
    list_file = tmp_path / "names"
    list_file.write_bytes(b"\0".join(listed) + b"\0")
    seen = []
    for k in range(3):
        names, _ = hashed(zyvrel, tree, f"--shard={k}/3", "--null",
                          f"--files_from={list_file}", args=())
        assert all(digests[name] % 3 == k for name in names), names
        seen += names
    assert len(seen) == len(listed)
    # The command line's names the same way.
    for k in range(3):
        names, _ = hashed(zyvrel, tree, f"--shard={k}/3", args=[os.fsdecode(x) for x in listed])
        assert sorted(names) == sorted(key for key in keys if digests[key] % 3 == k)


def test_check_in_shards(zyvrel, tmp_path):
    root = os.fsencode(tmp_path / "t")
    shard_tree(root, 120)
    manifest = os.fsencode(tmp_path / "sums")
    run = zyvrel.run("--recur", "--sha256", "--format=gnu", ".", cwd=root)
    assert run.rc == 0
    with open(manifest, "wb") as f:
        f.write(run.out)
    assert run_tool(["sha256sum", "-c", "--quiet", manifest], cwd=root).rc == 0
    n = 5
    checked = []
    for k in range(n):
        got = zyvrel.run("--check", f"--shard={k}/{n}", manifest, cwd=root)
        assert got.rc == 0, got.err
        ok = [line[:-len(b": OK")] for line in got.out.split(b"\n")[:-1]]
        assert all(line.endswith(b": OK") for line in got.out.split(b"\n")[:-1])
        # The lines of shard k are the files a walk's shard k hashes.
        walked, _ = hashed(zyvrel, root, "--recur", f"--shard={k}/{n}")
        assert sorted(x[2:] for x in ok) == sorted(walked)
        checked += ok
    assert sorted(checked) == sorted(line.split(b"  ", 1)[1] for line in run.out.splitlines())
    # A damaged file fails in its own shard only.
    victim = run.out.splitlines()[3].split(b"  ", 1)[1]
    with open(os.path.join(root, victim), "ab") as f:
        f.write(b"!")
    rcs = [zyvrel.run("--check", "--quiet", f"--shard={k}/{n}", manifest, cwd=root).rc
           for k in range(n)]
    assert sorted(rcs) == [0] * (n - 1) + [1]


def test_check_of_a_shard_with_no_line_is_no_failure(zyvrel, tmp_path):
    root = tmp_path / "t"
    root.mkdir()
    (root / "only").write_bytes(b"x")
    manifest = tmp_path / "sums"
    manifest.write_bytes(zyvrel.run("--format=gnu", "only", cwd=root).out)
    n = 8
    empty = [k for k in range(n)
             if zyvrel.run("--check", f"--shard={k}/{n}", manifest, cwd=root).out == b""]
    assert len(empty) == n - 1
    for extra in ([], ["--ignore_missing"], ["--strict"], ["--status"], ["--quiet"]):
        run = zyvrel.run("--check", f"--shard={empty[0]}/{n}", *extra, manifest, cwd=root)
        assert run.rc == 0 and run.out == b"", (extra, run.err)
        note = b"no line is of the chosen files" in run.err
        assert note == (extra not in (["--status"], ["--quiet"])), (extra, run.err)
    # A selection that takes lines whose files are all missing still fails with --ignore_missing.
    (root / "only").unlink()
    k = [k for k in range(n) if k not in empty][0]
    run = zyvrel.run("--check", f"--shard={k}/{n}", "--ignore_missing", manifest, cwd=root)
    assert run.rc == 1 and b"no file was verified" in run.err


def test_check_takes_lines_by_patterns(zyvrel, tree, tmp_path):
    manifest = tmp_path / "sums"
    run = zyvrel.run("--recur", "--no_follow", "--format=gnu", "--zero", ".", cwd=tree)
    manifest.write_bytes(run.out)
    cases = [
        (["--include=*.txt"], ["--include=*.txt"]),
        (["--exclude=build", "--exclude=*.o"], ["--exclude=build", "--exclude=*.o"]),
        (["--include=docs/"], ["--include=docs/"]),
        (["--include=src/*"], ["--include=src/*"]),
    ]
    for check_opts, walk_opts in cases:
        got = zyvrel.run("--check", "--zero", *check_opts, manifest, cwd=tree)
        assert got.rc == 0, got.err
        lines = [e[:-len(b": OK")] for e in got.out.split(b"\0")[:-1]]
        walked, _ = hashed(zyvrel, tree, "--recur", "--no_follow", *walk_opts)
        assert sorted(x[2:] for x in lines) == sorted(walked), check_opts


BAD = [
    ("--shard=", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=1", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=2/2", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=0/0", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=-1/2", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=+0/2", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=0/2x", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=0/4294967296", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--shard=0/2/3", "the shard is K/N in digits, with N from 1 on and K from 0 to N-1"),
    ("--max_depth=", "the depth is a number of folders from 0 on, in digits"),
    ("--max_depth=-1", "the depth is a number of folders from 0 on, in digits"),
    ("--max_depth=1x", "the depth is a number of folders from 0 on, in digits"),
    ("--include=", "a pattern is needed"),
    ("--exclude=/", "a pattern is needed"),
    ("--include", "unknown option"),
    ("--sorted=1", "unknown option"),
]


@pytest.mark.parametrize("word,why", BAD, ids=[w for w, _ in BAD])
def test_bad_words_are_usage_errors(zyvrel, tmp_path, word, why):
    run = zyvrel.run(word, str(tmp_path))
    assert (run.rc, run.out, run.err) == (255, b"", usage_error(f"'{word}': {why}"))


@pytest.mark.parametrize("word", ["--max_depth=2", "--one_file_system", "--no_follow",
                                  "--sorted"])
def test_walk_only_words_are_refused_by_the_check(zyvrel, tmp_path, word):
    run = zyvrel.run("--check", word, str(tmp_path / "sums"))
    assert (run.rc, run.out, run.err) == (255, b"", usage_error(f"'{word}': not with --check"))


def test_good_shard_words(zyvrel, tmp_path):
    (tmp_path / "f").write_bytes(b"x")
    for word in ("--shard=0/1", "--shard=4294967294/4294967295", "--shard=007/10"):
        run = zyvrel.run(word, "--format=gnu", str(tmp_path / "f"))
        assert run.rc == 0, (word, run.err)
    assert zyvrel.run("--shard=0/1", "--format=gnu", str(tmp_path / "f")).out.endswith(b"/f\n")


def test_sorted_failing_file_ends_its_folder_and_subfolders(zyvrel, tmp_path):
    root = os.fsencode(tmp_path / "t")
    write(root, b"b")
    write(root, b"sub/c")
    os.symlink(b"nowhere", os.path.join(root, b"a"))  # first in byte order; cannot be opened
    names, run = hashed(zyvrel, root, "--recur", "--sorted", expect_rc=None)
    assert run.rc == 1
    # Without --non_stop: nothing after the failing file, its folder's folders included.
    run = zyvrel.run("--recur", "--sorted", "--format=gnu", ".", cwd=root)
    assert (run.rc, run.out) == (1, b"")
    assert run.err == b"zyvrel: ./a: No such file or directory\n"
    # With it, everything else, in order.
    assert names == [b"b", b"sub/c"]
