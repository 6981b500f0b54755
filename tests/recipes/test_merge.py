# The README's merge of shards for names that GNU lines escape: a plain sort of the escaped lines
# puts them out of place, the --zero shards sorted and escaped afterwards give sha256sum's
# manifest to the byte.
import subprocess

from recipes_common import (RUN_TIMEOUT, check_with_peers, make_tree, path_with, recipe,
                      reference_manifest, run_block)

ESCAPED = [b"back\\slash", b"new\nline", b"cr\rname", b"a\\", b"a\n", b"\\lead", b"two\n\nlines"]
SHARDS = 5


def hash_shards(root, work, env, *extra):
    (work / "shards").mkdir(parents=True)
    for k in range(SHARDS):
        with open(work / "shards" / f"shard-{k}.part", "wb") as out:
            subprocess.run(["zyvrel", "--recur", "--non_stop", "--sha256", "--format=gnu",
                            *extra, f"--shard={k}/{SHARDS}", "."], cwd=root, env=env,
                           stdout=out, check=True, timeout=RUN_TIMEOUT)


def test_zero_shards_merge_exactly_where_a_plain_sort_cannot(tmp_path, zyvrel_bin):
    env = path_with(zyvrel_bin)
    root = make_tree(tmp_path / "data")
    for i, name in enumerate(ESCAPED):
        (root / "names" / name.decode()).write_bytes(name)
        (root / f"d{i}").mkdir(exist_ok=True)
        (root / f"d{i}" / name.decode()).write_bytes(name * 3)
    reference = reference_manifest(root)
    assert reference.count(b"\n\\") >= 2 * len(ESCAPED)

    plain = tmp_path / "plain"
    hash_shards(root, plain, env)
    merged = subprocess.run("LC_ALL=C sort -s -k1.67 shards/shard-*.part", shell=True, cwd=plain,
                            stdout=subprocess.PIPE, check=True, timeout=RUN_TIMEOUT).stdout
    assert sorted(merged.splitlines()) == sorted(reference.splitlines())
    assert merged != reference

    zero = tmp_path / "zero"
    hash_shards(root, zero, env, "--zero")
    run_block(recipe("merge: shards written with --zero"), {"N": SHARDS}, zero, env)
    # The sorted --zero lines as they are also check, with zyvrel --check --zero.
    (zero / "SUMS.zero").write_bytes(subprocess.run(
        "LC_ALL=C sort -z -s -k1.67 shards/shard-*.part", shell=True, cwd=zero,
        stdout=subprocess.PIPE, check=True, timeout=RUN_TIMEOUT).stdout)
    r = subprocess.run(["zyvrel", "--check", "--zero", "--quiet", str(zero / "SUMS.zero")],
                       cwd=root, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=RUN_TIMEOUT)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert (zero / "SHA256SUMS").read_bytes() == reference
    check_with_peers(root, zero / "SHA256SUMS", env)


def test_bsd_lines_do_not_sort_by_name(tmp_path, zyvrel_bin):
    # The README's reason for GNU lines: in `SHA256 (name) = hex` the `)` after a name sorts
    # above the blank of a longer name that starts with it.
    env = path_with(zyvrel_bin)
    root = make_tree(tmp_path / "data")
    lines = subprocess.run("zyvrel --recur --sha256 --format=bsd . | LC_ALL=C sort -s -k1.9",
                           shell=True, cwd=root, env=env, stdout=subprocess.PIPE, check=True,
                           timeout=RUN_TIMEOUT).stdout.splitlines()
    names = [line[len(b"SHA256 ("):line.rindex(b") = ")] for line in lines]
    assert sorted(names) == [n.split(b"  ", 1)[1] for n in reference_manifest(root).splitlines()]
    assert names != sorted(names)
