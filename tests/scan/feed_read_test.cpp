// Feeds larger than the loader's read buffer: every record may straddle a
// buffer boundary, and each refusal must still be found wherever it lies.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/unique_fd.hpp"
#include "scan/internal/feed_format.hpp"
#include "scan/signature_db.hpp"
#include "support/feed_builder.hpp"
#include "support/temp_dir.hpp"
#include "scan/scan_test_util.hpp"

namespace av {
namespace {

using test::FeedBuilder;
using test::name_for_key;
using test::TempDir;

constexpr uint32_t kEntries = 200'000;  // 2.4 MB of entries

/// Names spanning more than one read buffer, and many entries after them.
FeedBuilder large_feed() {
  FeedBuilder feed;
  feed.version = 42;
  for (int i = 0; i < 20; ++i) feed.names.push_back(std::string(65535, static_cast<char>('A' + i)));
  feed.names.push_back("Short.Name");
  for (uint32_t i = 0; i < kEntries; ++i) feed.entries.push_back({uint64_t{i} * 3, i % 21});
  return feed;
}

TEST(FeedRead, LargeFeedLoadsWhole) {
  TempDir dir;
  const FeedBuilder feed = large_feed();
  test::write_bytes(dir / "f.avsg", feed.build());
  SignatureDB db;
  std::string reason;
  ASSERT_TRUE(db.load(dir / "f.avsg", &reason)) << reason;
  EXPECT_EQ(db.count(), kEntries);
  EXPECT_EQ(db.version(), 42u);
  // Compared whole, but reported briefly: the names are 64 KiB long.
  for (const uint32_t i : {0u, 19u, 20u, 41u, kEntries / 2, kEntries - 1}) {
    EXPECT_TRUE(name_for_key(db, 3 * uint64_t{i}) == feed.names[i % 21]) << "entry " << i;
  }
  EXPECT_EQ(name_for_key(db, 3 * uint64_t{kEntries - 1} + 1), "<miss>");
}

TEST(FeedRead, RefusalsFarIntoALargeFeed) {
  struct Case {
    const char* name;
    void (*spoil)(FeedBuilder&);
    const char* reason;
  };
  const Case cases[] = {
      {"bad index near the end", [](FeedBuilder& f) { f.entries[kEntries - 2].second = 21; },
       "invalid signature name index"},
      {"bad index after an order break", [](FeedBuilder& f) {
         f.entries[1000].first = 0;
         f.entries[150'000].second = 99;
       }, "invalid signature name index"},
      {"order broken late", [](FeedBuilder& f) { f.entries[150'000].first = 1; }, "entries not sorted"},
      {"entries cut short", [](FeedBuilder& f) {
         // The names take what the last entries needed.
         f.names.back() = std::string(12 * 3, 'x');
         f.trailing.clear();
         f.entry_count = kEntries;
         f.entries.resize(kEntries - 3);
       }, "truncated entries"},
      {"one byte too many", [](FeedBuilder& f) { f.trailing.push_back('x'); }, "unexpected trailing feed data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FeedBuilder feed = large_feed();
    c.spoil(feed);
    TempDir dir;
    test::write_bytes(dir / "f.avsg", feed.build());
    SignatureDB db;
    std::string reason;
    EXPECT_FALSE(db.load(dir / "f.avsg", &reason));
    EXPECT_EQ(reason, c.reason);
    EXPECT_FALSE(db.loaded());
  }
}

// The loader reads the size it found first: a file that is shorter or longer
// by the time its bytes are read has changed.
TEST(FeedRead, FileThatChangedSizeIsRefused) {
  TempDir dir;
  const std::string bytes = large_feed().build();
  test::write_bytes(dir / "f.avsg", bytes);
  const UniqueFd fd(::open((dir / "f.avsg").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  std::string reason;
  EXPECT_NE(internal::read_feed(fd.get(), bytes.size(), &reason), nullptr) << reason;
  for (const uint64_t size : {uint64_t{bytes.size()} + 1, uint64_t{bytes.size()} - 1}) {
    reason.clear();
    EXPECT_EQ(internal::read_feed(fd.get(), size, &reason), nullptr);
    EXPECT_EQ(reason, "signature feed changed or is truncated") << size;
  }
}

// The size is checked before the content is judged: a file that is not a feed
// and whose size changed under the load has changed, not "not a signature feed".
TEST(FeedRead, SizeIsCheckedBeforeTheMagic) {
  TempDir dir;
  test::write_bytes(dir / "text", "hello, not a feed");
  const UniqueFd fd(::open((dir / "text").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    uint64_t size;
    const char* reason;
  };
  const Case cases[] = {
      {0, "signature feed changed or is truncated"},
      {5, "signature feed changed or is truncated"},
      {17, "not a signature feed"},
      {18, "signature feed changed or is truncated"},
      {1000, "signature feed changed or is truncated"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(internal::read_feed(fd.get(), c.size, &reason), nullptr);
    EXPECT_EQ(reason, c.reason) << c.size;
  }

  // A /proc file reports the size 0 and then delivers its text.
  SignatureDB db;
  std::string reason;
  EXPECT_FALSE(db.load("/proc/version", &reason));
  EXPECT_EQ(reason, "signature feed changed or is truncated");
  // An empty file is what it says it is.
  test::write_bytes(dir / "empty", "");
  EXPECT_FALSE(db.load(dir / "empty", &reason));
  EXPECT_EQ(reason, "not a signature feed");
}

}  // namespace
}  // namespace av
