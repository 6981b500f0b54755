"""The crash reporter of the Windows build under Wine: a program that faults on purpose
(zyvrel_faulter.exe) leaves one 32-bit exception log entry per crash and a zlib-compressed
minidump beside it in the temporary folder, and ends with the exception code as its exit code.

The faulter runs inside `cmd /v:on /c` so that it gets a temporary folder of the test's own
(TMP and TEMP; Wine sets them from the registry for a program started from Unix) and so that its
whole 32-bit exit code can be read back (Wine passes on only the low byte). The prefix has no
crash debugger, and explorer is switched off for these runs: no folder window outlives them."""

import os
import re
import zlib
from pathlib import Path

import pytest

from conftest import win_path

# Wine's explorer would open the folder window after the first crash and outlive the run.
NO_FOLDER_WINDOW = {"WINEDLLOVERRIDES": "winemenubuilder.exe=d;mscoree,mshtml=;explorer.exe=d"}


@pytest.fixture(scope="session")
def faulter():
    path = os.environ.get("ZYVREL_WIN_FAULTER")
    if not path or not Path(path).is_file():
        pytest.skip("ZYVREL_WIN_FAULTER names no built zyvrel_faulter.exe")
    return Path(path).resolve()


def crash(wine, faulter, mode, temp):
    """Runs the faulter with temp as its temporary folder; returns its exit code (unsigned)."""
    temp_w = win_path(temp)
    line = (f"set TMP={temp_w}&& set TEMP={temp_w}&& {win_path(faulter)} {mode}"
            " & echo exit=!errorlevel!")
    run = wine.run("cmd", "/v:on", "/c", line, env=NO_FOLDER_WINDOW)
    found = re.findall(rb"exit=(-?\d+)", run.out)
    assert found, (run.out, run.err)
    return int(found[-1]) & 0xFFFFFFFF


# ---- the entry's layout -------------------------------------------------------------------------

DATE = r"\d+/\d\d/\d\d \d\d:\d\d:\d\d"
P = r"[0-9A-F]{8}"      # %p of a 32-bit address
X8 = r"[0-9a-f]{8}"     # %08x
WORD_LINE = rf"(?:{P} ){{7}}{P}\r\n"
REGISTERS = ["Eax", "Ebx", "Ecx", "Edx", "Esi", "Edi", "Ebp", "Esp", "Eip"]
ROW = r"(?: [0-9a-f]{8}){1,8}\r\n| \.{8}\r\n"
# A register's block: its own line end, then the rows of the 32 bytes below, at and above it.
BLOCK = rf"\r\n   (?:{ROW})(?:{'|'.join(REGISTERS)})(?:{ROW})   (?:{ROW})"

ENTRY = re.compile(
    r"------ Zyvrel ver5\.2\.6 -----\r\n"
    rf" Date        : {DATE}\r\n"
    rf" Start       : {DATE}\r\n"
    r" OS Infos    : [0-9a-f]{2}(?:/[0-9a-f]{2,}){5}\r\n"
    rf" Mod Addr    : (?P<base>{P})\r\n"
    rf" Mod Date    : {DATE}\r\n"
    r" Mod Size    : -?\d+\r\n"
    r" Build Date  : \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\r\n"
    r" Hash        : (?:[0-9a-f]{32}|00)\r\n"
    rf" Code/Addr   : (?P<code>[0-9A-F]+) / (?P<addr>{P})\r\n"
    rf" AX/BX/CX/DX : {X8} / {X8} / {X8} / {X8}\r\n"
    rf" SI/DI/BP/SP : {X8} / {X8} / {X8} / (?P<esp>{X8})\r\n"
    r"----- pre stack info ---\r\n"
    rf"(?P<pre>(?:{WORD_LINE}){{8}})?"
    r"------- stack info -----\r\n"
    rf"(?P<stack>(?:{WORD_LINE})*)"
    r"---- reg point info ----"
    rf"(?P<rows>(?:{BLOCK})*)"
    r"---- dump info ----\r\n"
    r"(?: size=(?P<size>\d+) flags=(?P<flags>[0-9a-f]+)\r\n)?"
    r"\r\n---- back trace info ----\r\n"
    r"(?P<trace>(?:[ \d]\d: [^\r\n]*\r\n)*)"
    r"------------------------\r\n\r\n")

TRACE_LINE = re.compile(rf"([ \d]\d): ({P})(?: : ([ 0-9a-f]{{8}}) : (\S+))?")


