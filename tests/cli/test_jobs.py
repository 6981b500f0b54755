# Several files at once (--jobs): a parallel run prints exactly what a serial run prints, on a
# tree with failing files and folders, odd names and --recur, with and without --non_stop.
import os
import re

import pytest

from conftest import require_denied

TOTAL = re.compile(rb"\nTotal: (\d+)files, (\d+\.\d)MiB, [^\n]*\n\Z")


def comparable(run):
    """stdout without the total line's time and rate, which differ from run to run."""
    m = TOTAL.search(run.out)
    assert m, run.out[-300:]
    return run.out[:m.start()], m.group(1), m.group(2)


@pytest.fixture
def mixed_tree(public_tmp):
    """Folders of files of many sizes (empty ones too), odd names, files that cannot be read
    and a folder that cannot be listed, spread so that failures fall before, between and after
    other entries in directory order."""
    root, exe, preexec = public_tmp
    top = root / "t"
    names = ["plain", "new\nline", "tab\there", b"bytes\xff\xfe", "$'quoted", "space d"]
    seed = 0
    for d, count in [(d, 30) for d in range(6)] + [(d, 10) for d in (1, 3, 5)]:
        folder = top / f"d{d}" / ("sub" if count == 10 else "")
        os.makedirs(folder, exist_ok=True)
        for i in range(count):
            seed += 1
            size = (seed * 7919) % 200000 if i % 5 else 0
            name = names[i % len(names)]
            name = (name + b"%d" % i) if isinstance(name, bytes) else f"{name}{i}"
            with open(os.path.join(os.fsencode(folder), os.fsencode(name)), "wb") as f:
                f.write(os.urandom(size))
    bad = []
    for d in (1, 3, 4):
        folder = top / f"d{d}"
        files = sorted(p for p in folder.iterdir() if p.is_file())
        target = files[len(files) // 3] if files else None
        if target:
            os.chmod(target, 0)
            bad.append(target)
    locked = top / "d2"
    os.chmod(locked, 0)
    require_denied(str(locked), preexec)
    if bad:
        require_denied(str(bad[0]), preexec)
    return top, exe, preexec


@pytest.mark.parametrize("recur", [True, False], ids=["recur", "flat"])
@pytest.mark.parametrize("stop", [True, False], ids=["stop_on_error", "non_stop"])
def test_parallel_run_prints_what_a_serial_run_prints(zyvrel, mixed_tree, stop, recur):
    top, exe, preexec = mixed_tree
    args = (["--recur"] if recur else []) + ([] if stop else ["--non_stop"])
    folders = [top, top / "d1", top / "d3" / "sub", top / "d4"]
    runs = {jobs: zyvrel.run(f"--jobs={jobs}", "--md5", *args, *folders, exe=exe,
                             preexec_fn=preexec) for jobs in (1, 2, 7)}
    serial = runs[1]
    assert serial.rc == 1 and b"(13)" in serial.out
    assert (b'd2/*" not found' in serial.out) == recur
    for jobs, run in runs.items():
        assert (run.rc, run.err) == (serial.rc, serial.err), jobs
        assert comparable(run) == comparable(serial), jobs


@pytest.mark.parametrize("fmt", ["--format=gnu", "--format=bsd"])
def test_parallel_interchange_output_is_serial_output(zyvrel, mixed_tree, fmt):
    top, exe, preexec = mixed_tree
    runs = [zyvrel.run(f"--jobs={jobs}", "--non_stop", "--recur", fmt, top, exe=exe,
                       preexec_fn=preexec) for jobs in (1, 5)]
    assert runs[0].rc == runs[1].rc == 1
    assert runs[0].out == runs[1].out and runs[0].err == runs[1].err


@pytest.mark.parametrize("word", ["--jobs=0", "--jobs=", "--jobs=x", "--jobs=257", "--jobs"])
def test_bad_jobs_value_is_a_usage_error(zyvrel, tmp_path, word):
    (tmp_path / "f").write_bytes(b"x")
    run = zyvrel.run(word, tmp_path / "f")
    assert run.rc == 255 and run.out == b"" and b"Usage" in run.err


def test_jobs_setting_from_the_environment(zyvrel, tmp_path):
    """ZYVREL_JOBS sets the default; --jobs wins; a value that is no count is passed over."""
    for i in range(40):
        (tmp_path / f"f{i}").write_bytes(b"%d" % i * i)
    want = comparable(zyvrel.run("--jobs=1", tmp_path))
    for env, args in [({"ZYVREL_JOBS": "3"}, []), ({"ZYVREL_JOBS": "junk"}, []),
                      ({"ZYVREL_JOBS": "0"}, ["--jobs=2"])]:
        run = zyvrel.run(*args, tmp_path, env=env)
        assert run.rc == 0 and comparable(run) == want, env
