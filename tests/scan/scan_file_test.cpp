// Scanning files: checks on the path, the hash-only path above the size
// limit, and the per-path result cache.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "foundation/sha256.hpp"
#include "scan/scanner.hpp"
#include "support/feed_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;
using test::eicar;
using test::TempDir;
using test::write_bytes;

/// Loads a feed naming `content` (by its SHA-256 key) as "Test.Feed".
std::shared_ptr<SignatureDB> feed_naming(const std::vector<uint64_t>& keys, uint64_t version = 1) {
  test::FeedBuilder feed;
  feed.version = version;
  feed.names = {"Test.Feed"};
  for (uint64_t key : keys) feed.entries.push_back({key, 0});
  TempDir dir;
  write_bytes(dir / "f.avsg", feed.build());
  auto db = std::make_shared<SignatureDB>();
  EXPECT_TRUE(db->load(dir / "f.avsg", nullptr));
  return db;
}

uint64_t key_of_hex(const std::string& hex) { return std::stoull(hex.substr(0, 16), nullptr, 16); }

TEST(ScanFile, PathsThatAreNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "missing", dir / "dangling");
  Scanner scanner(nullptr, nullptr);
  for (const fs::path& p : {dir.path(), dir / "missing", dir / "fifo", fs::path("/dev/null"), dir / "dangling"}) {
    const Threat t = scanner.scan_file(p);
    EXPECT_EQ(t.verdict, Verdict::Error) << p;
    EXPECT_EQ(t.detail, "Not a readable regular file") << p;
    EXPECT_EQ(t.size, 0) << p;
    EXPECT_EQ(t.path, p.string());
    EXPECT_EQ(t.sha256, "");
  }
}

TEST(ScanFile, LinkIsScannedAsItsTargetUnderItsOwnPath) {
  TempDir dir;
  write_bytes(dir / "eicar.com", eicar());
  fs::create_symlink(dir / "eicar.com", dir / "link");
  Scanner scanner(nullptr, nullptr);
  const Threat t = scanner.scan_file(dir / "link");
  EXPECT_EQ(t.verdict, Verdict::Malware);
  EXPECT_EQ(t.path, (dir / "link").string());
  EXPECT_EQ(t.size, 68);
}

