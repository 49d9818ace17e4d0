#!/usr/bin/env python3
"""Regenerates the hand-made seeds of fuzz/pe_corpus/: small PE images, each
named by the malformation it carries. The mingw-built images beside them are
copies of tests/pe/fixtures/greet32.dll, greet64.dll and hello64_buildid.exe."""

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


def resource_dir(base, root):
    """A resource tree at RVA base. A table is a list of (name, target): name
    an int (numbered), a str (named) or ("raw", value); target a table, the
    data bytes, or ("raw", OffsetToData). Tables first, then names, data
    entries and data."""
    tables, order = {}, [root]
    for t in order:
        tables[id(t)] = None
        for _, target in t:
            if isinstance(target, list) and id(target) not in tables and target not in order:
                order.append(target)
    out, at = bytearray(), {}
    for t in order:
        at[id(t)] = len(out)
        out.extend(b"\0" * (16 + 8 * len(t)))
    fixups = []
    for t in order:
        named = sum(isinstance(n, str) for n, _ in t)
        struct.pack_into("<HH", out, at[id(t)] + 12, named, len(t) - named)
        for i, (name, target) in enumerate(t):
            e = at[id(t)] + 16 + 8 * i
            if isinstance(name, str):
                out.extend(b"\0" * (len(out) % 2))
                value = 0x80000000 | len(out)
                out.extend(struct.pack("<H", len(name)) + name.encode("utf-16-le"))
            else:
                value = name[1] if isinstance(name, tuple) else name
            if isinstance(target, list):
                offset = 0x80000000 | at[id(target)]
            elif isinstance(target, tuple):
                offset = target[1]
            else:
                offset = None
                fixups.append((e, target))
            struct.pack_into("<I", out, e, value)
            if offset is not None:
                struct.pack_into("<I", out, e + 4, offset)
    for e, data in fixups:
        out.extend(b"\0" * (-len(out) % 4))
        struct.pack_into("<I", out, e + 4, len(out))
        out.extend(b"\0" * 16)
    for e, data in fixups:
        entry = struct.unpack_from("<I", out, e + 4)[0]
        out.extend(b"\0" * (-len(out) % 4))
        struct.pack_into("<II", out, entry, base + len(out), len(data))
        out.extend(data)
    return bytes(out)


def version_block(key, value=b"", children=(), kind=1, value_length=None):
    """One VS_VERSIONINFO block, positions 4-aligned from its start."""
    out = bytearray(6) + (key + "\0").encode("utf-16-le")
    out.extend(b"\0" * (-len(out) % 4))
    out.extend(value)
    for child in children:
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(child)
    if value_length is None:
        value_length = len(value) // 2 if kind == 1 else len(value)
    struct.pack_into("<HHH", out, 0, len(out), value_length, kind)
    return bytes(out)


def version_info(strings, key="VS_VERSION_INFO", table="040904B0"):
    fixed = struct.pack("<II", 0xFEEF04BD, 0x10000).ljust(52, b"\0")
    values = [version_block(k, (v + "\0").encode("utf-16-le")) for k, v in strings]
    return version_block(key, fixed, [
        version_block("StringFileInfo", children=[version_block(table, children=values)]),
        version_block("VarFileInfo", children=[version_block("Translation", struct.pack("<HH", 0x409, 0x4B0), kind=0)]),
    ], kind=0)


def rsrc_seed(tree, base=0x2000, patches=(), **kw):
    """.rsrc at base holding the tree; patches are (offset from base, bytes)."""
    raw = bytearray(resource_dir(base, tree))
    raw += b"\0" * (-len(raw) % 0x200)
    for at, data in patches:
        raw[at:at + len(data)] = data
    return pe(sections=[TEXT, (b".rsrc", base, len(raw), bytes(raw), 0x40000040)], dirs={2: (base, len(raw))},
              **kw)


def one_resource(kind, data):
    return (kind, [(1, [(0x409, data)])])


def deep_chain(levels):
    table = [(1, b"leaf")]
    for _ in range(levels - 1):
        table = [(1, table)]
    return table


