# The Windows program as a file: a PE32 i386 console executable that imports only system DLLs and
# carries exactly its manifest and its icon as resources. Read with a small PE parser of our own,
# so nothing here needs Wine.
import os
import re
import struct
from pathlib import Path

import pytest

EXE = Path(os.environ.get("ZYVREL_WIN_BIN", ""))
pytestmark = pytest.mark.skipif(not EXE.is_file(), reason="ZYVREL_WIN_BIN names no zyvrel.exe")

# DLLs that every Windows system has in its system folder.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "comctl32.dll",
    "psapi.dll", "dbghelp.dll", "wininet.dll", "wintrust.dll", "crypt32.dll", "ws2_32.dll",
    "bcrypt.dll", "msvcrt.dll", "gdi32.dll",
}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0"
        self.machine, nsect, _, _, _, optsize, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, opt + 92)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsect):
            s = opt + optsize + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), raw))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(hex(rva))

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode()

    def imports(self):
        rva = self.dirs[1][0]
        names = []
        while True:
            desc = struct.unpack_from("<IIIII", self.data, self.off(rva))
            if desc == (0, 0, 0, 0, 0):
                return names
            names.append(self.cstr(desc[3]))
            rva += 20

    def resources(self):
        """{(type, id, language): bytes} of the resource tree's leaves."""
        base_rva = self.dirs[2][0]
        base = self.off(base_rva)
        found = {}

        def walk(at, path):
            named, ids = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (ident,))
                else:
                    rva, size = struct.unpack_from("<II", self.data, base + target)
                    o = self.off(rva)
                    found[path + (ident,)] = self.data[o:o + size]

        walk(0, ())
        return found


@pytest.fixture(scope="module")
def pe():
    return Pe(EXE.read_bytes())


def test_is_a_32_bit_console_program_that_imports_only_system_dlls(pe):
    assert pe.machine == 0x14C and pe.magic == 0x10B  # i386, PE32
    assert pe.subsystem == 3  # the console subsystem
    imported = {n.lower() for n in pe.imports()}
    assert imported and imported <= SYSTEM_DLLS, imported - SYSTEM_DLLS


def test_resources_are_the_manifest_and_the_icon(pe):
    res = pe.resources()
    assert {k[0] for k in res} == {RT_ICON, RT_GROUP_ICON, RT_MANIFEST}
    manifest = res[(RT_MANIFEST, 1, 1033)].decode()
    for needed in (
        'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
        'publicKeyToken="6595b64144ccf1df"',
        'level="asInvoker" uiAccess="false"',
        ">true</dpiAware>", ">true</longPathAware>",
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
    ):
        assert needed in manifest, needed
    assert re.search(r'<assemblyIdentity version="1\.0\.0\.0" processorArchitecture="\*" '
                     r'name="[^"]+" type="win32"/>', manifest)
    group = [v for k, v in res.items() if k[0] == RT_GROUP_ICON]
    assert len(group) == 1
    count = struct.unpack_from("<HHH", group[0])[2]
    sizes = sorted(group[0][6 + 14 * i] for i in range(count))
    assert sizes == [16, 32, 48]
    assert len([k for k in res if k[0] == RT_ICON]) == 3
