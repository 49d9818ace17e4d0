#!/usr/bin/env python3
"""Seeds of classify_fuzzer: small ZIP archives, each named by what it holds or breaks.

Without arguments it rewrites the checked-in corpus, fuzz/classify_corpus/.
With "--test-file-seeds DIR" it writes the seeds that hold the anti-virus test
file into DIR instead: those are made for each replay and never kept in the
tree, where any protection on a developer's machine would remove them.
"""
import os
import struct
import sys
import zlib

# The published 68-byte anti-virus test file; the escaped backslash keeps the
# string itself out of this file.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
assert len(EICAR) == 68


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def archive(members, prefix=b"", zip64=False, comment=b""):
    """members: (name, data, method, flags, payload or None, crc or None)."""
    out, cd = prefix, b""
    for name, data, method, flags, payload, crc in members:
        if payload is None:
            payload = deflate(data) if method == 8 else data
        crc = zlib.crc32(data) if crc is None else crc
        off = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc,
                           len(payload), len(data), len(name), 0) + name + payload
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x31E, 20, flags, method, 0, 0x21,
                          crc, len(payload), len(data), len(name), 0, 0, 0, 0, 0, off) + name
    cd_off = len(out)
    out += cd
    n = len(members)
    if zip64:
        z = len(out)
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(cd), cd_off)
        out += struct.pack("<IIQI", 0x07064B50, 0, z, 1)
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, len(comment))
    else:
        out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), cd_off, len(comment))
    return out + comment


def m(name, data, method=0, flags=0, payload=None, crc=None):
    return (name, data, method, flags, payload, crc)


# PDF content graded by the fuzzer's entropy model: about 0, 5 and 8 bits per byte.
PDF_LOW = b"%PDF-1.4\n" + b"a" * 300
PDF_MID = b"%PDF-1.4\n" + bytes(range(64, 96)) * 10
PDF_HIGH = b"%PDF-1.4\n" + bytes(range(256)) * 2

SEEDS = {
    "empty_archive": archive([]),
    "truncated_before_directory": archive([m(b"a.txt", b"hello")])[:40],
    "encrypted_member": archive([m(b"secret.doc", b"hidden", 0, 1)]),
    "bzip2_member": archive([m(b"data.bz2", b"payload", 12)]),
    "zero_compressed_size": archive([m(b"zero.bin", b"ten bytes!", 0, 0, b"")]),
    "bad_crc": archive([m(b"crc.bin", b"content", 0, 0, None, 1)]),
    "zip64_end_records": archive([m(b"a.txt", b"aaa"), m(b"b/", b"")], zip64=True),
    "second_end_record_in_comment": archive([m(b"a", b"x"), m(b"b", b"y"), m(b"c", b"z")],
                                            comment=b"PK\x05\x06" + bytes(18)),
    "many_small_members": archive([m(b"f%d" % i, b"%d" % i) for i in range(40)]),
    "deflated_zeros": archive([m(b"zeros", bytes(100000), 8)]),
    "pdf_mid_entropy": PDF_MID,
    "pdf_members_clean_suspicious_encrypted_malware": archive([
        m(b"low.pdf", PDF_LOW), m(b"mid.pdf", PDF_MID), m(b"secret.doc", b"hidden", 0, 1),
        m(b"high.pdf", PDF_HIGH, 8)]),
    "apk_with_encrypted_member": archive([
        m(b"AndroidManifest.xml", bytes(range(64, 96)) * 4), m(b"classes.dex", bytes(range(96, 128)) * 4),
        m(b"secret.doc", b"hidden", 0, 1)]),
}

# The seeds that hold the test file, stored, deflated and nested.
TEST_FILE_SEEDS = {
    "stored_eicar": archive([m(b"eicar.com", EICAR)]),
    "deflated_eicar": archive([m(b"eicar.com", EICAR, 8)]),
    "nested_three_levels": archive([m(b"b.zip", archive([m(b"c.zip", archive([m(b"e", EICAR, 8)]))]))]),
    "spanning_marker": archive([m(b"eicar.com", EICAR, 8)], prefix=b"PK\x07\x08"),
    "stray_end_record_in_member": archive([m(b"eicar.com", EICAR, 8),
                                           m(b"pad.bin", b"x" * 100 + struct.pack(
                                               "<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF,
                                               0x7FFFFFFF, 0x7FFFFFFF, 0) + b"x" * 100)]),
}


def write_seeds(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--test-file-seeds"] and len(sys.argv) == 3:
        write_seeds(sys.argv[2], TEST_FILE_SEEDS)
    elif len(sys.argv) == 1:
        write_seeds(os.path.join(os.path.dirname(os.path.abspath(__file__)), "classify_corpus"), SEEDS)
    else:
        sys.exit("usage: make_classify_corpus.py [--test-file-seeds DIR]")
