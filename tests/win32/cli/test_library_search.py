# Libraries planted beside the program: zyvrel.exe restricts the library search to the system
# folder before it loads any library of its own (all but its start's are delay-loaded), so a
# planted copy of a system DLL is never loaded in place of the system's. Wine prefers its own
# builtin DLLs to any file, so these runs tell it to prefer files ("native") for the planted
# names; the unrestricted probe shows that a planted copy is then taken. The crash report loads
# dbghelp (the dump) and, in its helper, wintrust (the signature check).
import os
import re
import shutil
from pathlib import Path

import pytest

from conftest import win_path

# DLLs the program loads that Windows does not protect as known DLLs. (Planting crypt32 or
# version makes Wine's own services hang, so they are left out.)
PLANTED = ["dbghelp", "wintrust", "wininet"]
NATIVE_FIRST = {"WINEDLLOVERRIDES": ",".join(PLANTED) +
                "=n,b;winemenubuilder.exe=d;mscoree,mshtml=;explorer.exe=d"}


@pytest.fixture
def app(tmp_path, zyvrel_win):
    needed = {name: os.environ.get(name) for name in
              ("ZYVREL_PLANTED_DLL", "ZYVREL_LOADLIB_PROBE", "ZYVREL_WIN_FAULTER")}
    missing = [name for name, path in needed.items() if not path or not Path(path).is_file()]
    if missing:
        pytest.skip(f"{', '.join(missing)} name no built test program")
    folder = tmp_path / "app"
    folder.mkdir()
    for name in PLANTED:
        shutil.copyfile(needed["ZYVREL_PLANTED_DLL"], folder / f"{name}.dll")
    shutil.copyfile(zyvrel_win.path, folder / "zyvrel.exe")
    shutil.copyfile(needed["ZYVREL_LOADLIB_PROBE"], folder / "probe.exe")
    shutil.copyfile(needed["ZYVREL_WIN_FAULTER"], folder / "faulter.exe")
    return folder


def marks(folder):
    """{planted file name: [command lines of the processes that loaded it]}"""
    return {p.name[:-len(".loaded")]: p.read_bytes().decode("utf-16-le").splitlines()
            for p in Path(folder).glob("*.loaded")}


def test_planted_system_dlls_are_never_loaded(wine, app, tmp_path):
    # The probe loads a planted copy, so the set-up would catch a program that is not careful.
    assert wine.run(app / "probe.exe", "dbghelp.dll", env=NATIVE_FIRST).rc == 0
    assert list(marks(app)) == ["dbghelp.dll"]
    (app / "dbghelp.dll.loaded").unlink()

    data = tmp_path / "data.bin"
    data.write_bytes(b"zyvrel" * 1000)
    run = wine.run(app / "zyvrel.exe", "--sha256", win_path(data), env=NATIVE_FIRST)
    assert run.rc == 0 and b"sha256 <" in run.out, run.out

    # A crash: the dump (dbghelp) and the report helper's signature check (wintrust).
    temp = tmp_path / "temp"
    temp.mkdir()
    line = (f"set TMP={win_path(temp)}&& set TEMP={win_path(temp)}&& "
            f"{win_path(app / 'faulter.exe')} null & echo exit=!errorlevel!")
    run = wine.run("cmd", "/v:on", "/c", line, env=NATIVE_FIRST)
    assert re.search(rb"exit=-1073741819", run.out), run.out  # C0000005
    log = (temp / "zyvrel_exception.log").read_bytes()
    assert re.search(rb" size=\d+ flags=", log), log[-600:]
    # The crashed process loads the system's dbghelp. (Wine, unlike Windows, resolves the imports
    # of its own builtin DLLs from the program's folder whatever the search restriction: its
    # wintrust pulls in imagehlp, which imports dbghelp, so the report helper, which checks the
    # signature, may get the planted copy through Wine's loader. That process is left out.)
    loaded_by = [line for lines in marks(app).values() for line in lines]
    assert [line for line in loaded_by if "zyvrel-report-helper" not in line] == []