def wrapped_version():
    """A version block at 0xFFFFFFC0: its child positions wrap modulo 2^32."""
    block = bytearray(version_block("VS_VERSION_INFO", b"\0" * 52, kind=0).ljust(96, b"\0"))
    struct.pack_into("<H", block, 0, 0x800)
    tree = resource_dir(0xFFFFFE00, [(16, [(1, [(0x409, ("raw", 0x60))])])])
    raw = bytearray(tree.ljust(0x1C0, b"\0") + bytes(block)).ljust(0x400, b"\0")
    struct.pack_into("<II", raw, 0x60, 0xFFFFFFC0, 96)
    return pe(sections=[(b".rsrc", 0xFFFFFE00, 0x400, bytes(raw), 0x40000040)], section_alignment=0x200,
              entry=0, dirs={2: (0xFFFFFE00, 0x100)})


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
    "resources_version_strings_names": rsrc_seed([
        one_resource(6, struct.pack("<HH", 0, 2) + "hi".encode("utf-16-le")),
        one_resource(16, version_info([("CompanyName", "Corvelane"), ("FileVersion", "1.0")])),
        ("ICONS", [(1, [(0x409, b"\0" * 16)])])]),
    "resources_version_non_ascii_keys": rsrc_seed([one_resource(16, version_info(
        [("Comp\u00e9ny\u20ac", "x\U0001D11E")], table="04\u00e9\U0001D11E"))]),
    "resources_version_bad_root_key": rsrc_seed([one_resource(16, version_info([], key="VS_VERSION_INFO2"))]),
    "resources_self_reference": rsrc_seed([(1, ("raw", 0x80000000)), (2, [(3, ("raw", 0x80000018))])]),
    "resources_deep_chain": rsrc_seed(deep_chain(34)),
    "resources_names_overlap": rsrc_seed([(("raw", 0x80000100), b""), (("raw", 0x80000104), b"")],
                                         patches=[(0x100, b"\x08\0"), (0x104, b"\x02\0")]),
    "resources_size_exceeds_file": rsrc_seed([(1, ("raw", 0x100)), (2, b"x")],
                                             patches=[(0x100, struct.pack("<II", 0x2000, 0x7FFFFFFF))]),
    "resources_version_wrapped_alignment": wrapped_version(),
}

def pad(data, size=0x200):
    """`data` padded with NUL bytes to a multiple of `size`."""
    return data + b"\0" * (-len(data) % size)


def place(size, parts):
    """`size` NUL bytes with each (offset, bytes) part written in."""
    out = bytearray(size)
    for at, data in parts:
        out[at:at + len(data)] = data
    return bytes(out)


def reloc_block(va, entries, size=None):
    return struct.pack("<II", va, 8 + 2 * len(entries) if size is None else size) + \
        struct.pack("<%dH" % len(entries), *entries)


def debug_entry(kind, size, pointer):
    return struct.pack("<IIHHIIII", 0, 0, 0, 0, kind, size, 0, pointer)


def load_config(plus, size, table_offset, table_section):
    out = bytearray(320 if plus else 192)
    struct.pack_into("<I", out, 0, size)
    struct.pack_into("<IH", out, 224 if plus else 136, table_offset, table_section)
    return bytes(out)


def dynamic_table(plus, entries):
    """Version-1 table of (symbol, data) entries."""
    body = b"".join(struct.pack("<QI" if plus else "<II", symbol, len(data)) + data
                    for symbol, data in entries)
    return struct.pack("<II", 1, len(body)) + body


def function_override(rvas, blocks, bdd_records):
    record = struct.pack("<IIII", 0, 0, 4 * len(rvas), len(blocks)) + \
        struct.pack("<%dI" % len(rvas), *rvas) + blocks
    return struct.pack("<I", len(record)) + record + struct.pack("<II", 1, 8 * bdd_records) + \
        b"\x11" * (8 * bdd_records)


def unwind(first, codes, tail=b""):
    slots = list(codes) + ([0] if len(codes) % 2 else [])
    return bytes([first, 0, len(codes), 0]) + struct.pack("<%dH" % len(slots), *slots) + tail


def runtime_functions(entries):
    return b"".join(struct.pack("<III", begin, begin + 0x10, data) for begin, data in entries)


RELOCS = pad(reloc_block(0x1000, [0x3004, 0x3008, 0x3004]) + reloc_block(0x1000, [0xA010], size=11) +
             b"\xEE" + reloc_block(0x2000, [0xA020, 0x0000]) + reloc_block(0x20000, []))
DEBUG = place(0x200, [(0, debug_entry(2, 20, 0x500) + debug_entry(2, 16, 0x520) +
                       debug_entry(4, 0x40, 0x540) + debug_entry(20, 4, 0x560) + debug_entry(9, 0, 0)),
                      (0x100, b"RSDS" + b"\x22" * 20), (0x120, b"NB10" + b"\x33" * 12),
                      (0x140, b"\0" * 8 + b"\1")])
OVERRIDE = function_override([0x1000, 0x1008], reloc_block(0x1000, [0x3004, 0x3004]), 2)
MIXED_BLOCK = struct.pack("<IIII", 0x1000, 16, 0x10003004, 0x2000A004)


