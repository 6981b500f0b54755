# The README's Kubernetes indexed Job is not run anywhere; this reads it as Kubernetes would and
# holds it to the rules the other recipes keep: N written once for the pods and once for the
# tasks, the index from JOB_COMPLETION_INDEX, a .part renamed only after zyvrel succeeded.
import re
import subprocess

import pytest

from recipes_common import (RUN_TIMEOUT, make_tree, path_with, readme_section,
                            reference_manifest)

yaml = pytest.importorskip("yaml", reason="python3-yaml is not installed")


def indexed_job():
    (block,) = re.findall(r"^```yaml\n(.*?)^```\n", readme_section(), re.S | re.M)
    return yaml.safe_load(block)


def test_the_indexed_job_hands_every_pod_its_shard_of_n():
    job = indexed_job()
    assert (job["apiVersion"], job["kind"]) == ("batch/v1", "Job")
    spec = job["spec"]
    assert spec["completionMode"] == "Indexed"
    (container,) = spec["template"]["spec"]["containers"]
    env = {e["name"]: e["value"] for e in container["env"]}
    assert int(env["SHARDS"]) == spec["completions"]
    assert spec["template"]["spec"]["restartPolicy"] == "Never"
    script = container["args"][0]
    assert '--shard="$JOB_COMPLETION_INDEX/$SHARDS" .' in script
    assert script.startswith("cd /data\n") and container["command"][-1] == "-ec"
    assert script.rstrip().splitlines()[-1].startswith('mv "/out/shard-$JOB_COMPLETION_INDEX.part"')
    mounts = {m["mountPath"] for m in container["volumeMounts"]}
    assert mounts == {"/data", "/out"}


def test_the_pods_script_run_for_every_index_gives_the_whole_manifest(tmp_path, zyvrel_bin):
    # The pods' script under /bin/sh, as the container runs it, with the volumes as folders here.
    container = indexed_job()["spec"]["template"]["spec"]["containers"][0]
    data, out = make_tree(tmp_path / "data"), tmp_path / "out"
    out.mkdir()
    script = container["args"][0].replace("/data", str(data)).replace("/out", str(out))
    env = path_with(zyvrel_bin)
    shards = 4
    for k in range(shards):
        subprocess.run(container["command"] + [script], env=dict(
            env, JOB_COMPLETION_INDEX=str(k), SHARDS=str(shards)), check=True,
            timeout=RUN_TIMEOUT)
    assert sorted(p.name for p in out.iterdir()) == [f"shard-{k}.sums" for k in range(shards)]
    merged = subprocess.run(["sort", "-s", "-k1.67"] + [str(out / f"shard-{k}.sums")
                                                         for k in range(shards)],
                            env=env, stdout=subprocess.PIPE, check=True,
                            timeout=RUN_TIMEOUT).stdout
    assert merged == reference_manifest(data)
