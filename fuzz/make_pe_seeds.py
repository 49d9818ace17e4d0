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
       entry=0x1000, section_alignment=0x1000, file_alignment=0x200, dirs=None, extra=()):
    """Headers at 0x80, the section table after the directories, raw data after it."""
    fixed = 112 if plus else 96
    opt_size = fixed + 8 * directories
    table = 0x98 + opt_size
    headers_end = (table + 40 * len(sections) + 0x1FF) // 0x200 * 0x200
    out = bytearray(headers_end)
    struct.pack_into("<H", out, 0, 0x5A4D)
    struct.pack_into("<I", out, 60, 0x80)
    struct.pack_into("<IHHIIIHH", out, 0x80, 0x4550, 0x8664 if plus else 0x14C,
                     len(sections) if number_of_sections is None else number_of_sections,
                     0, 0, 0, opt_size, 0x0102)
    o = 0x98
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
}

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    for dll in ("greet32.dll", "greet64.dll"):
        shutil.copyfile(os.path.join(FIXTURES, dll), os.path.join(OUT, "mingw_" + dll.replace(".", "_")))
