#!/usr/bin/env python3
"""Post-link step of the Windows program: fills the delay-import entry of the PE optional header's
data directory (ld leaves it empty; the loader never reads it, but inspection tools list the
delay-loaded DLLs from it) and, with --strip, strips the executable first.

  pe-finish.py EXE [--strip STRIP]

The descriptors are found by their symbols (__DELAY_IMPORT_DESCRIPTOR_*, one per delay-load
import library) in the linked file's COFF symbol table, so this must run on the executable as the
linker left it. They must lie back to back (dlltool puts each in .text$2, which the linker sorts
together) and be followed by a zero descriptor (the program links one in .text$2z), which ends the
table as tools read it; the entry's size counts it, as for the import directory. Anything else
fails the step and removes the executable, so a half-finished file never looks built.
"""
import os
import struct
import subprocess
import sys

DESCRIPTOR = 32
DELAY_IMPORT_ENTRY = 13
PREFIX = b"__DELAY_IMPORT_DESCRIPTOR_"


class Image:
    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        self.pe = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = self.pe + 4
        (_, nsect, _, self.symtab, self.nsyms, optsize, _) = struct.unpack_from(
            "<HHIIIHH", self.data, coff)
        self.opt = coff + 20
        if struct.unpack_from("<H", self.data, self.opt)[0] != 0x10B:
            raise ValueError("not a PE32 image")
        self.ndirs = struct.unpack_from("<I", self.data, self.opt + 92)[0]
        self.sections = []
        for i in range(nsect):
            s = self.opt + optsize + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", self.data, s + 8)
            self.sections.append((va, vsize, rawsize, raw))

    def offset(self, rva, size=1):
        for va, vsize, rawsize, raw in self.sections:
            if va <= rva and rva + size <= va + min(vsize or rawsize, rawsize):
                return raw + rva - va
        raise ValueError(f"RVA {rva:#x} is not in the file")

    def bytes_at(self, rva, size):
        o = self.offset(rva, size)
        return bytes(self.data[o:o + size])

    def cstring(self, rva):
        o = self.offset(rva)
        end = self.data.index(b"\0", o)
        return bytes(self.data[o:end])

    def symbols(self):
        """(name, rva) of every symbol defined in a section."""
        if not self.symtab or not self.nsyms:
            return []
        strings = self.symtab + 18 * self.nsyms
        found = []
        i = 0
        while i < self.nsyms:
            at = self.symtab + 18 * i
            raw = bytes(self.data[at:at + 8])
            value, section, _, _, naux = struct.unpack_from("<IhHBB", self.data, at + 8)
            if raw[:4] == b"\0\0\0\0":
                o = strings + struct.unpack_from("<I", raw, 4)[0]
                name = bytes(self.data[o:self.data.index(b"\0", o)])
            else:
                name = raw.rstrip(b"\0")
            if 0 < section <= len(self.sections):
                found.append((name, self.sections[section - 1][0] + value))
            i += 1 + naux
        return found

    def set_directory(self, index, rva, size):
        if index >= self.ndirs:
            raise ValueError("the optional header has no delay-import entry")
        struct.pack_into("<II", self.data, self.opt + 96 + 8 * index, rva, size)
        checksum_at = self.opt + 64
        if struct.unpack_from("<I", self.data, checksum_at)[0]:
            struct.pack_into("<I", self.data, checksum_at, 0)
            struct.pack_into("<I", self.data, checksum_at, pe_checksum(self.data, checksum_at))


def pe_checksum(data, checksum_at):
    """The image checksum (the CheckSum field counted as zero): a 16-bit folded sum of the file's
    little-endian words plus its length."""
    padded = bytes(data) + b"\0" * (len(data) % 2)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(data)


def delay_table(image):
    """(first RVA, count) of the delay-load descriptors, checked."""
    rvas = sorted(rva for name, rva in image.symbols() if name.startswith(PREFIX))
    if not rvas:
        return None
    for a, b in zip(rvas, rvas[1:]):
        if b - a != DESCRIPTOR:
            raise ValueError(f"delay-load descriptors at {a:#x} and {b:#x} are not adjacent")
    for rva in rvas:
        attributes, dll_name = struct.unpack_from("<II", image.bytes_at(rva, DESCRIPTOR))
        if attributes != 1 or not image.cstring(dll_name).lower().endswith(b".dll"):
            raise ValueError(f"no RVA-based delay-load descriptor at {rva:#x}")
    end = rvas[-1] + DESCRIPTOR
    if image.bytes_at(end, DESCRIPTOR) != b"\0" * DESCRIPTOR:
        raise ValueError(f"no zero descriptor ends the delay-load table at {end:#x}")
    return rvas[0], len(rvas)


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--strip"):
        raise SystemExit("usage: pe-finish.py EXE [--strip STRIP]")
    exe = argv[1]
    tmp = exe + ".finish.tmp"
    try:
        linked = Image(open(exe, "rb").read())
        table = delay_table(linked)
        if len(argv) == 4:
            subprocess.run([argv[3], "--strip-all", "-o", tmp, exe], check=True)
            image = Image(open(tmp, "rb").read())
        else:
            image = linked
        if table:
            first, count = table
            size = DESCRIPTOR * (count + 1)
            if image.bytes_at(first, size) != linked.bytes_at(first, size):
                raise ValueError("stripping moved the delay-load descriptors")
            image.set_directory(DELAY_IMPORT_ENTRY, first, size)
        with open(tmp, "wb") as out:
            out.write(image.data)
        os.chmod(tmp, os.stat(exe).st_mode)
        os.replace(tmp, exe)
    except (ValueError, OSError, subprocess.CalledProcessError) as e:
        for path in (tmp, exe):
            if os.path.exists(path):
                os.remove(path)
        raise SystemExit(f"pe-finish: {exe}: {e}")


if __name__ == "__main__":
    main(sys.argv)
