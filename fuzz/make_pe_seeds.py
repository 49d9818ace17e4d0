#!/usr/bin/env python3
"""Regenerates the hand-made seeds of fuzz/pe_corpus/: small PE images, each
named by the malformation it carries. The mingw-built images beside them are
copies of tests/pe/fixtures/greet32.dll and greet64.dll."""

import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "pe_corpus")
FIXTURES = os.path.join(HERE, "..", "tests", "pe", "fixtures")


def pe(plus=False, sections=(), directories=16, magic=None, number_of_sections=None,
       entry=0x1000, section_alignment=0x1000, file_alignment=0x200, dirs=None, extra=(),
       machine=None, lfanew=0x80, stub=b""):
    """Headers at 0x80, the section table after the directories, raw data after it."""
    fixed = 112 if plus else 96
    opt_size = fixed + 8 * directories
    o = lfanew + 24
    table = o + opt_size
    headers_end = (table + 40 * len(sections) + 0x1FF) // 0x200 * 0x200
    out = bytearray(headers_end)
    struct.pack_into("<H", out, 0, 0x5A4D)
    struct.pack_into("<I", out, 60, lfanew)
    out[64:64 + len(stub)] = stub
    struct.pack_into("<IHHIIIHH", out, lfanew, 0x4550, machine or (0x8664 if plus else 0x14C),
                     len(sections) if number_of_sections is None else number_of_sections,
                     0, 0, 0, opt_size, 0x0102)
    struct.pack_into("<HBBIIIII", out, o, magic or (0x20B if plus else 0x10B), 14, 0,
                     0x200, 0, 0, entry, 0x1000)
    if plus:
        struct.pack_into("<Q", out, o + 24, 0x140000000)
    else:
        struct.pack_into("<II", out, o + 24, 0, 0x400000)
    struct.pack_into("<II6HIIII HH", out, o + 32, section_alignment, file_alignment,
                     6, 0, 0, 0, 6, 0, 0, 0x10000, 0x200, 0, 3, 0)
    struct.pack_into("<I", out, o + fixed - 4, directories)
    for i, (va, size) in enumerate((dirs or {}).items()):
        struct.pack_into("<II", out, o + fixed + 8 * va, size[0], size[1])
    raw = headers_end
    for i, (name, va, vsize, data, flags) in enumerate(sections):
        struct.pack_into("<8sIIIIIIHHI", out, table + 40 * i, name, vsize, va, len(data), raw,
                         0, 0, 0, 0, flags)
        out.extend(b"\0" * (raw + len(data) - len(out)))
        out[raw:raw + len(data)] = data
        raw += len(data)
    for at, data in extra:
        out.extend(b"\0" * max(0, at + len(data) - len(out)))
        out[at:at + len(data)] = data
    return bytes(out)


def import_dir(rva, libs, plus=False):
    """Descriptors, then per library its lookup and address tables, hint/name
    entries and name; entries are names (str) or raw table values (int)."""
    size = 8 if plus else 4
    out = bytearray(20 * (len(libs) + 1))
    for n, (dll, entries) in enumerate(libs):
        lookup = len(out)
        table = size * (len(entries) + 1)
        out.extend(b"\0" * (2 * table))
        for e, entry in enumerate(entries):
            if isinstance(entry, str):
                if len(out) % 2:
                    out.append(0)
                value = rva + len(out)
                out.extend(b"\0\0" + entry.encode() + b"\0")
            else:
                value = entry
            for base in (lookup, lookup + table):
                out[base + size * e:base + size * (e + 1)] = value.to_bytes(size, "little")
        name = len(out)
        out.extend(dll.encode() + b"\0")
        struct.pack_into("<IIIII", out, 20 * n, rva + lookup, 0, 0, rva + name, rva + lookup + table)
    return bytes(out)


def export_dir(rva, base, functions, names):
    out = bytearray(40)
    f = len(out)
    for a in functions:
        out.extend(struct.pack("<I", a))
    p = len(out)
    out.extend(b"\0" * 4 * len(names))
    o = len(out)
    for _, index in names:
        out.extend(struct.pack("<H", index))
    for i, (name, _) in enumerate(names):
        struct.pack_into("<I", out, p + 4 * i, rva + len(out))
        out.extend(name + b"\0")
    struct.pack_into("<IIIIII", out, 16, base, len(functions), len(names), rva + f, rva + p, rva + o)
    return bytes(out)


def rich_stub(key, entries):
    words = [0x536E6144 ^ key, key, key, key]
    for comp, count in entries:
        words += [comp ^ key, count ^ key]
    return b"\x0e" * 0x40 + struct.pack("<%dI" % len(words), *words) + b"Rich" + struct.pack("<I", key)


TEXT = (b".text", 0x1000, 0x200, b"\xC3" * 0x200, 0x60000020)
DATA = (b".data", 0x2000, 0x200, bytes(range(256)) * 2, 0xC0000040)

