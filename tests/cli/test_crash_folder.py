# The private crash folder below the temporary folder: made with mode 0700 at start, never
# followed through a link, never taken over from another user; the program runs on either way.
import os
import signal
import stat
import subprocess

import pytest

from conftest import nobody_ids


@pytest.fixture
def tmpdir_env(tmp_path):
    root = tmp_path / "tmp"
    root.mkdir()
    return root, {"TMPDIR": str(root)}, root / f"zyvrel-{os.geteuid()}"


def test_made_private(zyvrel, tmpdir_env):
    root, env, folder = tmpdir_env
    assert zyvrel.run("--ver", env=env).rc == 0
    st = os.lstat(folder)
    assert stat.S_ISDIR(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o700
    assert st.st_uid == os.geteuid()
    assert os.listdir(folder) == []  # nothing is written there before a crash


def test_open_folder_of_our_own_is_tightened(zyvrel, tmpdir_env):
    root, env, folder = tmpdir_env
    folder.mkdir()
    os.chmod(folder, 0o777)
    assert zyvrel.run("--ver", env=env).rc == 0
    assert stat.S_IMODE(os.lstat(folder).st_mode) == 0o700


@pytest.mark.parametrize("kind", ["folder", "dangling"])
def test_link_is_not_followed(zyvrel, tmpdir_env, kind):
    root, env, folder = tmpdir_env
    target = root / "target"
    if kind == "folder":
        target.mkdir()
        os.chmod(target, 0o755)
    folder.symlink_to(target)
    run = zyvrel.run("--ver", env=env)
    assert run.rc == 0 and run.out == b""
    assert folder.is_symlink()
    if kind == "folder":
        assert stat.S_IMODE(os.stat(target).st_mode) == 0o755 and os.listdir(target) == []
    else:
        assert not os.path.lexists(target)


def test_someone_elses_folder_is_left_alone(zyvrel, tmpdir_env):
    if os.geteuid() != 0:
        pytest.skip("needs root to hand a folder to another user")
    root, env, folder = tmpdir_env
    folder.mkdir()
    os.chmod(folder, 0o777)
    uid, gid = nobody_ids()
    os.chown(folder, uid, gid)
    run = zyvrel.run("--ver", env=env)
    assert run.rc == 0 and run.out == b""
    st = os.lstat(folder)
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (uid, 0o777)
    assert os.listdir(folder) == []


# Entries left in the folder while it was open to others: only a regular file of the user's own
# with one link is written into; anything else is removed and the file made anew (a folder is
# left, and that file skipped). Nothing may make the crashed process wait.
LOG, DUMP = "zyvrel_exception.log", "zyvrel_exception.dmp"
PLANTS = ["fifo", "own_hard_link", "foreign_hard_link", "symlink", "folder"]


def plant(folder, name, kind, outside):
    """Puts an entry of kind at folder/name; returns the file it reaches, if any."""
    path = folder / name
    if kind == "fifo":
        os.mkfifo(path, 0o666)
        return None
    if kind == "folder":
        path.mkdir()
        return None
    target = outside / f"target-{name}"
    target.write_bytes(b"someone else's data\n")
    if kind == "foreign_hard_link":
        if os.geteuid() != 0:
            pytest.skip("needs root to hand a file to another user")
        os.chown(target, *nobody_ids())
    if kind == "symlink":
        path.symlink_to(target)
    else:
        os.link(target, path)
    return target


@pytest.fixture
def planted(tmpdir_env, request):
    """The folder opened to others, an entry of the given kind at both crash files' names."""
    root, env, folder = tmpdir_env
    folder.mkdir()
    os.chmod(folder, 0o777)
    outside = root / "outside"
    outside.mkdir()
    targets = [plant(folder, name, request.param, outside) for name in (LOG, DUMP)]
    return env, folder, request.param, [t for t in targets if t]


def own_sole_file(path):
    st = os.lstat(path)
    return stat.S_ISREG(st.st_mode) and st.st_uid == os.geteuid() and st.st_nlink == 1


@pytest.mark.parametrize("planted", PLANTS, indirect=True)
def test_start_clears_planted_entries(zyvrel, planted):
    env, folder, kind, targets = planted
    assert zyvrel.run("--ver", env=env).rc == 0
    assert sorted(os.listdir(folder)) == ([DUMP, LOG] if kind == "folder" else [])
    for t in targets:
        assert t.read_bytes() == b"someone else's data\n"


@pytest.mark.parametrize("planted", PLANTS, indirect=True)
def test_crash_never_writes_into_planted_entries(planted):
    env, folder, kind, targets = planted
    # The whole way, start and crash; the handler's own check has its unit test.
    faulter = os.environ.get("ZYVREL_FAULTER")
    if not faulter:
        pytest.fail("ZYVREL_FAULTER is not set (ctest sets it)", pytrace=False)
    run = subprocess.run([faulter, "null"], env={**env, "PATH": "/nonexistent"},
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert run.returncode == -signal.SIGSEGV, run
    for t in targets:
        assert t.read_bytes() == b"someone else's data\n"
    if kind == "folder":
        assert (folder / LOG).is_dir() and (folder / DUMP).is_dir()
        return
    assert own_sole_file(folder / LOG) and own_sole_file(folder / DUMP)
    assert (folder / LOG).read_bytes().count(b"---- back trace info ----") == 1