TEST(ScanFile, EmptyFileIsClean) {
  TempDir dir;
  write_bytes(dir / "empty", "");
  const Threat t = Scanner(nullptr, nullptr).scan_file(dir / "empty");
  EXPECT_EQ(t.verdict, Verdict::Clean);
  EXPECT_EQ(t.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ScanFile, SizeLimitSwitchesToHashOnly) {
  TempDir dir;
  write_bytes(dir / "at-limit", eicar());
  write_bytes(dir / "over-limit", eicar() + "\n");
  // sha256 of the EICAR string plus a newline (Python hashlib).
  const std::string over_digest = "131f95c51cc819465fa1797f6ccacf9d494aaaff46fa3eac73ae63ffbdfd8267";

  Scanner plain(nullptr, nullptr);
  plain.options.max_scan_bytes = 68;
  const Threat at = plain.scan_file(dir / "at-limit");
  EXPECT_EQ(at.verdict, Verdict::Malware);
  EXPECT_EQ(at.name, "Eicar-Test-Signature");

  const Threat over = plain.scan_file(dir / "over-limit");
  EXPECT_EQ(over.verdict, Verdict::Error);
  EXPECT_EQ(over.detail, "Signature hash checked; content scan skipped because the file exceeds the size limit");
  EXPECT_EQ(over.sha256, over_digest);
  EXPECT_EQ(over.size, 69);
  EXPECT_FALSE(plain.cache.count((dir / "over-limit").string()));

  Scanner known(feed_naming({key_of_hex(over_digest)}), nullptr);
  known.options.max_scan_bytes = 68;
  const Threat hit = known.scan_file(dir / "over-limit");
  EXPECT_EQ(hit.verdict, Verdict::Malware);
  EXPECT_EQ(hit.name, "Test.Feed");
  EXPECT_EQ(hit.detail, "Known malware (signature database)");
  EXPECT_TRUE(known.cache.count((dir / "over-limit").string()));

  Scanner refusing(nullptr, nullptr);
  refusing.options.max_scan_bytes = -1;
  EXPECT_EQ(refusing.scan_file(dir / "at-limit").detail,
            "Signature hash checked; content scan skipped because the file exceeds the size limit");
}

// A sparse file one byte over the default limit streams through the hash.
TEST(ScanFile, SparseFileOverTheDefaultLimit) {
  TempDir dir;
  const fs::path path = dir / "sparse.bin";
  write_bytes(path, "");
  fs::resize_file(path, 512ull * 1024 * 1024 + 1);
  // sha256 of 536,870,913 zero bytes (Python hashlib).
  const std::string digest = "7c40fe5ce847740d0f0d0cdde3949d6585804cdec3ae61a15b923165699c8137";

  const Threat unknown = Scanner(nullptr, nullptr).scan_file(path);
  EXPECT_EQ(unknown.verdict, Verdict::Error);
  EXPECT_EQ(unknown.sha256, digest);
  EXPECT_EQ(unknown.size, 536870913);

  const Threat known = Scanner(feed_naming({key_of_hex(digest)}), nullptr).scan_file(path);
  EXPECT_EQ(known.verdict, Verdict::Malware);
  EXPECT_EQ(known.name, "Test.Feed");
}

/// A file whose verdict depends on whether archives are scanned: a later
/// read under changed options tells a re-read from a cache hit.
// What an action later checks the file against: the file read, a link's
// target for a link, from the cache as from a read; nothing for bytes in
// memory or a file that could not be read.
TEST(ScanFile, ResultNamesTheFileItsBytesCameFrom) {
  TempDir dir;
  write_bytes(dir / "eicar.com", eicar());
  fs::create_symlink(dir / "eicar.com", dir / "link");
  struct stat st;
  ASSERT_EQ(::stat((dir / "eicar.com").c_str(), &st), 0);
  Scanner scanner(nullptr, nullptr);
  for (const fs::path& path : {dir / "eicar.com", dir / "eicar.com", dir / "link"}) {
    const Threat t = scanner.scan_file(path);
    ASSERT_TRUE(t.file) << path;
    EXPECT_EQ(*t.file, FileState::of(st)) << path;
  }
  EXPECT_EQ(scanner.cache.size(), 2u);

  const int fd = ::open((dir / "eicar.com").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Threat by_descriptor = scanner.scan_descriptor(fd, "label");
  ::close(fd);
  ASSERT_TRUE(by_descriptor.file);
  EXPECT_EQ(*by_descriptor.file, FileState::of(st));

  const std::string text = eicar();
  EXPECT_FALSE(scanner.scan_bytes(std::vector<uint8_t>(text.begin(), text.end()), "bytes").file);
  EXPECT_FALSE(scanner.scan_file(dir / "missing").file);
}

class ScanCache : public ::testing::Test {
 protected:
  void SetUp() override {
    write_bytes(path, archive);
    first = scanner.scan_file(path);
    ASSERT_EQ(first.verdict, Verdict::Malware);
    // Options changed behind the generation's back: only a real read sees them.
    scanner.options.scan_archives = false;
  }
  bool reread() { return scanner.scan_file(path).verdict == Verdict::Clean; }
  void set_mtime(const struct timespec& t) {
    const struct timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  struct timespec mtime() {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  }

  TempDir dir;
  fs::path path = dir / "a.zip";
  std::string archive = test::ZipBuilder().add("eicar.com", eicar(), test::kDeflated).build();
  Scanner scanner{nullptr, nullptr};
  Threat first;
};

TEST_F(ScanCache, UnchangedFileIsAnsweredFromTheCache) {
  EXPECT_FALSE(reread());
  const Threat again = scanner.scan_file(path);
  EXPECT_EQ(again.inner, first.inner);
  EXPECT_EQ(again.sha256, first.sha256);
}

TEST_F(ScanCache, NewGenerationMisses) {
  ++scanner.generation;
  EXPECT_TRUE(reread());
}

TEST_F(ScanCache, TouchedModificationTimeMisses) {
  struct timespec t = mtime();
  t.tv_sec -= 100;
  set_mtime(t);
  EXPECT_TRUE(reread());
}

TEST_F(ScanCache, SizeChangeMisses) {
  write_bytes(path, archive + "x");
  EXPECT_TRUE(reread());
}

// Content rewritten with the same size and the old modification time put
// back: only the inode change time tells.
TEST_F(ScanCache, RewriteWithRestoredModificationTimeMisses) {
  const struct timespec old = mtime();
  usleep(20'000);
  write_bytes(path, archive);
  set_mtime(old);
  EXPECT_TRUE(reread());
}

TEST_F(ScanCache, ReplacedFileMisses) {
  const struct timespec old = mtime();
  write_bytes(dir / "other", archive);
  fs::rename(dir / "other", path);
  set_mtime(old);
  EXPECT_TRUE(reread());
}

TEST_F(ScanCache, NewFeedMissesEvenUnderTheSameVersion) {
  auto db = std::make_shared<SignatureDB>();
  scanner.sigdb = db;
  test::FeedBuilder feed;
  feed.version = 7;
  TempDir feeds;
  write_bytes(feeds / "f.avsg", feed.build());
  ASSERT_TRUE(db->load(feeds / "f.avsg", nullptr));
  EXPECT_TRUE(reread());  // version 0 before, 7 now; the clean result is cached

  scanner.options.scan_archives = true;
  EXPECT_TRUE(reread());  // still answered from the cache
  ASSERT_TRUE(db->load(feeds / "f.avsg", nullptr));  // same version, new load
  EXPECT_FALSE(reread());
}

TEST_F(ScanCache, LinkAndTargetAreCachedSeparately) {
  fs::create_symlink(path, dir / "link");
  EXPECT_EQ(scanner.scan_file(dir / "link").verdict, Verdict::Clean);
  EXPECT_FALSE(reread());
}

TEST_F(ScanCache, ErrorResultsAreNotCached) {
  write_bytes(path, archive.substr(0, archive.size() - 5));  // a cut archive
  scanner.options.scan_archives = true;
  EXPECT_EQ(scanner.scan_file(path).verdict, Verdict::Error);
  // The entry from before the change stays; the error did not replace it.
  EXPECT_EQ(scanner.cache.at(path.string()).threat.verdict, Verdict::Malware);
  scanner.options.scan_archives = false;
  EXPECT_TRUE(reread());
}

TEST_F(ScanCache, RefreshReadsAfreshAndStoresTheNewResult) {
  EXPECT_EQ(scanner.scan_file(path, nullptr, Scanner::CacheUse::Refresh).verdict, Verdict::Clean);
  // The fresh result replaced the cached one.
  EXPECT_EQ(scanner.cache.at(path.string()).threat.verdict, Verdict::Clean);
}

// A scan of an open descriptor judges the file that was opened, whatever
// stands under its name by then, and never touches the path's cache entry.
TEST(ScanDescriptor, ScansTheOpenedFileNotTheName) {
  TempDir dir;
  const fs::path path = dir / "found";
  write_bytes(path, eicar());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::remove(path);
  write_bytes(path, "clean now");
  Scanner scanner(nullptr, nullptr);
  const Threat t = scanner.scan_descriptor(fd, "label");
  ::close(fd);
  EXPECT_EQ(t.verdict, Verdict::Malware);
  EXPECT_EQ(t.path, "label");
  EXPECT_EQ(t.size, static_cast<int64_t>(eicar().size()));
  EXPECT_EQ(scanner.cache.size(), 0u);
  EXPECT_EQ(scanner.scan_file(path).verdict, Verdict::Clean);
}

TEST(ScanDescriptor, DescriptorOfNoRegularFileIsAnError) {
  TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Threat t = Scanner(nullptr, nullptr).scan_descriptor(fd, "folder");
  ::close(fd);
  EXPECT_EQ(t.verdict, Verdict::Error);
  EXPECT_EQ(t.detail, "Not a readable regular file");
}

// A program about to run is judged on its own bytes: its archive members are
// never what the kernel runs.
TEST(ScanBytes, ArchivesAreOpenedOnlyWhenAsked) {
  // Deflated, so that the test string itself is nowhere in the archive's bytes.
  const std::string zip = test::ZipBuilder().add("inner.com", eicar(), test::kDeflated).build();
  const std::vector<uint8_t> bytes(zip.begin(), zip.end());
  Scanner scanner(nullptr, nullptr);
  EXPECT_EQ(scanner.scan_bytes(bytes, "a.zip").verdict, Verdict::Malware);
  EXPECT_EQ(scanner.scan_bytes(bytes, "a.zip", Scanner::ArchiveUse::Never).verdict, Verdict::Clean);
}

TEST(ScanFile, CancelEndsTheHashOfALargeFile) {
  TempDir dir;
  const fs::path path = dir / "sparse.bin";
  write_bytes(path, "");
  fs::resize_file(path, 8ull * 1024 * 1024);
  Scanner scanner(nullptr, nullptr);
  scanner.options.max_scan_bytes = 1;
  const std::atomic<bool> cancelled{true};
  const Threat t = scanner.scan_file(path, &cancelled);
  EXPECT_EQ(t.verdict, Verdict::Error);
  EXPECT_EQ(t.detail, "The scan was cancelled before the file was read");
  EXPECT_EQ(t.sha256, "");
  const std::atomic<bool> running{false};
  EXPECT_NE(scanner.scan_file(path, &running).sha256, "");
}

// What a caller that schedules scans asks before scanning, and what a scan
// that must stay short leaves to a long one: exactly the files whose scan runs
// the archive step, which a ZIP that cannot be opened shows by its reason.
TEST(ScanDescriptor, OpensAsArchiveAgreesWithTheArchiveStep) {
  const std::string junk(40, 'j');
  const struct {
    const char* what;
    std::string content;
    bool scan_archives;
    int64_t max_scan_bytes;
    bool opens;
  } cases[] = {
      {"local header", std::string("PK\x03\x04", 4) + junk, true, 1 << 20, true},
      {"empty archive's end record", std::string("PK\x05\x06", 4) + junk, true, 1 << 20, true},
      {"spanning marker", std::string("PK\x07\x08", 4) + junk, true, 1 << 20, true},
      {"content exactly at the limit", std::string("PK\x03\x04", 4) + junk, true, 44, true},
      {"central record first", std::string("PK\x01\x02", 4) + junk, true, 1 << 20, false},
      {"three bytes", std::string("PK\x03", 3), true, 1 << 20, false},
      {"archive after a program", "MZ" + std::string("PK\x03\x04", 4) + junk, true, 1 << 20, false},
      {"plain text", "plain text" + junk, true, 1 << 20, false},
      {"archives off", std::string("PK\x03\x04", 4) + junk, false, 1 << 20, false},
      {"above the content-scan limit", std::string("PK\x03\x04", 4) + junk, true, 43, false},
      {"content scan off", std::string("PK\x03\x04", 4) + junk, true, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_bytes(dir / "f", c.content);
    Scanner scanner(nullptr, nullptr);
    scanner.options.scan_archives = c.scan_archives;
    scanner.options.max_scan_bytes = c.max_scan_bytes;
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(scanner.opens_as_archive(fd, st), c.opens);
    // A scan that must stay short leaves exactly these to a long one.
    EXPECT_EQ(scanner.scan_if_short(fd, "f", 1 << 20).has_value(), !c.opens);
    const Threat t = scanner.scan_descriptor(fd, "f");
    ::close(fd);
    EXPECT_EQ(t.detail == "Archive scan incomplete: invalid or unsupported ZIP archive", c.opens)
        << t.detail;
  }
}

// A small archive bomb takes many seconds to extract; a cancel (a stopping
// service) ends it within a piece of one member, and the result says the
// archive was not read through. Nothing of it is kept in the result cache.
TEST(ScanFile, CancelEndsTheArchiveStep) {
  TempDir dir;
  write_bytes(dir / "bomb.zip", test::zero_bomb(128, 32u << 20).build());  // 4 GiB once extracted
  Scanner scanner(nullptr, nullptr);
  scanner.options.max_total_bytes = 8ll << 30;

  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled_at = std::chrono::steady_clock::now();
    cancel = true;
  });
  const Threat t = scanner.scan_file(dir / "bomb.zip", &cancel);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(t.verdict, Verdict::Error);
  EXPECT_EQ(t.detail, "Archive scan incomplete: scan cancelled");
  EXPECT_TRUE(t.incomplete);
  EXPECT_EQ(scanner.cache.size(), 0u);
  // The cancel came 200 ms in; the whole bomb takes tens of seconds.
  EXPECT_LT(returned - cancelled_at, std::chrono::seconds(2));
}

TEST(ScanCacheBound, FullCacheIsEmptiedWhole) {
  TempDir dir;
  write_bytes(dir / "f", "content");
  Scanner scanner(nullptr, nullptr);
  for (size_t i = 0; i <= kMaxCacheEntries; ++i) {
    scanner.cache.emplace("/filler/" + std::to_string(i), Scanner::CacheEntry{});
  }
  scanner.scan_file(dir / "f");
  EXPECT_EQ(scanner.cache.size(), 1u);
  EXPECT_TRUE(scanner.cache.count((dir / "f").string()));
}

}  // namespace
}  // namespace av
