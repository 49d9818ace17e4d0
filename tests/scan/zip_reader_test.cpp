#include "scan/zip_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/numbered.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

using test::kBzip2;
using test::kDeflated;
using test::kEncryptedFlag;
using test::ZipBuilder;
using test::ZipMember;
using test::numbered;

/// Everything the scanner can learn from an archive through the reader, as text.
std::string trace(const std::string& archive, size_t entries_per_open) {
  ZipReader reader(entries_per_open);
  const ByteView bytes(archive);
  if (!reader.open(bytes)) return "unreadable";
  std::string out = "entries=" + std::to_string(reader.entry_count()) + "\n";
  for (uint64_t i = 0; i < reader.entry_count(); ++i) {
    ZipEntry entry;
    if (!reader.stat(i, entry)) {
      out += "stat failed\n";
      continue;
    }
    out += entry.name + " size=" + std::to_string(entry.size) +
           " packed=" + std::to_string(entry.compressed_size) +
           (entry.supported ? " supported" : " unsupported") + (entry.directory ? " dir" : "");
    std::vector<uint8_t> content;
    if (reader.extract(i, entry.size, content)) {
      out += " content=" + std::string(content.begin(), content.end());
    } else {
      out += " extract failed";
    }
    out += "\n";
  }
  return out;
}


ZipBuilder mixed_archive() {
  ZipBuilder zip;
  zip.members.push_back(test::zip_member("stored.txt", "plain stored text"));
  zip.members.push_back(test::zip_member("deflated.txt", std::string(300, 'z'), kDeflated));
  ZipMember encrypted = test::zip_member("secret.doc", "hidden");
  encrypted.flags = kEncryptedFlag;
  zip.members.push_back(encrypted);
  ZipMember bzip = test::zip_member("packed.bz2", "bzip2 payload");
  bzip.method = kBzip2;
  zip.members.push_back(bzip);
  ZipMember bad_crc = test::zip_member("badcrc.txt", "checksum will not match");
  bad_crc.crc = 0x12345678;
  zip.members.push_back(bad_crc);
  ZipMember longer = test::zip_member("longer.txt", "declared shorter than it is");
  longer.uncompressed_size = 5;
  zip.members.push_back(longer);
  zip.members.push_back(test::zip_member("folder/", ""));
  zip.members.push_back(test::zip_member("empty.txt", ""));
  return zip;
}

TEST(ZipReader, ReadsMembersAndRefusesBadOnes) {
  const std::string expected =
      "entries=8\n"
      "stored.txt size=17 packed=17 supported content=plain stored text\n"
      "deflated.txt size=300 packed=" +
      std::to_string(test::deflate_raw(std::string(300, 'z')).size()) + " supported content=" +
      std::string(300, 'z') +
      "\n"
      "secret.doc size=6 packed=6 unsupported extract failed\n"
      "packed.bz2 size=13 packed=13 unsupported extract failed\n"
      "badcrc.txt size=23 packed=23 supported extract failed\n"
      "longer.txt size=5 packed=27 supported extract failed\n"
      "folder/ size=0 packed=0 supported dir content=\n"
      "empty.txt size=0 packed=0 supported content=\n";
  EXPECT_EQ(trace(mixed_archive().build(), kZipEntriesPerOpen), expected);
}

TEST(ZipReader, FolderNameWithContentIsNotAFolder) {
  ZipBuilder zip;
  zip.add("looks-like-a-folder/", "but holds data");
  EXPECT_EQ(trace(zip.build(), kZipEntriesPerOpen),
            "entries=1\nlooks-like-a-folder/ size=14 packed=14 supported content=but holds data\n");
}

TEST(ZipReader, ShorterMemberThanDeclaredFails) {
  ZipBuilder zip;
  ZipMember shorter = test::zip_member("short.txt", "abc");
  shorter.uncompressed_size = 10;
  zip.members.push_back(shorter);
  EXPECT_EQ(trace(zip.build(), kZipEntriesPerOpen),
            "entries=1\nshort.txt size=10 packed=3 supported extract failed\n");
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
  EXPECT_EQ(trace("PK\x03\x04 not really an archive", kZipEntriesPerOpen), "unreadable");
  const std::string whole = test::stored_zip({{"a.txt", "aaaa"}});
  // Cut before the central directory, as an interrupted download would be.
  EXPECT_EQ(trace(whole.substr(0, 40), kZipEntriesPerOpen), "unreadable");
}

/// Offsets of every central-directory record signature in `archive`.
std::vector<size_t> central_records(const std::string& archive) {
  std::vector<size_t> at;
  for (size_t p = archive.find("PK\x01\x02"); p != std::string::npos; p = archive.find("PK\x01\x02", p + 1)) {
    at.push_back(p);
  }
  return at;
}

