# The README's Slurm recipe on a cluster of one node (scripts/slurm-local.sh): the job array and
# its afterok merge, a failed task that holds the merge back until it ran again alone with the
# same N, the merged manifest against sha256sum, and the check in shards finding a damaged file.
import os
import re
import subprocess

import pytest

from recipes_common import (ROOT, RUN_TIMEOUT, check_with_peers, damage, make_tree, path_with, recipe,
                      recipe_blocks, reference_manifest, require_tools, run_block, wait_until)

SCRIPT = ROOT / "scripts" / "slurm-local.sh"
JOB_TIMEOUT = 120  # seconds for a batch of jobs to end
FINAL = {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "OUT_OF_MEMORY",
         "BOOT_FAIL", "DEADLINE", "PREEMPTED"}


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    require_tools("munged", "slurmctld", "slurmd", "sbatch", "scontrol", "sinfo", "python3")
    if os.geteuid() != 0:
        pytest.skip("the one-node Slurm cluster runs its daemons as root")
    folder = tmp_path_factory.mktemp("slurm")
    try:
        r = subprocess.run(["bash", str(SCRIPT), "start", str(folder)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        assert r.returncode == 0, r.stderr.decode()
        yield folder / "slurm.conf"
    finally:
        subprocess.run(["bash", str(SCRIPT), "stop", str(folder)], timeout=RUN_TIMEOUT)


def tasks(job, env):
    """Each task of a job (an array's or the job itself): its state and exit code."""
    r = subprocess.run(["scontrol", "-o", "show", "job", str(job)], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT,
                       check=True)
    found = {}
    for line in r.stdout.decode().splitlines():
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        found[fields.get("ArrayTaskId", "-")] = (fields["JobState"], fields["ExitCode"],
                                                 fields.get("Reason", ""))
    return found


def wait_ended(job, count, env):
    return wait_until(f"the {count} tasks of job {job} to end",
                      lambda: (lambda t: t if len(t) == count and
                               all(s in FINAL for s, _, _ in t.values()) else None)(
                                   tasks(job, env)), JOB_TIMEOUT, poll=0.2)


@pytest.fixture
def setup(tmp_path, cluster, zyvrel_bin):
    env = path_with(zyvrel_bin)
    env["SLURM_CONF"] = str(cluster)
    jobs = tmp_path / "jobs"
    jobs.mkdir()
    for name, block in recipe_blocks().items():
        if name.endswith(".sbatch"):
            (jobs / name).write_text(block)
    assert {p.name for p in jobs.iterdir()} == {"zyvrel-shard.sbatch", "zyvrel-merge.sbatch",
                                               "zyvrel-check.sbatch"}
    settings = {"N": 6, "ROOT": make_tree(tmp_path / "data"), "OUT": tmp_path / "out",
                "SUMS": tmp_path / "data.SHA256SUMS"}
    return jobs, settings, env


def test_array_merge_retry_and_check_in_shards(setup):
    jobs, settings, env = setup
    root, out, sums, n = settings["ROOT"], settings["OUT"], settings["SUMS"], settings["N"]
    fifo = root / "d4" / "e2" / "pipe"
    os.mkfifo(fifo)
    out.mkdir()
    (out / f"shard-{n}.sums").write_bytes(b"0" * 64 + b"  ./stale\n")  # from a larger N

    merge = run_block(recipe("slurm: submit"), settings, jobs, env).stdout.decode().strip()
    shown = subprocess.run(["scontrol", "-o", "show", "job", merge], env=env, check=True,
                           stdout=subprocess.PIPE, timeout=RUN_TIMEOUT).stdout.decode()
    array = re.search(r"Dependency=afterok:(\d+)_\*", shown).group(1)
    ended = wait_ended(array, n, env)
    failed = [k for k, (state, code, _) in ended.items() if state != "COMPLETED"]
    assert len(failed) == 1 and ended[failed[0]][1] == "1:0", ended
    (k,) = failed
    # The failed task left its .part, the others renamed theirs; the merge waits for ever.
    assert sorted(p.name for p in out.glob("shard-*.part")) == [f"shard-{k}.part"]
    assert len(list(out.glob("shard-*.sums"))) == n  # the n - 1 that succeeded, the stale one
    assert (out / f"shard-{k}.log").read_bytes() == b"zyvrel: ./d4/e2/pipe: not a regular file\n"
    wait_until("the merge to be held for good",
               lambda: tasks(merge, env)["-"][2] == "DependencyNeverSatisfied",
               JOB_TIMEOUT, poll=0.2)
    assert not sums.exists()

    # Task k alone, an array of one, with the same N; then the merge after it.
    fifo.unlink()
    merged = run_block(recipe("slurm: run task K again"), dict(settings, K=k, merge=merge),
                       jobs, env).stdout.decode().strip()
    wait_until("the held merge to be cancelled",
               lambda: tasks(merge, env)["-"][0] == "CANCELLED", JOB_TIMEOUT, poll=0.2)
    assert wait_ended(merged, 1, env)["-"][0] == "COMPLETED"
    assert not list(out.glob("shard-*.part"))
    assert sums.read_bytes() == reference_manifest(root)
    check_with_peers(root, sums, env)

    # The check in shards: all clean, then one damaged file fails its shard's task alone.
    check = run_block(recipe("slurm: check"), settings, jobs, env).stdout.split()[0].decode()
    assert all(s == "COMPLETED" for s, _, _ in wait_ended(check, n, env).values())
    assert all((out / f"check-{t}.log").read_bytes() == b"" for t in range(n))
    damage(root / "deep" / "x" / "y" / "z" / "w" / "a-b 77")
    check = run_block(recipe("slurm: check"), settings, jobs, env).stdout.split()[0].decode()
    ended = wait_ended(check, n, env)
    failed = [t for t, (s, _, _) in ended.items() if s != "COMPLETED"]
    assert len(failed) == 1 and ended[failed[0]][1] == "1:0", ended
    log = (out / f"check-{failed[0]}.log").read_bytes()
    assert log.startswith(b"./deep/x/y/z/w/a-b 77: FAILED\n"), log
