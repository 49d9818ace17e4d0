/*
 * Checks how a binary signature feed is parsed, searched, written and replaced while other threads
 * read it. Most tests build feed bytes with FeedBuilder, put them in a TempDir and load them into
 * a fresh SignatureDB, then compare the reason text or ask name_for_key, which yields "<miss>"
 * when a lookup leaves its name untouched. Malformed feeds are made by overriding a header count
 * or appending raw bytes, so the declared and real contents disagree. The write tests go the other
 * way and check the result through load or by looking at the folder.
 */
#include "scan/signature_db.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/feed_builder.hpp"
#include "support/temp_dir.hpp"
#include "scan/scan_test_util.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

using test::digest_for_key;
using test::FeedBuilder;
using test::name_for_key;
using test::TempDir;

// Baseline that loads as it stands; refusal cases change one detail of it before build(). Its body
// is 54 bytes: names of 2+8 and 2+6, then three entries of 12.
FeedBuilder valid_feed() {
  FeedBuilder feed;
  feed.version = 1700000000;
  feed.names = {"Trojan.A", "Worm.B"};
  feed.entries = {{0x10, 0}, {0x20, 1}, {0x30, 0}};
  return feed;
}

// Success is reported as the text "loaded", so accepted feeds can sit in the same table as refused
// ones.
std::string load_reason(const std::string& bytes) {
  TempDir dir;
  test::write_bytes(dir / "feed.avsg", bytes);
  SignatureDB db;
  std::string reason;
  if (db.load(dir / "feed.avsg", &reason)) return "loaded";
  return reason;
}

