# The private crash folder below the temporary folder: made with mode 0700 at start, never
# followed through a link, never taken over from another user; the program runs on either way.
import os
import stat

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
