// The detection decision through scan_bytes: signatures, the built-in test
// signature and the archive step with its limits.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/sha256.hpp"
#include "scan/scanner.hpp"
#include "support/feed_builder.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "scan/scan_test_util.hpp"

namespace av {
namespace {

using test::eicar;
using test::kDeflated;
using test::ZipBuilder;
using test::ZipMember;
using test::numbered;

using test::bytes_of;
using test::kDash;

// Each call builds its own Scanner, so no result or option carries over from one scan to the next.
// The second constructor argument stays null, so verdicts here come from the feed, the built-in
// signature or the archive step and never from a model score.
Threat scan(const std::string& content, const ScanOptions& options = {},
            std::shared_ptr<SignatureDB> sigdb = nullptr) {
  Scanner scanner(std::move(sigdb), nullptr);
  scanner.options = options;
  return scanner.scan_bytes(bytes_of(content), "label");
}


/// An archive holding one deflated EICAR file under `name`, so that the
/// archive's own bytes never contain the test string.
std::string zip_with_eicar(const std::string& name = "eicar.com") {
  return ZipBuilder().add(name, eicar(), kDeflated).build();
}

/// An archive holding `inner` stored under `name`.
std::string zip_holding(const std::string& name, const std::string& inner) {
  return ZipBuilder().add(name, inner).build();
}

// The count constructor is needed because the bytes are NULs, which a plain C string could not
// carry.
std::string zeros(size_t n) { return std::string(n, '\0'); }

/// The 22 bytes of a single-disk end record declaring 65535 entries in a
/// directory of `size` bytes at `offset`, padded on both sides.
std::string stray_end_record(uint32_t offset, uint32_t size) {
  // The explicit length 12 keeps the embedded NULs; without it the string would end after the four
  // signature bytes. The twelve bytes are the signature, two zero disk numbers and two 16-bit
  // entry counts of 65535.
  std::string record("PK\x05\x06\0\0\0\0\xff\xff\xff\xff", 12);
  for (const uint32_t value : {size, offset}) {
    // Writes each value low byte first, as ZIP requires, with size before offset. A size of 100
    // becomes 64 00 00 00 in hex. The cast keeps just the low eight bits of the shifted value.
    for (int shift = 0; shift < 32; shift += 8) record.push_back(static_cast<char>(value >> shift));
  }
  record += std::string(2, '\0');  // comment length
  return std::string(100, 'x') + record + std::string(100, 'x');
}

// With no feed, no detector and no archive, a clean result still carries the digest, label and
// size, while the score stays at -1 and the file type stays empty.
TEST(Classify, DigestOfTheBytes) {
  // SHA-256 test vector of "abc".
  EXPECT_EQ(scan("abc").sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const Threat t = scan("abc");
  EXPECT_EQ(t.verdict, Verdict::Clean);
  EXPECT_EQ(t.path, "label");
  EXPECT_EQ(t.size, 3);
  EXPECT_EQ(t.ai_score, -1.0);
  EXPECT_EQ(t.file_type, "");
}

TEST(Classify, BuiltinTestSignatureByBufferSize) {
  struct Case {
    // The test string is 68 bytes long, so subtracting 68 makes the whole buffer 68, 1024 and 1025
    // bytes. The signature matches up to and including 1024 bytes.
    size_t padding;
    Verdict verdict;
  } cases[] = {{0, Verdict::Malware}, {1024 - 68, Verdict::Malware}, {1025 - 68, Verdict::Clean}};
  for (const Case& c : cases) {
    const Threat t = scan(eicar() + std::string(c.padding, ' '));
    EXPECT_EQ(t.verdict, c.verdict) << "padding " << c.padding;
    if (c.verdict == Verdict::Malware) {
      EXPECT_EQ(t.name, "Eicar-Test-Signature");
      EXPECT_EQ(t.detail, "Matched a built-in signature");
      EXPECT_EQ(t.inner, "");
    }
  }
}

// A feed hit decides before everything else, even for an archive holding malware.
TEST(Classify, FeedHitComesFirst) {
  // The member is stored, not deflated, so the test string is visible in the archive's own bytes
  // as well as inside it. Both later steps would report Eicar-Test-Signature, which makes the
  // feed's name below proof of the order.
  const std::string archive = ZipBuilder().add("e.com", eicar()).build();
  const std::vector<uint8_t> digest = sha256(archive.data(), archive.size());
  test::FeedBuilder feed;
  feed.names = {"Trojan.Feed"};
  // The key is derived from the digest of the complete archive, and 0 is the index of the entry's
  // name in feed.names.
  feed.entries = {{signature_key(digest.data()), 0}};
  test::TempDir dir;
  test::write_bytes(dir / "f.avsg", feed.build());
  auto db = std::make_shared<SignatureDB>();
  ASSERT_TRUE(db->load(dir / "f.avsg", nullptr));

  const Threat t = scan(archive, {}, db);
  EXPECT_EQ(t.verdict, Verdict::Malware);
  EXPECT_EQ(t.name, "Trojan.Feed");
  EXPECT_EQ(t.detail, "Known malware (signature database)");
  EXPECT_EQ(t.inner, "");
  EXPECT_EQ(t.ai_score, -1.0);
  EXPECT_EQ(t.file_type, "");
}

// The two stray records fail for different reasons. One points about 2 GiB into a tiny file. The
// other claims 65535 entries in 100 bytes, although a directory entry needs at least 46 bytes, or
// about 3 MB for that many.
TEST(Classify, EicarInArchives) {
  // These 2000 bytes lift the archive over the 1024-byte bound of the built-in signature, so the
  // stored test string is found only by extracting e.com, and inner names that member.
  const std::string padding_member(2000, 'p');
  struct Case {
    const char* what;
    std::string archive;
    std::string inner;  // empty: the archive's own bytes matched
  } cases[] = {
      {"stored in a small archive", ZipBuilder().add("e.com", eicar()).build(), ""},
      {"deflated", zip_with_eicar(), "eicar.com"},
      {"stored in a large archive",
       ZipBuilder().add("pad.bin", padding_member).add("e.com", eicar()).build(), "e.com"},
      {"after a spanning marker",
       [] {
         ZipBuilder zip;
         zip.prefix = "PK\x07\x08";
         zip.add("eicar.com", eicar(), kDeflated);
         return zip.build();
       }(),
       "eicar.com"},
      {"name ending in a slash holding data", zip_with_eicar("folder/"), "folder/"},
      // Member data near the end that happens to hold end-record bytes
      // declaring 65535 entries; their directory cannot exist, so the real
      // end record is the only one the archive has.
      {"stray end record whose directory lies past it",
       ZipBuilder().add("e.com", eicar(), kDeflated).add("pad.bin", stray_end_record(0x7fffffff, 0x7fffffff)).build(),
       "e.com"},
      {"stray end record whose directory is too small for its entries",
       ZipBuilder().add("e.com", eicar(), kDeflated).add("pad.bin", stray_end_record(0, 100)).build(), "e.com"},
  };
  for (const Case& c : cases) {
    const Threat t = scan(c.archive);
    EXPECT_EQ(t.verdict, Verdict::Malware) << c.what;
    EXPECT_EQ(t.name, "Eicar-Test-Signature") << c.what;
    EXPECT_EQ(t.inner, c.inner) << c.what;
    // A match on the archive's own bytes keeps the plain detail; a match in a member puts the
    // member path and a dash in front of it.
    EXPECT_EQ(t.detail, c.inner.empty() ? "Matched a built-in signature"
                                        : "Inside archive: " + c.inner + kDash + "Matched a built-in signature")
        << c.what;
    EXPECT_FALSE(t.incomplete) << c.what;
  }
}

// The self-extractor holds an intact archive, yet its leading MZ keeps the archive step shut and
// the deflated test string stays unseen.
TEST(Classify, OnlyTheFirstFourBytesOpenTheArchiveStep) {
  // A self-extractor: program bytes, then the archive.
  EXPECT_EQ(scan("MZ" + std::string(100, '\0') + zip_with_eicar()).verdict, Verdict::Clean);
  // With archives off, a malformed archive is just bytes.
  ScanOptions off;
  // Turning archives off also turns off their errors: the cut-short input below starts with a ZIP
  // signature but comes out Clean instead of Error.
  off.scan_archives = false;
  EXPECT_EQ(scan(zip_with_eicar(), off).verdict, Verdict::Clean);
  EXPECT_EQ(scan("PK\x03\x04 cut short", off).verdict, Verdict::Clean);
}

TEST(Classify, EmptyAndBrokenArchives) {
  const Threat empty = scan(ZipBuilder().build());
  EXPECT_EQ(empty.verdict, Verdict::Clean);
  EXPECT_FALSE(empty.incomplete);

  const std::string whole = zip_with_eicar();
  // An end record without a comment takes 22 bytes, so cutting 30 removes it and the tail of the
  // directory. The leading signature survives, so the archive step still runs and has to report
  // the failure.
  const Threat cut = scan(whole.substr(0, whole.size() - 30));
  EXPECT_EQ(cut.verdict, Verdict::Error);
  EXPECT_EQ(cut.detail, "Archive scan incomplete: invalid or unsupported ZIP archive");
  EXPECT_TRUE(cut.incomplete);

  // Forty bytes cover the 30-byte local header, the 9-byte name eicar.com and one byte of data.
  // The outer archive is sound, so the error must travel up from the member, with the member's
  // name put before the inner reason.
  const Threat nested = scan(zip_holding("broken.zip", whole.substr(0, 40)));
  EXPECT_EQ(nested.verdict, Verdict::Error);
  EXPECT_EQ(nested.detail,
            "Archive scan incomplete: broken.zip: Archive scan incomplete: invalid or unsupported ZIP archive");
  EXPECT_TRUE(nested.incomplete);
}

TEST(Classify, NestingLimit) {
  // a.zip > b.zip > c.zip > eicar.com: the third level is still opened.
  const std::string c_eicar = zip_with_eicar();
  const Threat found = scan(zip_holding("b.zip", zip_holding("c.zip", c_eicar)));
  EXPECT_EQ(found.verdict, Verdict::Malware);
  EXPECT_EQ(found.inner, "b.zip!c.zip!eicar.com");
  // Every level adds its own prefix to the detail it received from below, so the path gets shorter
  // from left to right.
  EXPECT_EQ(found.detail, "Inside archive: b.zip!c.zip!eicar.com" + kDash + "Inside archive: c.zip!eicar.com" +
                              kDash + "Inside archive: eicar.com" + kDash + "Matched a built-in signature");

  // One level more: d.zip is not opened.
  const std::string d = zip_with_eicar();
  // The malware in d.zip is never reached. The result must be Error, not Clean, because an
  // unopened level says nothing about its content.
  const Threat limited = scan(zip_holding("b.zip", zip_holding("c.zip", zip_holding("d.zip", d))));
  EXPECT_EQ(limited.verdict, Verdict::Error);
  EXPECT_EQ(limited.detail,
            "Archive scan incomplete: b.zip: Archive scan incomplete: c.zip: Archive scan incomplete: d.zip: "
            "Archive scan incomplete: nesting limit reached");
  EXPECT_TRUE(limited.incomplete);
  EXPECT_EQ(limited.inner, "");
}

TEST(Classify, UnsupportedMembers) {
  ZipMember encrypted = test::zip_member("secret.doc", "hidden");
  encrypted.flags = test::kEncryptedFlag;
  ZipMember bzip2 = test::zip_member("data.bz2", "payload");
  bzip2.method = test::kBzip2;
  // The header keeps declaring the size of "ten bytes!" while the payload is emptied, which
  // separates this from a truly empty member, which is clean.
  ZipMember no_payload = test::zip_member("zero.bin", "ten bytes!");
  no_payload.payload = "";
  ZipMember bad_crc = test::zip_member("crc.bin", "some content");
  bad_crc.crc = 1;
  ZipMember longer = test::zip_member("long.bin", "more than declared");
  // The data runs to 18 bytes against a declared 4, so extraction must not quietly accept the
  // first four.
  longer.uncompressed_size = 4;
  // Each member gets an archive to itself, since only the first reason is kept and a shared
  // archive would hide the other four.
  for (const ZipMember& m : {encrypted, bzip2, no_payload, bad_crc, longer}) {
    ZipBuilder zip;
    zip.members.push_back(m);
    const Threat t = scan(zip.build());
    EXPECT_EQ(t.verdict, Verdict::Error) << m.name;
    EXPECT_EQ(t.detail, "Archive scan incomplete: encrypted, corrupt, or unsupported member: " + m.name);
    EXPECT_TRUE(t.incomplete);
  }
}

// Neither member has data, so there is nothing to extract and nothing left uncovered. The slash
// alone does not earn this: a folder name that holds data is scanned like a file.
TEST(Classify, FolderAndEmptyMembersAreClean) {
  const Threat t = scan(ZipBuilder().add("folder/", "").add("empty.txt", "").build());
  EXPECT_EQ(t.verdict, Verdict::Clean);
  EXPECT_FALSE(t.incomplete);
}

TEST(Classify, FirstReasonWins) {
  ZipMember first = test::zip_member("first.doc", "x");
  first.flags = test::kEncryptedFlag;
  ZipMember second = test::zip_member("second.doc", "y");
  second.flags = test::kEncryptedFlag;
  ZipBuilder zip;
  zip.members = {first, second};
  const Threat t = scan(zip.build());
  EXPECT_EQ(t.detail, "Archive scan incomplete: encrypted, corrupt, or unsupported member: first.doc");
  EXPECT_TRUE(t.incomplete);

  // A later malware member replaces the reason; incomplete stays.
  zip.members.push_back(test::zip_member("eicar.com", eicar(), kDeflated));
  // Finding the third member shows that an unreadable member is skipped and does not end the walk
  // through the archive.
  const Threat m = scan(zip.build());
  EXPECT_EQ(m.verdict, Verdict::Malware);
  EXPECT_EQ(m.inner, "eicar.com");
  EXPECT_TRUE(m.incomplete);
}

TEST(Classify, SizeLimits) {
  struct Case {
    const char* what;
    // Both limits are inclusive and count extracted bytes. With a total of 1068, 1000 zeros leave
    // exactly the 68 bytes the test string needs; with 1067 they leave 67 and it is refused.
    int64_t max_member;
    int64_t max_total;
    // In the {600, 500} case with a total of 1000, the first member leaves 400 bytes, the second
    // is refused without using any, and the 68-byte test string still fits. Hence malware is found
    // and the result is incomplete too.
    std::vector<size_t> zero_members;  // sizes of deflated members of zeros, before the EICAR member
    bool eicar_last;
    std::string detail;  // "found": EICAR was reached
    bool incomplete;
  } cases[] = {
      {"member at the limit", 1000, 100000, {1000}, true, "found", false},
      {"member one past the limit", 1000, 100000, {1001}, false,
       "Archive scan incomplete: member exceeds the size limit", true},
      {"total exactly reached", 1000, 1000 + 68, {1000}, true, "found", false},
      {"total one short", 1000, 1000 + 67, {1000}, true,
       "Archive scan incomplete: total extraction limit reached", true},
      {"smaller member after a refused larger one", 1000, 1000, {600, 500}, true, "found", true},
      {"no member admitted", -1, 100000, {}, true, "Archive scan incomplete: member exceeds the size limit", true},
      {"no bytes admitted", 1000, -1, {}, true, "Archive scan incomplete: total extraction limit reached", true},
  };
  for (const Case& c : cases) {
    ZipBuilder zip;
    for (size_t i = 0; i < c.zero_members.size(); ++i) {
      zip.add(numbered("zeros", i), zeros(c.zero_members[i]), kDeflated);
    }
    if (c.eicar_last) zip.add("eicar.com", eicar(), kDeflated);
    ScanOptions options;
    options.max_member_bytes = c.max_member;
    options.max_total_bytes = c.max_total;
    const Threat t = scan(zip.build(), options);
    if (c.detail == "found") {
      EXPECT_EQ(t.verdict, Verdict::Malware) << c.what;
      EXPECT_EQ(t.inner, "eicar.com") << c.what;
    } else {
      EXPECT_EQ(t.verdict, Verdict::Error) << c.what;
      EXPECT_EQ(t.detail, c.detail) << c.what;
    }
    EXPECT_EQ(t.incomplete, c.incomplete) << c.what;
  }
}

/// `count` stored members with distinct clean contents, then EICAR deflated.
ZipBuilder many_then_eicar(size_t count) {
  ZipBuilder zip;
  // The contents are the decimal index, so no member matches a signature, and the test string
  // always sits at position count + 1.
  for (size_t i = 0; i < count; ++i) zip.add(numbered("f", i), std::to_string(i));
  zip.add("eicar.com", eicar(), kDeflated);
  return zip;
}

TEST(Classify, EntryLimit) {
  // Entry 2000 (the 2000th) is examined, entry 2001 is not.
  const Threat reached = scan(many_then_eicar(1999).build());
  EXPECT_EQ(reached.verdict, Verdict::Malware);
  EXPECT_FALSE(reached.incomplete);

  const Threat stopped = scan(many_then_eicar(2000).build());
  EXPECT_EQ(stopped.verdict, Verdict::Error);
  EXPECT_EQ(stopped.detail, "Archive scan incomplete: entry limit reached");
  EXPECT_TRUE(stopped.incomplete);

  // Zero admits no entries at all; it does not mean unlimited.
  ScanOptions none;
  none.max_entries = 0;
  EXPECT_EQ(scan(zip_with_eicar(), none).detail, "Archive scan incomplete: entry limit reached");
}

TEST(Classify, EntryLimitIsSharedAcrossLevels) {
  // The outer archive's first entry plus the inner archive's entries use the
  // budget; the outer archive's second entry is then the 2001st or the 2000th.
  auto outer = [](size_t inner_entries) {
    ZipBuilder inner;
    for (size_t i = 0; i < inner_entries; ++i) inner.add(numbered("f", i), std::to_string(i));
    return ZipBuilder().add("inner.zip", inner.build(), kDeflated).add("eicar.com", eicar(), kDeflated).build();
  };
  // The outer inner.zip entry and its 1999 members use up all 2000 entries, so eicar.com beside it
  // is refused.
  const Threat stopped = scan(outer(1999));
  EXPECT_EQ(stopped.verdict, Verdict::Error);
  EXPECT_EQ(stopped.detail, "Archive scan incomplete: entry limit reached");

  // One inner member fewer brings the count to 1999, leaving the last entry for eicar.com. It sits
  // directly in the outer archive, so its path has no inner.zip part.
  const Threat found = scan(outer(1998));
  EXPECT_EQ(found.verdict, Verdict::Malware);
  EXPECT_EQ(found.inner, "eicar.com");
}

}  // namespace
}  // namespace av