TEST(SignatureFeed, EachRefusalHasItsReason) {
  // The explicit length keeps the zero padding; built from the bare literal, the string would stop
  // after "AVSG1".
  const std::string magic("AVSG1\0\0\0", 8);
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", "", "not a signature feed"});
  cases.push_back({"seven bytes of magic", magic.substr(0, 7), "not a signature feed"});
  // The 16 extra bytes complete a 24-byte header, so only the last magic byte can cause the
  // refusal.
  cases.push_back({"magic without zero padding", std::string("AVSG1\0\0\1", 8) + std::string(16, '\0'),
                   "not a signature feed"});
  // 8 + 15 = 23 bytes, one short of the header.
  cases.push_back({"magic and 15 bytes", magic + std::string(15, '\0'), "truncated"});
  {
    FeedBuilder f;
    f.entries = {{1, 0}};
    cases.push_back({"entries without names", f.build(), "invalid signature feed counts"});
  }
  {
    FeedBuilder f;
    f.names = {"x"};
    cases.push_back({"more names than entries", f.build(), "invalid signature feed counts"});
  }
  {
    FeedBuilder f = valid_feed();
    // Five entries need 5 * 12 = 60 bytes but the body holds 54, so the counts are refused before
    // any name is read.
    f.entry_count = 5;
    cases.push_back({"entries beyond the bytes", f.build(), "invalid signature feed counts"});
  }
  {
    FeedBuilder f;
    f.entry_count = 16'000'001;
    f.name_count = 1;
    cases.push_back({"entry count above the limit", f.build(), "invalid signature feed counts"});
  }
  {
    FeedBuilder f;
    f.entry_count = 100'001;
    f.name_count = 100'001;
    // Gives every declared entry its 12 bytes and keeps names equal to entries, which leaves the
    // limit on names as the only count rule broken.
    f.trailing = std::string(100'001 * 12, '\0');
    cases.push_back({"name count above the limit", f.build(), "invalid signature feed counts"});
  }
  {
    // Two names declared, 24 bytes of body: the first name fills them all.
    FeedBuilder f;
    f.entry_count = 2;
    f.name_count = 2;
    f.names = {std::string(22, 'n')};
    cases.push_back({"second length missing", f.build(), "truncated names"});
  }
  {
    FeedBuilder f;
    f.entry_count = 1;
    f.name_count = 1;
    // The length is little-endian 0x14, so 20 name bytes are promised and 10 follow. The 12 bytes
    // in all match one entry's size, which gets the feed past the count check.
    f.trailing = std::string("\x14\x00", 2) + std::string(10, 'n');
    cases.push_back({"name bytes missing", f.build(), "truncated name"});
  }
  {
    FeedBuilder f;
    f.entry_count = 2;
    f.names = {""};
    f.entries = {{1, 0}};
    // The body is 2 + 12 + 11 = 25 bytes, enough for the 24 that two entries need. Once the empty
    // name's length is read, 23 remain and the second entry is one byte short.
    f.trailing = std::string(11, '\0');
    cases.push_back({"last entry cut short", f.build(), "truncated entries"});
  }
  {
    FeedBuilder f = valid_feed();
    // With two names the valid indexes are 0 and 1, so 2 is the first one out of range.
    f.entries[2].second = 2;
    cases.push_back({"index equal to the name count", f.build(), "invalid signature name index"});
  }
  {
    FeedBuilder f = valid_feed();
    std::swap(f.entries[0], f.entries[1]);
    cases.push_back({"keys out of order", f.build(), "entries not sorted"});
  }
  {
    FeedBuilder f = valid_feed();
    std::swap(f.entries[0], f.entries[1]);
    // The disorder lies between the first two entries and the bad index in the third. Getting the
    // index reason shows that all indexes are checked before the order is judged.
    f.entries[2].second = 9;
    cases.push_back({"index checked before sort", f.build(), "invalid signature name index"});
  }
  {
    FeedBuilder f = valid_feed();
    f.trailing = "x";
    cases.push_back({"one trailing byte", f.build(), "unexpected trailing feed data"});
  }
  {
    FeedBuilder f;
    f.names = {"high"};
    // Read as signed numbers these keys would ascend, since the first would be negative; the
    // refusal proves an unsigned comparison.
    f.entries = {{0x8000000000000000ull, 0}, {0x7fffffffffffffffull, 0}};
    cases.push_back({"keys compare unsigned", f.build(), "entries not sorted"});
  }
  {
    FeedBuilder f;
    f.names = {"high"};
    f.entries = {{0x7fffffffffffffffull, 0}, {0x8000000000000000ull, 0}};
    cases.push_back({"unsigned order accepted", f.build(), "loaded"});
  }

  for (const auto& c : cases) EXPECT_EQ(load_reason(c.bytes), c.reason) << c.what;
}

TEST(SignatureFeed, UnavailablePathsAndTheSizeLimit) {
  TempDir dir;
  SignatureDB db;
  std::string reason;
  EXPECT_FALSE(db.load(dir / "missing.avsg", &reason));
  EXPECT_EQ(reason, "signature feed is unavailable or exceeds 512 MiB");
  reason.clear();
  EXPECT_FALSE(db.load(dir.path(), &reason));
  EXPECT_EQ(reason, "signature feed is unavailable or exceeds 512 MiB");

  // A sparse file of exactly 512 MiB passes the size check and is read whole:
  // its empty header is followed by zeros.
  const auto big = dir / "big.avsg";
  FeedBuilder empty;
  test::write_bytes(big, empty.build());
  std::filesystem::resize_file(big, kMaxFeedBytes);
  // Cleared so that text left by the previous failure cannot satisfy the next check.
  reason.clear();
  EXPECT_FALSE(db.load(big, &reason));
  EXPECT_EQ(reason, "unexpected trailing feed data");
  std::filesystem::resize_file(big, kMaxFeedBytes + 1);
  EXPECT_FALSE(db.load(big, &reason));
  EXPECT_EQ(reason, "signature feed is unavailable or exceeds 512 MiB");
  // The reason pointer is optional, on failure too.
  EXPECT_FALSE(db.load(big, nullptr));
}

// Opening a FIFO for reading normally waits for a writer, and none exists here, so a regression
// would hang this test rather than fail it.
TEST(SignatureFeed, NonRegularFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const auto fifo = dir / "feed.avsg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SignatureDB db;
  std::string reason;
  EXPECT_FALSE(db.load(fifo, &reason));
  EXPECT_EQ(reason, "signature feed is unavailable or exceeds 512 MiB");
}

TEST(SignatureDB, LookupAnswersFromTheLoadedFeed) {
  TempDir dir;
  FeedBuilder f;
  f.version = 42;
  f.names = {"", "Dup.First", "Dup.Second"};
  // Equal neighbouring keys pass the order check, and a lookup of 7 must give the first of the
  // two. The largest 64-bit key sits last to exercise the upper end of the search.
  f.entries = {{5, 0}, {7, 1}, {7, 2}, {0xFFFFFFFFFFFFFFFFull, 2}};
  test::write_bytes(dir / "f.avsg", f.build());

  SignatureDB db;
  EXPECT_FALSE(db.loaded());
  EXPECT_EQ(name_for_key(db, 7), "<miss>");
  ASSERT_TRUE(db.load(dir / "f.avsg", nullptr));
  EXPECT_TRUE(db.loaded());
  EXPECT_EQ(db.version(), 42u);
  EXPECT_EQ(db.count(), 4u);
  EXPECT_EQ(db.load_count(), 1u);
  // An empty name is still a hit, distinct from "<miss>".
  EXPECT_EQ(name_for_key(db, 5), "");
  EXPECT_EQ(name_for_key(db, 7), "Dup.First");
  EXPECT_EQ(name_for_key(db, 0xFFFFFFFFFFFFFFFFull), "Dup.Second");
  EXPECT_EQ(name_for_key(db, 6), "<miss>");
  EXPECT_EQ(name_for_key(db, 0), "<miss>");

  // A failed load leaves everything as it was.
  test::write_bytes(dir / "bad.avsg", "junk");
  EXPECT_FALSE(db.load(dir / "bad.avsg", nullptr));
  EXPECT_EQ(db.version(), 42u);
  EXPECT_EQ(db.count(), 4u);
  EXPECT_EQ(db.load_count(), 1u);
  EXPECT_EQ(name_for_key(db, 7), "Dup.First");
}

TEST(SignatureDB, EmptyFeedLoads) {
  TempDir dir;
  FeedBuilder f;
  f.version = 9;
  const std::string bytes = f.build();
  ASSERT_EQ(bytes.size(), 24u);
  test::write_bytes(dir / "f.avsg", bytes);
  SignatureDB db;
  ASSERT_TRUE(db.load(dir / "f.avsg", nullptr));
  // Being loaded depends on a successful load, not on having entries.
  EXPECT_TRUE(db.loaded());
  EXPECT_EQ(db.count(), 0u);
  EXPECT_EQ(db.version(), 9u);
  EXPECT_EQ(name_for_key(db, 0), "<miss>");
}

TEST(SignatureDB, KeyIsTheDigestsFirstEightBytesBigEndian) {
  const uint8_t digest[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(signature_key(digest), 0x0123456789ABCDEFull);
  // On disk the same key is stored little-endian.
  FeedBuilder f;
  f.names = {"X"};
  f.entries = {{0x0123456789ABCDEFull, 0}};
  const std::string bytes = f.build();
  // The key starts after the 24-byte header, a 2-byte name length and the single byte "X".
  EXPECT_EQ(bytes.substr(24 + 3, 8), "\xEF\xCD\xAB\x89\x67\x45\x23\x01");
}

TEST(SignatureDB, BuiltinTestSignature) {
  const std::string eicar = test::eicar();
  auto match = [](const std::string& bytes) {
    std::string name = "<none>";
    SignatureDB::builtin_match(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), name);
    return name;
  };
  EXPECT_EQ(match(eicar), "Eicar-Test-Signature");
  // 956 spaces put the 68-byte string exactly at the end of 1024 bytes; one more space, on the
  // next line, and it no longer matches.
  EXPECT_EQ(match(std::string(1024 - 68, ' ') + eicar), "Eicar-Test-Signature");
  EXPECT_EQ(match(std::string(1025 - 68, ' ') + eicar), "<none>");
  EXPECT_EQ(match(eicar.substr(0, 67)), "<none>");
  EXPECT_EQ(match(eicar + "\r\n"), "Eicar-Test-Signature");
}

TEST(SignatureDB, WriteRoundTripsThroughLoad) {
  TempDir dir;
  const std::string long_name(70000, 'L');
  // Keys are unsorted, key 3 repeats, "Worm.B" serves two keys, one name is empty and one is
  // longer than a 2-byte length can express. Load would refuse unsorted keys, so write has to
  // order them itself.
  std::vector<std::pair<uint64_t, std::string>> pairs = {
      {0x9000000000000000ull, "Worm.B"}, {3, "Trojan.A"}, {3, "Trojan.Again"},
      {0x10, long_name},                 {8, "Worm.B"},   {0x7000000000000000ull, ""}};
  std::string reason;
  ASSERT_TRUE(SignatureDB::write(dir / "f.avsg", 77, pairs, &reason)) << reason;

  SignatureDB db;
  ASSERT_TRUE(db.load(dir / "f.avsg", &reason)) << reason;
  EXPECT_EQ(db.version(), 77u);
  EXPECT_EQ(db.count(), 5u);  // the repeated key 3 is stored once
  // Which of the two names survives for a repeated key is left open, so callers should not rely on
  // either.
  EXPECT_TRUE(name_for_key(db, 3) == "Trojan.A" || name_for_key(db, 3) == "Trojan.Again");
  EXPECT_EQ(name_for_key(db, 8), "Worm.B");
  EXPECT_EQ(name_for_key(db, 0x9000000000000000ull), "Worm.B");
  EXPECT_EQ(name_for_key(db, 0x7000000000000000ull), "");
  // Overlong names are cut to 65535 bytes, the largest 2-byte length, instead of failing the
  // write.
  EXPECT_EQ(name_for_key(db, 0x10), long_name.substr(0, 65535));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "f.avsg") << "temporary left behind";
  }
}

