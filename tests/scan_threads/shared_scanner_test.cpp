// One Scanner shared by many threads while the signature table is reloaded
// and the options are rewritten, as the scan jobs, the real-time worker and
// settings changes do at once. Run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/sha256.hpp"
#include "scan/scanner.hpp"
#include "support/feed_builder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

using test::TempDir;
using test::write_bytes;

uint64_t key_of(const std::string& content) {
  return signature_key(sha256(content.data(), content.size()).data());
}

TEST(SharedScanner, ScansAgreeWhileFeedsAndOptionsChange) {
  TempDir dir;
  const std::string known = "content named by both feeds";
  const std::string archive = test::ZipBuilder().add("eicar.com", test::eicar(), test::kDeflated).build();
  write_bytes(dir / "known", known);
  write_bytes(dir / "archive.zip", archive);
  write_bytes(dir / "plain", std::string(300 * 1024, 'p'));  // more than one chunk
  for (const char* feed_name : {"A", "B"}) {
    test::FeedBuilder feed;
    feed.version = 1;  // the same version: only the load tells the feeds apart
    feed.names = {std::string("Name.") + feed_name};
    feed.entries = {{key_of(known), 0}};
    write_bytes(dir / (std::string(feed_name) + ".avsg"), feed.build());
  }

  auto db = std::make_shared<SignatureDB>();
  ASSERT_TRUE(db->load(dir / "A.avsg", nullptr));
  const Scanner scanner(db, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};

  std::vector<std::thread> scans;
  for (int t = 0; t < 8; ++t) {
    scans.emplace_back([&, t] {
      const std::atomic<bool> never{false};
      // A fixed number of rounds at least, so the changes meet running scans.
      for (int i = 0; i < 100 || !stop; ++i) {
        const auto use = (i + t) % 3 == 0 ? Scanner::CacheUse::Refresh : Scanner::CacheUse::Reuse;
        const Threat k = scanner.scan_file(dir / "known", &never, use);
        if (k.verdict != Verdict::Malware || (k.name != "Name.A" && k.name != "Name.B")) ++wrong;
        // Archives on: the member is found; off: the archive is clean.
        const Threat a = scanner.scan_file(dir / "archive.zip", &never, use);
        if (a.verdict != Verdict::Malware && a.verdict != Verdict::Clean) ++wrong;
        const Threat p = scanner.scan_file(dir / "plain", &never, use);
        if (p.verdict != Verdict::Clean || p.size != 300 * 1024) ++wrong;
      }
    });
  }
  std::thread loader([&] {
    for (int i = 0; i < 100; ++i) {
      if (!db->load(dir / (i % 2 ? "A.avsg" : "B.avsg"), nullptr)) ++wrong;
    }
  });
  std::thread settings([&] {
    for (int i = 0; i < 100; ++i) {
      std::lock_guard lock(scanner.mutex);
      const_cast<Scanner&>(scanner).options.scan_archives = i % 2 == 0;
      ++const_cast<Scanner&>(scanner).generation;
      scanner.cache.clear();
    }
  });
  loader.join();
  settings.join();
  stop = true;
  for (auto& s : scans) s.join();
  EXPECT_EQ(wrong.load(), 0);

  // Settled: the last feed and options decide, also through the cache.
  const std::string last_name = "Name.A";
  EXPECT_EQ(scanner.scan_file(dir / "known").name, last_name);
  EXPECT_EQ(scanner.scan_file(dir / "known").name, last_name);
  EXPECT_EQ(scanner.scan_file(dir / "archive.zip").verdict, Verdict::Clean);  // archives off
}

}  // namespace
}  // namespace av
