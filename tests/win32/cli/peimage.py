# A small reader of PE32 executables for the tests: headers, sections, the import and delay-import
# tables, the resource tree and the version block. Written from the PE/COFF format's description;
# no other tool's view of the file is trusted.
import struct

RT_ICON, RT_VERSION, RT_GROUP_ICON, RT_MANIFEST = 3, 16, 14, 24
DELAY_DESCRIPTOR = 32


class Pe:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[pe:pe + 4] == b"PE\0\0"
        self.machine, nsect, _, _, _, optsize, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.os_version = struct.unpack_from("<HH", data, opt + 40)
        self.subsystem_version = struct.unpack_from("<HH", data, opt + 48)
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        ndirs = struct.unpack_from("<I", data, opt + 92)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsect):
            s = opt + optsize + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            flags = struct.unpack_from("<I", data, s + 36)[0]
            self.sections.append((va, max(vsize, rawsize), raw, flags))

    def off(self, rva):
        for va, size, raw, _ in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError(hex(rva))

    def writable(self, rva):
        return any(va <= rva < va + size and flags & 0x80000000
                   for va, size, _, flags in self.sections)

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode()

    def names(self, rva):
        """The function names of an import name table (by-name entries only)."""
        found = []
        while (entry := struct.unpack_from("<I", self.data, self.off(rva))[0]) != 0:
            if not entry & 0x80000000:
                found.append(self.cstr(entry + 2))
            rva += 4
        return found

    def imports(self):
        return [dll for dll, _ in self.import_table()]

    def import_table(self):
        """[(dll, [function, ...])] of the ordinary import directory."""
        rva = self.dirs[1][0]
        table = []
        while True:
            desc = struct.unpack_from("<IIIII", self.data, self.off(rva))
            if desc == (0, 0, 0, 0, 0):
                return table
            table.append((self.cstr(desc[3]), self.names(desc[0] or desc[4])))
            rva += 20

    def delay_imports(self):
        """[(dll, [function, ...])] of the delay-import directory, checked as a loader's helper
        and inspection tools read it: RVA-based descriptors up to a zero one, which the entry's
        size counts, each with a name, a module handle slot in writable data, and an address
        table as long as its name table."""
        rva, size = self.dirs[13]
        assert rva and size and size % DELAY_DESCRIPTOR == 0, (rva, size)
        table = []
        for at in range(rva, rva + size, DELAY_DESCRIPTOR):
            o = self.off(at)
            desc = struct.unpack_from("<8I", self.data, o)
            if at == rva + size - DELAY_DESCRIPTOR:
                assert desc == (0,) * 8, "the last descriptor the entry counts is not zero"
                return table
            attributes, name, handle, iat, int_, _, _, _ = desc
            assert attributes == 1, desc
            assert self.writable(handle) and self.writable(iat), desc
            functions = self.names(int_)
            iat_count = 0
            while struct.unpack_from("<I", self.data, self.off(iat + 4 * iat_count))[0]:
                iat_count += 1
            assert functions and iat_count == len(functions), (self.cstr(name), iat_count)
            table.append((self.cstr(name), functions))
        raise AssertionError("unreachable")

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


def version_block(data):
    """(file version, product version, {(block, name): text}) of a VS_VERSIONINFO resource."""

    def node(at):
        length, value_len, kind = struct.unpack_from("<HHH", data, at)
        end_key = at + 6
        while data[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = data[at + 6:end_key].decode("utf-16-le")
        value_at = (end_key + 2 + 3) & ~3
        value_size = value_len * 2 if kind == 1 else value_len
        children_at = (value_at + value_size + 3) & ~3
        return key, data[value_at:value_at + value_size], children_at, at + length

    def children(start, end):
        while start < end:
            key, value, kids, nxt = node(start)
            yield key, value, kids, nxt
            start = (nxt + 3) & ~3

    key, fixed, kids, end = node(0)
    assert key == "VS_VERSION_INFO"
    signature, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<6I", fixed)
    assert signature == 0xFEEF04BD
    texts = {}
    for name, _, kids2, end2 in children(kids, end):
        if name != "StringFileInfo":
            continue
        for block, _, kids3, end3 in children(kids2, end2):
            for item, value, _, _ in children(kids3, end3):
                texts[(block, item)] = value.decode("utf-16-le").rstrip("\0")

    def quad(ms, ls):
        return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    return quad(fv_ms, fv_ls), quad(pv_ms, pv_ls), texts