TEST(SignatureDB, WriteWithoutPairsIsAnEmptyFeed) {
  TempDir dir;
  ASSERT_TRUE(SignatureDB::write(dir / "f.avsg", 5, {}, nullptr));
  EXPECT_EQ(std::filesystem::file_size(dir / "f.avsg"), 24u);
  SignatureDB db;
  EXPECT_TRUE(db.load(dir / "f.avsg", nullptr));
}

TEST(SignatureDB, WriteRefusesWhatLoadWouldRefuse) {
  TempDir dir;
  std::vector<std::pair<uint64_t, std::string>> pairs;
  // The inclusive bound makes one pair more than the limit, and each has its own name, so sharing
  // names cannot bring the count down.
  for (uint64_t i = 0; i <= kMaxFeedNames; ++i) pairs.emplace_back(i, std::to_string(i));
  std::string reason;
  EXPECT_FALSE(SignatureDB::write(dir / "f.avsg", 1, pairs, &reason));
  EXPECT_EQ(reason, "too many names for a signature feed");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.avsg"));
}

TEST(SignatureDB, FailedWriteKeepsTheExistingFeed) {
  TempDir dir;
  // The target is a folder, so the final rename fails after the temporary was written.
  std::filesystem::create_directory(dir / "f.avsg");
  std::string reason;
  EXPECT_FALSE(SignatureDB::write(dir / "f.avsg", 1, {{1, "x"}}, &reason));
  EXPECT_EQ(reason, "cannot write " + (dir / "f.avsg").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "f.avsg"));
  size_t entries = 0;
  // Only the folder standing in for the target may remain, so a failed write has to remove its
  // temporary.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "temporary left behind";
}

