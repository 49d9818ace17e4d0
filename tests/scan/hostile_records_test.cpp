// Records that hostile archives would make huge: member names and details are
// capped, and the result cache is bounded by bytes as well as by entries.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ai/detector.hpp"
#include "scan/scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "scan/scan_test_util.hpp"

namespace av {
namespace {

using test::kDeflated;
using test::kEncryptedFlag;
using test::ZipBuilder;

const std::string kEllipsis = "\xE2\x80\xA6";
using test::bytes_of;
using test::kDash;

TEST(HostileRecords, MemberNamesAreCappedInInnerAndDetail) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const Case cases[] = {
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(256, 'n'), std::string(255, 'n') + kEllipsis},
      {std::string(65535, 'n'), std::string(255, 'n') + kEllipsis},
      // A character across the cut is left out whole.
      {std::string(254, 'n') + e_acute + "tail", std::string(254, 'n') + kEllipsis},
  };
  const Scanner scanner(nullptr, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string inner = ZipBuilder().add(c.name, test::eicar(), kDeflated).build();
    const std::string outer = ZipBuilder().add(c.name, inner).build();
    const Threat t = scanner.scan_bytes(bytes_of(outer), "outer.zip");
    EXPECT_EQ(t.inner, c.shown + "!" + c.shown);
    EXPECT_EQ(t.detail, "Inside archive: " + c.shown + "!" + c.shown + kDash + "Inside archive: " + c.shown +
                            kDash + "Matched a built-in signature");

    ZipBuilder locked;
    locked.add(c.name, "secret");
    locked.members.back().flags = kEncryptedFlag;
    EXPECT_EQ(scanner.scan_bytes(bytes_of(locked.build()), "locked.zip").detail,
              "Archive scan incomplete: encrypted, corrupt, or unsupported member: " + c.shown);
  }
}

/// A detector that finds every buffer 60% malicious: archives stay
/// suspicious, so every reason they leave uncovered is appended.
std::shared_ptr<ai::Detector> suspicious_detector() {
  test::TempDir dir;
  test::write_bytes(dir / "all.txt",
                    "version=v3\nobjective=binary sigmoid:1\nmax_feature_idx=10\nnum_class=1\n\n"
                    "Tree=0\nnum_leaves=1\nnum_cat=0\nleaf_value=0.4054651081081642\nshrinkage=1\n\nend of trees\n");
  auto detector = std::make_shared<ai::Detector>();
  std::string log;
  EXPECT_EQ(detector->load(dir.path(), &log), 1) << log;
  return detector;
}

TEST(HostileRecords, DetailOfASuspiciousArchiveIsCapped) {
  // Named like an Android package, so the model scores the archive itself.
  ZipBuilder zip;
  zip.add("AndroidManifest.xml", "manifest").add("classes.dex", "dex");
  for (int i = 0; i < 200; ++i) {
    zip.add(std::string(300, static_cast<char>('a' + i % 26)) + std::to_string(i), "secret");
    zip.members.back().flags = kEncryptedFlag;
  }
  const Scanner scanner(nullptr, suspicious_detector());
  const Threat t = scanner.scan_bytes(bytes_of(zip.build()), "");
  EXPECT_EQ(t.verdict, Verdict::Suspicious);
  EXPECT_TRUE(t.incomplete);
  EXPECT_LE(t.detail.size(), 4096u);
  EXPECT_GT(t.detail.size(), 4000u);
  EXPECT_EQ(t.detail.substr(t.detail.size() - kEllipsis.size()), kEllipsis);
  const std::string first_reason = "AI model flagged this as suspicious (60%); archive scan incomplete: "
                                   "encrypted, corrupt, or unsupported member: " +
                                   std::string(255, 'a') + kEllipsis + ";";
  EXPECT_EQ(t.detail.substr(0, first_reason.size()), first_reason);
}

TEST(HostileRecords, CacheIsBoundedByBytes) {
  // Three entries of about 1 KB fit a 3.5 KB bound; the fourth empties it first.
  ResultCache cache(100, 3500);
  ScanCacheEntry entry;
  entry.threat.detail = std::string(700, 'd');
  const size_t each = ResultCache::entry_bytes("/p0", entry);
  ASSERT_GT(each, 700u);
  ASSERT_LT(3 * each, 3500u);
  ASSERT_GT(4 * each, 3500u);
  for (const char* path : {"/p0", "/p1", "/p2"}) cache.store(path, entry);
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.bytes(), 3 * each);
  cache.store("/p1", entry);  // replacing counts once
  EXPECT_EQ(cache.bytes(), 3 * each);
  cache.store("/p3", entry);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.count("/p3"), 1u);
  EXPECT_EQ(cache.bytes(), each);

  ScanCacheEntry huge;
  huge.threat.detail = std::string(4000, 'd');
  cache.store("/huge", huge);
  EXPECT_EQ(cache.count("/huge"), 0u) << "an entry above the whole bound is not kept";
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// Hard links of one archive with long member names: each cached record
// stays small, where uncapped names made each hundreds of kilobytes.
TEST(HostileRecords, CachedLinksOfALongNamedArchiveStaySmall) {
  const std::string name(65535, 'n');
  const std::string level3 = ZipBuilder().add(name, test::eicar(), kDeflated).build();
  const std::string level2 = ZipBuilder().add(name, level3).build();
  const std::string level1 = ZipBuilder().add(name, level2).build();
  test::TempDir dir;
  test::write_bytes(dir / "a.zip", level1);
  const Scanner scanner(nullptr, nullptr);
  for (int i = 0; i < 50; ++i) {
    const std::filesystem::path link = dir / ("link" + std::to_string(i));
    std::filesystem::create_hard_link(dir / "a.zip", link);
    ASSERT_EQ(scanner.scan_file(link).verdict, Verdict::Malware);
  }
  EXPECT_EQ(scanner.cache.size(), 50u);
  EXPECT_LT(scanner.cache.bytes() / scanner.cache.size(), 4096u);
}

}  // namespace
}  // namespace av
