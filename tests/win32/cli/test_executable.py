# The Windows program as a file, both the tested build and the release zip's: a PE32 i386
# console executable for Windows 7 and later that imports only system DLLs (the delay-loaded ones
# listed in its delay-import directory), carries exactly its manifest, its icon and its version
# block as resources, and holds no name of the machine it was built on. Read with the small PE
# reader of our own (peimage.py), so nothing here needs Wine.
import os
import re
import struct
import tempfile
import zipfile
from pathlib import Path

import pytest
from peimage import RT_GROUP_ICON, RT_ICON, RT_MANIFEST, RT_VERSION, Pe, version_block

EXE = Path(os.environ.get("ZYVREL_WIN_BIN", ""))
pytestmark = pytest.mark.skipif(not EXE.is_file(), reason="ZYVREL_WIN_BIN names no zyvrel.exe")

# DLLs that every Windows system has in its system folder.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "comctl32.dll",
    "psapi.dll", "dbghelp.dll", "wininet.dll", "wintrust.dll", "crypt32.dll", "ws2_32.dll",
    "bcrypt.dll", "msvcrt.dll", "gdi32.dll",
}
REPO = Path(__file__).resolve().parents[3]


# The supportedOS entries of an application manifest, oldest first, by their NT version.
SUPPORTED_OS = [
    ((6, 0), "Vista", "{e2011457-1546-43c5-a5fe-008deee3d3f0}"),
    ((6, 1), "7", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"),
    ((6, 2), "8", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"),
    ((6, 3), "8.1", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"),
    ((10, 0), "10", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
]
# System functions that the oldest Windows releases lack, with the release that brought them
# (the Windows SDK's "minimum supported client"): what the program imports of these decides the
# oldest system it runs on.
FIRST_RELEASE = {
    "GetTickCount64": (6, 0), "InitializeSRWLock": (6, 0), "AcquireSRWLockExclusive": (6, 0),
    "CancelIoEx": (6, 0), "GetFinalPathNameByHandleW": (6, 0), "InitOnceExecuteOnce": (6, 0),
    "SetFileInformationByHandle": (6, 0), "GetFileInformationByHandleEx": (6, 0),
    "K32GetModuleInformation": (6, 1), "K32EnumProcessModules": (6, 1),
    "K32GetModuleBaseNameA": (6, 1), "K32GetModuleFileNameExW": (6, 1),
    "QueryUnbiasedInterruptTime": (6, 1), "GetLogicalProcessorInformationEx": (6, 1),
    "CreateFile2": (6, 2), "GetSystemTimePreciseAsFileTime": (6, 2),
    "SetDefaultDllDirectories": (6, 2), "PrefetchVirtualMemory": (6, 2),
    "SetThreadDescription": (10, 0), "GetThreadDescription": (10, 0),
}


def project_version():
    text = (REPO / "CMakeLists.txt").read_text()
    return tuple(int(n) for n in re.search(r"project\(zyvrel VERSION (\d+)\.(\d+)\.(\d+)",
                                            text).groups())


def delayed_dlls():
    """The DLLs that the build delay-loads (ZYVREL_DELAYED_DLLS in CMakeLists.txt)."""
    text = (REPO / "CMakeLists.txt").read_text()
    return {n + ".dll" for n in re.search(r"set\(ZYVREL_DELAYED_DLLS ([^)]*)\)", text)[1].split()}


@pytest.fixture(scope="module", params=["tested build", "release zip"])
def exe(request):
    """The tested build's zyvrel.exe, and the one in the release zip (built for it)."""
    if request.param == "tested build":
        return EXE.read_bytes()
    z = request.getfixturevalue("release_zip")
    with zipfile.ZipFile(z.path) as zf:
        return zf.read(f"{z.folder}/zyvrel.exe")


@pytest.fixture(scope="module")
def pe(exe):
    return Pe(exe)


def test_is_a_32_bit_console_program_that_imports_only_system_dlls(pe):
    assert pe.machine == 0x14C and pe.magic == 0x10B  # i386, PE32
    assert pe.subsystem == 3  # the console subsystem
    imported = {n.lower() for n in pe.imports()}
    assert imported and imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS


def test_delay_import_directory_lists_the_delay_loaded_dlls(pe):
    delayed = {dll.lower(): functions for dll, functions in pe.delay_imports()}
    # The report's DLLs are always delay-loaded: the folder window, the dump, the upload and the
    # signature check.
    assert {"shell32.dll", "dbghelp.dll", "wininet.dll", "wintrust.dll"} <= set(delayed), delayed
    assert set(delayed) <= delayed_dlls(), set(delayed) - delayed_dlls()
    # None of them is bound at the start as well: that would load it before the library search
    # is restricted.
    assert not set(delayed) & {n.lower() for n in pe.imports()}
    assert "MiniDumpWriteDump" in delayed["dbghelp.dll"]
    assert "WinVerifyTrust" in delayed["wintrust.dll"]


def test_resources_are_the_manifest_the_icon_and_the_version(pe):
    res = pe.resources()
    assert {k[0] for k in res} == {RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST}
    manifest = res[(RT_MANIFEST, 1, 1033)].decode()
    for needed in (
        'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
        'publicKeyToken="6595b64144ccf1df"',
        'level="asInvoker" uiAccess="false"',
        ">true</dpiAware>", ">true</longPathAware>",
    ):
        assert needed in manifest, needed
    assert re.search(r'<assemblyIdentity version="1\.0\.0\.0" processorArchitecture="\*" '
                     r'name="[^"]+" type="win32"/>', manifest)
    group = [v for k, v in res.items() if k[0] == RT_GROUP_ICON]
    assert len(group) == 1
    count = struct.unpack_from("<HHH", group[0])[2]
    # A group entry's width byte holds 0 for 256 pixels.
    sizes = sorted(group[0][6 + 14 * i] or 256 for i in range(count))
    assert sizes == [16, 32, 48, 256]
    icons = [v for k, v in res.items() if k[0] == RT_ICON]
    assert len(icons) == 4
    big = [i for i in icons if i[:8] == b"\x89PNG\r\n\x1a\n" and i[16:24] == struct.pack(">II", 256, 256)]
    assert len(big) == 1


def test_version_block_names_the_product_its_version_and_copyright(pe):
    (block,) = [v for k, v in pe.resources().items() if k[0] == RT_VERSION]
    file_version, product_version, texts = version_block(block)
    version = project_version()
    assert file_version == product_version == version + (0,)
    dotted = ".".join(map(str, version))
    copyright_line = next(line for line in (REPO / "LICENSE").read_text().splitlines()
                          if line.startswith("Copyright "))
    assert {k[1]: v for k, v in texts.items() if k[0] == "040904b0"} == {
        "CompanyName": "Zyvrel developers",
        "FileDescription": "Zyvrel file digests",
        "FileVersion": dotted,
        "InternalName": "zyvrel",
        "LegalCopyright": copyright_line,
        "OriginalFilename": "zyvrel.exe",
        "ProductName": "Zyvrel",
        "ProductVersion": dotted,
    }


def test_oldest_windows_in_header_manifest_and_readme_is_what_the_imports_need(pe):
    imported = {f for _, functions in pe.import_table() + pe.delay_imports() for f in functions}
    needed = max(FIRST_RELEASE.get(f, (5, 1)) for f in imported)
    assert needed == (6, 1)  # K32GetModuleInformation and the other K32 process functions
    assert pe.os_version == pe.subsystem_version == needed
    manifest = pe.resources()[(RT_MANIFEST, 1, 1033)].decode()
    listed = [(version, name) for version, name, guid in SUPPORTED_OS if guid in manifest]
    assert listed == [(v, n) for v, n, _ in SUPPORTED_OS if v >= needed], listed
    name = next(n for v, n, _ in SUPPORTED_OS if v == needed)
    stated = re.findall(r"Windows (Vista|7|8\.1|8|10|11) or later", (REPO / "README.md").read_text())
    assert stated and set(stated) == {name}, stated


def build_machine_folders():
    """Folders of this machine that a build could leave in the program: the sources, the build
    folders, the cross compiler's, the temporary folder and the home folder."""
    folders = {REPO, EXE.resolve().parent, Path("/usr/i686-w64-mingw32"), Path("/usr/lib/gcc"),
               Path(tempfile.gettempdir()).resolve(), Path.home()}
    return {str(f) for f in folders if len(str(f)) > 1}


def test_holds_no_folder_of_the_build_machine(exe):
    # Every spelling a path can have in the program: / or \ between names, as bytes (UTF-8 or
    # ASCII) or UTF-16, any letter case; the name of a symbol made from a path (/ as _) too.
    lower = exe.lower()
    for folder in build_machine_folders():
        for spelling in {folder, folder.replace("/", "\\"), folder.replace("/", "_")}:
            for needle in (spelling.lower().encode(), spelling.lower().encode("utf-16-le")):
                assert needle not in lower, (folder, spelling)
    # No configuration file, engine or module folder of libcrypto in a build folder either: its
    # compiled-in folders are the fixed ones below C:\Windows.
    for found in re.findall(rb"(?:OPENSSLDIR|ENGINESDIR|MODULESDIR): \"([^\"]*)\"", exe):
        assert found.startswith(b"C:/Windows/zyvrel-openssl"), found
