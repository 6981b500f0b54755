# Arguments that name an entry as typed: '*' and '?' are ordinary name characters on Linux, so an
# argument that names an existing entry is that entry and only one that names nothing is a
# pattern; a dangling link is an entry too, a file that fails to open, not a missing name.
import os

from conftest import parse


def names(run):
    listing = parse(run.out)
    return sorted(name for files in listing.digests().values() for name in files)


def test_names_with_wildcards_are_the_entries_they_name(zyvrel, tmp_path):
    for name in ["st*r", "stXr", "q?", "qq"]:
        (tmp_path / name).write_bytes(name.encode())
    # As `find . -type f | xargs zyvrel` hands them over: each file once, four results.
    run = zyvrel.run("./st*r", "./stXr", "./q?", "./qq", cwd=tmp_path)
    assert run.rc == 0, run
    assert names(run) == [b"q?", b"qq", b"st*r", b"stXr"]
    assert parse(run.out).files == 4


def test_a_name_that_names_nothing_is_a_pattern(zyvrel, tmp_path):
    for name in ["st*r", "stXr", "q?", "qq"]:
        (tmp_path / name).write_bytes(name.encode())
    run = zyvrel.run("--non_stop", "st*", "x?", "q*", cwd=tmp_path)
    assert names(run) == [b"q?", b"qq", b"st*r", b"stXr"]
    assert parse(run.out).messages() == [b'"%s/x?" not found' % os.fsencode(tmp_path)]


def test_a_file_named_star_is_itself_and_its_folder_is_every_file(zyvrel, tmp_path):
    folder = tmp_path / "d"
    folder.mkdir()
    for name in ["*", "a", "b"]:
        (folder / name).write_bytes(name.encode())
    assert names(zyvrel.run(str(folder / "*"))) == [b"*"]
    assert names(zyvrel.run(str(folder))) == [b"*", b"a", b"b"]
    # A folder whose name holds a wildcard is that folder.
    starred = tmp_path / "e*"
    starred.mkdir()
    (starred / "c").write_bytes(b"c")
    (tmp_path / "eX").mkdir()
    (tmp_path / "eX" / "x").write_bytes(b"x")
    assert names(zyvrel.run(str(starred))) == [b"c"]


def test_a_dangling_link_is_a_failing_file_as_argument_and_through_a_pattern(zyvrel, tmp_path):
    os.symlink("nowhere", tmp_path / "dangle")
    (tmp_path / "good").write_bytes(b"good")
    direct = zyvrel.run("dangle", "good", cwd=tmp_path)
    assert direct.rc == 1, direct
    listing = parse(direct.out)
    assert listing.messages() == [b'Can\'t open "dangle" (2)']
    assert names(direct) == [b"good"]  # the run goes on to the next argument
    through = zyvrel.run("dang*", "good", cwd=tmp_path)
    assert through.rc == 1
    assert parse(through.out).messages() == listing.messages()
    assert names(through) == [b"good"]
