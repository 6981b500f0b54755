# The README's Kubernetes indexed Job is not run anywhere; this holds its pods' script to the
# rules the other recipes keep (the index from JOB_COMPLETION_INDEX, N from SHARDS, which the Job
# sets beside its completions, a .part renamed only after zyvrel succeeded) and runs it as the
# container would, under /bin/sh -ec, for every index.
import subprocess

from recipes_common import (RUN_TIMEOUT, make_tree, path_with, readme_section, recipe,
                            reference_manifest)

SHELL = ["/bin/sh", "-ec"]


def pod_script():
    return "".join(line + "\n" for line in recipe("kubernetes:").splitlines()
                   if not line.startswith("#"))


def test_the_indexed_job_hands_every_pod_its_shard_of_n():
    text = " ".join(readme_section().split())
    for setting in ("`completionMode: Indexed`", "`completions: 64` (N)",
                    "`restartPolicy: Never`", "`SHARDS` set to `\"64\"`",
                    '`["/bin/sh", "-ec"]`'):
        assert setting in text, setting
    script = pod_script()
    assert '--shard="$JOB_COMPLETION_INDEX/$SHARDS" .' in script
    assert script.startswith("cd /data\n")
    assert script.rstrip().splitlines()[-1].startswith('mv "/out/shard-$JOB_COMPLETION_INDEX.part"')


def test_the_pods_script_run_for_every_index_gives_the_whole_manifest(tmp_path, zyvrel_bin):
    # The pods' script under /bin/sh, as the container runs it, with the volumes as folders here.
    data, out = make_tree(tmp_path / "data"), tmp_path / "out"
    out.mkdir()
    script = pod_script().replace("/data", str(data)).replace("/out", str(out))
    env = path_with(zyvrel_bin)
    shards = 4
    for k in range(shards):
        subprocess.run(SHELL + [script], env=dict(
            env, JOB_COMPLETION_INDEX=str(k), SHARDS=str(shards)), check=True,
            timeout=RUN_TIMEOUT)
    assert sorted(p.name for p in out.iterdir()) == [f"shard-{k}.sums" for k in range(shards)]
    merged = subprocess.run(["sort", "-s", "-k1.67"] + [str(out / f"shard-{k}.sums")
                                                         for k in range(shards)],
                            env=env, stdout=subprocess.PIPE, check=True,
                            timeout=RUN_TIMEOUT).stdout
    assert merged == reference_manifest(data)