def entries(log):
    """The log's entries; the whole file must be made of them, back to back."""
    text = log.read_bytes().decode("ascii")
    found, at = [], 0
    while at < len(text):
        m = ENTRY.match(text, at)
        assert m, f"no entry at byte {at}:\n{text[at:at + 3000]}"
        found.append(m)
        at = m.end()
    return found


def check_entry(m, code):
    assert int(m["code"], 16) == code
    # The blocks in register order; the stack pointer always points into readable memory.
    names = re.findall(r"\r\n(E[a-z]{2}) ", m["rows"])
    assert names == [r for r in REGISTERS if r in names]
    assert "Esp" in names
    assert m["stack"].count("\r\n") in (8, 16, 24, 32)
    # Back trace: consecutive indexes from 0; every frame of the faulter lies at its offset from
    # the load address that the header names.
    base = int(m["base"], 16)
    lines = m["trace"].splitlines()
    parsed = [TRACE_LINE.fullmatch(line) for line in lines]
    assert all(parsed), lines
    assert [int(p[1]) for p in parsed] == list(range(len(parsed)))
    own = [p for p in parsed if p[4] == "zyvrel_faulter.exe"]
    assert own, lines
    for p in own:
        assert int(p[2], 16) - int(p[3], 16) == base, p[0]


def check_dump(dump, size):
    packed = dump.read_bytes()
    assert packed[0] == 0x78
    plain = zlib.decompress(packed)
    assert len(plain) == size
    assert plain[:4] == b"MDMP"


FAULTS = [
    ("null", 0xC0000005),
    ("breakpoint", 0x80000003),
    ("invparam", 0x80000003),
    ("div0", 0xC0000094),
    ("ill", 0xC000001D),
    ("overflow", 0xC00000FD),
]


@pytest.mark.parametrize("mode,code", FAULTS, ids=[f[0] for f in FAULTS])
def test_a_crash_writes_its_entry_and_a_compressed_dump(wine, faulter, tmp_path, mode,
                                                        code):
    temp = tmp_path / "temp"
    temp.mkdir()
    assert crash(wine, faulter, mode, temp) == code
    assert sorted(p.name for p in temp.iterdir()) == ["zyvrel_exception.dmp",
                                                       "zyvrel_exception.log"]
    [entry] = entries(temp / "zyvrel_exception.log")
    check_entry(entry, code)
    assert entry["size"], "no dump was written"
    check_dump(temp / "zyvrel_exception.dmp", int(entry["size"]))


def image_bytes(exe, rva, n):
    """n bytes of a PE file's image at rva, read from the section that holds them."""
    data = exe.read_bytes()
    pe = int.from_bytes(data[0x3C:0x40], "little")
    sections = int.from_bytes(data[pe + 6:pe + 8], "little")
    table = pe + 24 + int.from_bytes(data[pe + 20:pe + 22], "little")
    for i in range(sections):
        s = data[table + 40 * i:table + 40 * (i + 1)]
        virtual = int.from_bytes(s[12:16], "little")
        raw_size = int.from_bytes(s[16:20], "little")
        raw_at = int.from_bytes(s[20:24], "little")
        if virtual <= rva and rva + n <= virtual + raw_size:
            return data[raw_at + rva - virtual:raw_at + rva - virtual + n]
    raise AssertionError(f"rva {rva:#x} lies in no section")


def test_a_null_write_shows_the_faulting_code(wine, faulter, tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    assert crash(wine, faulter, "null", temp) == 0xC0000005
    [entry] = entries(temp / "zyvrel_exception.log")
    # The exception address is the faulting store, where Eip points: its row shows the
    # faulter's own code there, word by word in memory order.
    addr = int(entry["addr"], 16)
    code = image_bytes(faulter, addr - int(entry["base"], 16), 32)
    row = "Eip" + "".join(" " + code[i:i + 4].hex() for i in range(0, 32, 4)) + "\r\n"
    assert "\r\n" + row in entry["rows"]


def test_two_crashes_append_two_entries_and_the_dump_is_the_last(wine, faulter,
                                                                 tmp_path):
    temp = tmp_path / "temp"
    temp.mkdir()
    assert crash(wine, faulter, "null", temp) == 0xC0000005
    assert crash(wine, faulter, "div0", temp) == 0xC0000094
    first, second = entries(temp / "zyvrel_exception.log")
    check_entry(first, 0xC0000005)
    check_entry(second, 0xC0000094)
    check_dump(temp / "zyvrel_exception.dmp", int(second["size"]))
