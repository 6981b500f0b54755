# The release zip that scripts/package-win32.sh makes (the conftest's release_zip: a release build
# with a key and a report host of its own), and cpack's refusal of the tested build, which carries
# the test key and the test report service. The program inside is checked as a file by
# test_executable.py.
import os
import subprocess
import zipfile
from pathlib import Path

from conftest import RELEASE_HOST, REPO
from zyvrel_output import VERSION_TEXT

BOM = b"\xef\xbb\xbf"


def windows_text(*sources):
    """What the zip's text for these sources must hold: a byte-order mark, the sources one after
    the other (a blank line between two), CR LF line ends."""
    parts = [Path(s).read_bytes().replace(b"\r\n", b"\n") for s in sources]
    return BOM + b"\n".join(parts).replace(b"\n", b"\r\n")


def test_zip_holds_the_program_readme_license_and_notices(release_zip):
    top = release_zip.folder
    version = (REPO / "CMakeLists.txt").read_text().split("project(zyvrel VERSION ")[1].split()[0]
    assert top == f"zyvrel-{version}-win32"
    with zipfile.ZipFile(release_zip.path) as zf:
        files = {i.filename: zf.read(i) for i in zf.infolist() if not i.is_dir()}
    assert set(files) == {f"{top}/{n}" for n in ("zyvrel.exe", "zyvrel.exe.sig", "README.txt",
                                                  "LICENSE.txt", "THIRD-PARTY-NOTICES.txt")}
    assert files[f"{top}/zyvrel.exe"][:2] == b"MZ"
    assert files[f"{top}/README.txt"] == windows_text(REPO / "README.md")
    assert files[f"{top}/LICENSE.txt"] == windows_text(REPO / "LICENSE")
    notices = files[f"{top}/THIRD-PARTY-NOTICES.txt"]
    assert notices.startswith(windows_text(REPO / "packaging" / "THIRD-PARTY-NOTICES-win32"))
    # Every library built in, with its license text: xxHash and zlib in the list itself, then
    # OpenSSL's Apache license and the mingw-w64 runtime's notices.
    for needed in (b"Yann Collet", b"Jean-loup Gailly", b"Apache License",
                   b"Version 2.0, January 2004", b"Upstream-Name: mingw-w64",
                   b"mingw-w64-libraries/winpthreads"):
        assert needed in notices, needed
    assert b"\n" not in notices.replace(b"\r\n", b"")


def test_release_program_carries_the_release_settings_and_its_signature(release_zip, wine,
                                                                          tmp_path):
    with zipfile.ZipFile(release_zip.path) as zf:
        exe = zf.read(f"{release_zip.folder}/zyvrel.exe")
        sig = zf.read(f"{release_zip.folder}/zyvrel.exe.sig")
    (tmp_path / "zyvrel.exe.sig").write_bytes(sig)
    # The release key (its base64 body) and the report host are built in; the tests' service
    # on 127.0.0.1 and its CA are not.
    body = b"".join(release_zip.public_key.read_bytes().splitlines()[1:-1])
    assert body in exe.replace(b"\n", b"")
    assert RELEASE_HOST.encode() in exe
    assert b"127.0.0.1" not in exe and b"test-upload" not in exe
    path = tmp_path / "zyvrel.exe"
    path.write_bytes(exe)
    # The signature is the release key's over the very program in the zip.
    verify = subprocess.run(["openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                             release_zip.public_key, "-in", path, "-sigfile", path.with_suffix(
                                 ".exe.sig")], capture_output=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    r = wine.run(str(path), "--ver")
    assert r.rc == 0 and r.err_text().startswith(VERSION_TEXT), r.err_text()


def test_cpack_refuses_the_tested_build(tmp_path):
    build = Path(os.environ["ZYVREL_WIN_BIN"]).resolve().parent
    run = subprocess.run(["cpack", "-G", "ZIP", "-B", str(tmp_path)], cwd=build,
                         capture_output=True, text=True, timeout=300)
    said = run.stdout + run.stderr
    assert run.returncode != 0
    assert "this build is not for a package; it carries" in said
    assert "the test signing key" in said and "the test report service" in said
    assert not list(tmp_path.glob("*.zip"))