TEST(SignatureDB, LookupsRunWhileLoadsSwapSnapshots) {
  TempDir dir;
  FeedBuilder a, b;
  a.version = 1;
  a.names = {"Name.A"};
  b.version = 2;
  b.names = {"Name.B"};
  // Both feeds hold the same even keys, 0 to 3998, and differ only in the name. Whichever snapshot
  // a reader sees, an even key must hit and an odd one must miss.
  for (uint64_t k = 0; k < 2000; ++k) {
    a.entries.push_back({k * 2, 0});
    b.entries.push_back({k * 2, 0});
  }
  test::write_bytes(dir / "a.avsg", a.build());
  test::write_bytes(dir / "b.avsg", b.build());

  SignatureDB db;
  ASSERT_TRUE(db.load(dir / "a.avsg", nullptr));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The shared state is captured by reference and so must outlive the threads; t is copied
    // because the loop changes it.
    readers.emplace_back([&, t] {
      for (uint64_t i = 0; !stop; ++i) {
        // 7 and 2000 share no factor, so each reader steps through all 2000 keys before repeating,
        // and t staggers the readers.
        const uint64_t key = ((i * 7 + t) % 2000) * 2;
        const std::string name = name_for_key(db, key);
        if (name != "Name.A" && name != "Name.B") ++bad;
        if (name_for_key(db, key + 1) != "<miss>") ++bad;
      }
    });
  }
  const int loads = 40;
  for (int i = 0; i < loads; ++i) {
    // EXPECT rather than ASSERT: returning early would destroy threads that were not joined, which
    // terminates the program.
    EXPECT_TRUE(db.load(dir / (i % 2 ? "a.avsg" : "b.avsg"), nullptr));
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // The 40 loads in the loop plus the first one make 41. The last has i = 39, which is odd and
  // picks a.avsg, hence version 1 below.
  EXPECT_EQ(db.load_count(), uint64_t{loads} + 1);
  EXPECT_EQ(db.version(), 1u);
}

}  // namespace
}  // namespace av