SEEDS = {
    "minimal_pe32": pe(sections=[TEXT, DATA]),
    "minimal_pe32plus": pe(plus=True, sections=[TEXT, DATA]),
    "zm_magic": b"ZM" + pe()[2:],
    "nt_signature_ne": pe()[:0x80] + b"NE\0\0" + pe()[0x84:],
    "optional_header_cut": pe()[:0x98 + 80],
    "optional_header64_cut": pe(plus=True)[:0x98 + 90],
    "unknown_magic": pe(magic=0x107, sections=[TEXT]),
    "directory_array_cut": pe()[:0x98 + 96 + 28],
    "directories_17": pe(directories=17, sections=[TEXT]),
    "section_table_cut": pe(sections=[TEXT, DATA], number_of_sections=3)[:0x98 + 224 + 90],
    "section_three_warnings": pe(sections=[TEXT, (b".bad", 0x2000, 0x20000000, b"", 0)],
                                 extra=[(0x98 + 224 + 40 + 16, struct.pack("<II", 0xFFFF0000, 0x10))]),
    "overlapping_sections": pe(sections=[(b".a", 0x1000, 0x800, b"\1" * 0x200, 0x40000040),
                                         (b".b", 0x1000, 0x3000, b"\2" * 0x200, 0x40000040)]),
    "small_alignment": pe(sections=[TEXT, DATA], section_alignment=0x800, file_alignment=0x300),
    "driver_page": pe(sections=[TEXT, (b"PAGE", 0x2000, 0x200, b"\x90" * 0x200, 0xE0000020)],
                      dirs={1: (0x2000, 0x28)}),
    "many_sections": pe(sections=[(b".s%d" % i, 0x1000 * (i + 1), 0x100, b"", 0x40000040)
                                  for i in range(300)]),
    "entry_outside": pe(sections=[TEXT], entry=0x9000),
    "imports_names_and_ordinals": pe(sections=[TEXT, (b".idata", 0x2000, 0x200, import_dir(0x2000, [
        ("KERNEL32.dll", ["LoadLibraryA", "GetProcAddress", 0x80000005]),
        ("WS2_32.dll", [0x80000073, 0x800003E7]), ("OLEAUT32.dll", [0x80000002])]), 0xC0000040)],
        dirs={1: (0x2000, 80)}),
    "imports_pe32plus": pe(plus=True, sections=[TEXT, (b".idata", 0x2000, 0x200, import_dir(0x2000, [
        ("kernel32.dll", ["Sleep", 0x8000000000000010, 0x80000005])], plus=True), 0xC0000040)],
        dirs={1: (0x2000, 40)}),
    "imports_repeated_hint": pe(sections=[TEXT, (b".idata", 0x2000, 0x200, import_dir(0x2000, [
        ("kernel32.dll", [0x2100] * 16)]), 0xC0000040)], dirs={1: (0x2000, 40)}),
    "imports_junk_names": pe(sections=[TEXT, (b".idata", 0x2000, 0x4000, import_dir(0x2000, [
        ("KERNEL32 .dll", ["Sleep\x01"] * 1002)]), 0xC0000040)], dirs={1: (0x2000, 40)}),
    "delay_imports_va": pe(sections=[TEXT, (b".didat", 0x3000, 0x200, struct.pack(
        "<8I", 0, 0x403100, 0, 0x403080, 0x403040, 0, 0, 0).ljust(0x40, b"\0") + struct.pack(
        "<2I", 0x403120, 0).ljust(0x40, b"\0") + struct.pack("<2I", 0x403120, 0).ljust(0x80, b"\0")
        + b"delayed.dll\0".ljust(0x20, b"\0") + b"\0\0Beep\0", 0xC0000040)],
        dirs={13: (0x3000, 64)}),
    "bound_forwarder_cut": pe(sections=[TEXT, (b".bnd", 0x3000, 0x1000, b"", 0x40000040)],
                              dirs={11: (0x1000, 8)},
                              extra=[(0x98 + 224 + 40 + 16, struct.pack("<II", 0x1000, 0x1000)),
                                     (0x1000, struct.pack("<IHH", 0, 0, 2) + b"\0\0\0\0")]),
    "exports_named_and_ordinal": pe(sections=[TEXT, (b".edata", 0x2000, 0x200, export_dir(
        0x2000, 1, [0x1010, 0x1020, 0, 0x1030], [(b"Foo", 1), (b"Bar", 0)]), 0x40000040)],
        dirs={0: (0x2000, 0x100)}),
    "exports_repeated": pe(sections=[TEXT, (b".edata", 0x2000, 0x400, export_dir(
        0x2000, 0xFFFFFFFF, [0x1000] * 130, [(b"Foo", 0)] * 20), 0x40000040)],
        dirs={0: (0x2000, 0x100)}),
    "rich_header": pe(sections=[TEXT], lfanew=0x100,
                      stub=rich_stub(0x8BADF00D, [(0x10000, 5), (0xFF7809, 7)])),
    "rich_header_index_error": pe(sections=[TEXT], lfanew=0x100, stub=b"\x0e" * 0x44 + b"Rich1234"),
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    for dll in ("greet32.dll", "greet64.dll"):
        shutil.copyfile(os.path.join(FIXTURES, dll), os.path.join(OUT, "mingw_" + dll.replace(".", "_")))