def load_config_seed(plus):
    table = dynamic_table(plus, [(1, b""), (3, MIXED_BLOCK), (4, MIXED_BLOCK), (6, MIXED_BLOCK),
                                 (0x100000003 if plus else 9, MIXED_BLOCK), (7, OVERRIDE)])
    data = place(0x400, [(0, load_config(plus, 230 if plus else 142, 0x200, 2)), (0x200, table)])
    return pe(plus=plus, sections=[TEXT, (b".rdata", 0x2000, 0x400, data, 0x40000040)],
              dirs={10: (0x2000, 0x40)})


EXCEPTIONS = place(0x400, [
    (0, runtime_functions([(0x1000, 0x2100), (0x1100, 0x2100), (0x1200, 0x2120), (0x1300, 0x2141),
                           (0x3000, 0x2140), (0x1400, 0x2160), (0x1500, 0x2180)])),
    (0x100, unwind(0x21, [], struct.pack("<I", 0x3000))),
    (0x120, unwind(0x21, [0x0500], struct.pack("<I", 0x9999))),
    (0x140, unwind(0x09, [0x0400, 0x0600, 0x0600, 0x0200], struct.pack("<I", 0x1234))),
    (0x160, unwind(0x01, [0x0200, 0x0700])),
    (0x180, unwind(0x03, [])),
])
ALIASED_FUNCTIONS = runtime_functions([(0x1000, 0x1001)] * 128)


def aliased(plus, count, span, raw, dirs):
    """`count` sections of `span` bytes that all map the same raw data."""
    sections = [(b".a", 0x1000 + span * i, span, raw, 0x40000040) for i in range(count)]
    image = bytearray(pe(plus=plus, sections=sections[:1], section_alignment=0x200, dirs=dirs))
    # Same headers with every section's raw data at the first one's.
    fixed = 112 if plus else 96
    table = 0x80 + 24 + fixed + 8 * 16
    headers_end = (table + 40 * count + 0x1FF) // 0x200 * 0x200
    out = bytearray(image[:table]) + bytearray(headers_end - table)
    struct.pack_into("<H", out, 0x80 + 6, count)
    for i, (name, va, vsize, data, flags) in enumerate(sections):
        struct.pack_into("<8sIIIIIIHHI", out, table + 40 * i, name, vsize, va, span, headers_end,
                         0, 0, 0, 0, flags)
    return bytes(out) + pad(raw, span)


SEEDS.update({
    "relocations_overlapping": pe(sections=[TEXT, (b".reloc", 0x2000, 0x200, RELOCS, 0x42000040)],
                                  dirs={5: (0x2000, len(RELOCS))}),
    "debug_records": pe(sections=[TEXT, (b".rdata", 0x2000, 0x200, DEBUG, 0x40000040)],
                        dirs={6: (0x2000, 5 * 28)}),
    "debug_ex_characteristics_short": pe(sections=[TEXT, (b".rdata", 0x2000, 0x200, place(
        0x200, [(0, debug_entry(20, 3, 0x500))]), 0x40000040)], dirs={6: (0x2000, 28)}),
    "tls_cut": pe(plus=True, sections=[TEXT, (b".tls", 0x2000, 0x1000, b"\x44" * 0x200, 0xC0000040)],
                  dirs={9: (0x21E0, 40)}),
    "load_config_dynamic_relocations": load_config_seed(False),
    "load_config_dynamic_relocations64": load_config_seed(True),
    "load_config_without_table_offset": pe(sections=[TEXT, (b".rdata", 0x2000, 0x200, place(
        0x200, [(0, load_config(False, 136, 0, 0))]), 0x40000040)], dirs={10: (0x2000, 0x40)}),
    "exceptions_chains": pe(plus=True, sections=[TEXT, (b".pdata", 0x2000, 0x400, EXCEPTIONS,
                                                        0x40000040)], dirs={3: (0x2000, 7 * 12)}),
    "exceptions_aliased": aliased(True, 64, 0x600, ALIASED_FUNCTIONS, {3: (0x1000, 64 * 0x600 + 12)}),
    "relocations_aliased": aliased(False, 64, 0x200, reloc_block(0x1000, []) * 64,
                                   {5: (0x1000, 64 * 0x200 + 8)}),
})

if __name__ == "__main__":
    os.makedirs(OUT, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    for dll in ("greet32.dll", "greet64.dll", "hello64_buildid.exe", "version64.dll"):
        shutil.copyfile(os.path.join(FIXTURES, dll), os.path.join(OUT, "mingw_" + dll.replace(".", "_")))