// Reading a large directory in windows must give exactly what a whole read gives.
TEST(ZipReader, WindowedReadingAgreesWithWholeReading) {
  struct Case {
    const char* what;
    std::string archive;
    bool readable = false;
  };
  std::vector<Case> cases;
  cases.push_back({"mixed members", mixed_archive().build(), true});
  ZipBuilder zip64 = mixed_archive();
  zip64.zip64 = true;
  cases.push_back({"ZIP64 end records", zip64.build(), true});
  ZipBuilder commented = mixed_archive();
  commented.comment = "an archive comment";
  cases.push_back({"comment", commented.build(), true});
  ZipBuilder spanned = mixed_archive();
  spanned.prefix = "PK\x07\x08";
  cases.push_back({"spanning marker", spanned.build(), true});
  ZipBuilder overstated = mixed_archive();
  overstated.entry_count = 9;
  cases.push_back({"count overstated", overstated.build()});
  ZipBuilder understated = mixed_archive();
  understated.entry_count = 7;
  cases.push_back({"count understated", understated.build()});
  ZipBuilder size_off = mixed_archive();
  {
    const std::string plain = mixed_archive().build();
    const auto records = central_records(plain);
    size_off.directory_size = plain.size() - 22 - records.front() + 1;
  }
  cases.push_back({"directory size off by one", size_off.build()});
  {
    std::string bad_last = mixed_archive().build();
    bad_last[central_records(bad_last).back() + 2] = 'X';
    cases.push_back({"last record without signature", bad_last});
  }
  {
    std::string bad_name = mixed_archive().build();
    // A name length reaching past the directory end in the last window.
    const size_t last = central_records(bad_name).back();
    bad_name[last + 28] = '\xff';
    cases.push_back({"name runs past the directory", bad_name});
  }
  {
    std::string needs_zip64 = mixed_archive().build();
    // A size that defers to a ZIP64 extra field the record does not have:
    // only the ZIP library's own record check finds this one.
    const size_t last = central_records(needs_zip64).back();
    for (int i = 0; i < 4; ++i) needs_zip64[last + 24 + i] = '\xff';
    cases.push_back({"missing ZIP64 extra field", needs_zip64});
  }
  {
    // End-record fields the ZIP library checks as a whole: per-disk count,
    // disk numbers, a comment longer than what follows.
    const std::string plain = mixed_archive().build();
    const size_t end = plain.rfind("PK\x05\x06");
    std::string on_disk = plain;
    on_disk[end + 8] = 9;
    cases.push_back({"per-disk count differs", on_disk});
    std::string disk = plain;
    disk[end + 4] = 1;
    cases.push_back({"second disk", disk});
    std::string long_comment = plain;
    long_comment[end + 20] = 4;
    cases.push_back({"comment longer than the rest", long_comment + "abc"});
    cases.push_back({"bytes after the end record", plain + "trailing", true});
  }
  cases.push_back({"truncated", mixed_archive().build().substr(0, 200)});

  for (const Case& c : cases) {
    const std::string whole = trace(c.archive, 1'000'000);
    EXPECT_EQ(whole != "unreadable", c.readable) << c.what;
    EXPECT_EQ(trace(c.archive, 3), whole) << c.what;
    EXPECT_EQ(trace(c.archive, 1), whole) << c.what;
  }
}

// A second end record in the comment makes the directory ambiguous; a large
// directory is then refused rather than read in windows that may not match.
TEST(ZipReader, AmbiguousLargeDirectoryIsRefused) {
  ZipBuilder zip = mixed_archive();
  zip.comment = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  EXPECT_NE(trace(zip.build(), 1'000'000), "unreadable");
  EXPECT_EQ(trace(zip.build(), 3), "unreadable");
}

// Only the records within the caller's reach are read: a fault beyond it no
// longer refuses the archive, one within it still does, and entries past the
// reach are not served.
TEST(ZipReader, ReadsOnlyTheRecordsWithinReach) {
  ZipBuilder zip;
  for (int i = 0; i < 20; ++i) zip.add(numbered("m", i), numbered("content ", i));
  std::string archive = zip.build();
  const auto records = central_records(archive);
  archive[records[15] + 2] = 'X';  // record 15 loses its signature
  const ByteView bytes(archive);
  struct Case {
    size_t entries_per_open;
    uint64_t reachable;
    bool opens;
  };
  const Case cases[] = {
      {1'000'000, UINT64_MAX, false}, {1'000'000, 16, false}, {1'000'000, 15, true},
      {4, UINT64_MAX, false},         {4, 16, false},         {4, 15, true},
      {4, 5, true},                   {4, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.entries_per_open) + " per open, reach " + std::to_string(c.reachable));
    ZipReader reader(c.entries_per_open);
    ASSERT_EQ(reader.open(bytes, c.reachable), c.opens);
    if (!c.opens) continue;
    EXPECT_EQ(reader.entry_count(), 20u);
    for (uint64_t i = 0; i < 20; ++i) {
      ZipEntry entry;
      const bool within = i < c.reachable;
      ASSERT_EQ(reader.stat(i, entry), within) << i;
      if (!within) continue;
      EXPECT_EQ(entry.name, numbered("m", i));
      std::vector<uint8_t> content;
      ASSERT_TRUE(reader.extract(i, entry.size, content));
      EXPECT_EQ(std::string(content.begin(), content.end()), numbered("content ", i));
    }
  }
}

// A member is inflated in pieces: one of several pieces comes out whole with
// its CRC checked, and a cancel ends the extraction with nothing kept.
TEST(ZipReader, LargeMemberComesOutWholeUnlessCancelled) {
  const std::string content(2 * kZipExtractStepBytes + 12345, 'z');
  ZipBuilder zip;
  zip.add("big.bin", content, kDeflated);
  const std::string archive = zip.build();
  ZipReader reader;
  ASSERT_TRUE(reader.open(ByteView(archive)));
  std::vector<uint8_t> out;
  const std::atomic<bool> cancelled{true};
  EXPECT_FALSE(reader.extract(0, content.size(), out, &cancelled));
  EXPECT_TRUE(out.empty());
  const std::atomic<bool> running{false};
  ASSERT_TRUE(reader.extract(0, content.size(), out, &running));
  EXPECT_TRUE(std::string(out.begin(), out.end()) == content);
}

}  // namespace
}  // namespace av
