// A flood of adds: each add leaves the index to be rewritten in batches, so
// that its cost does not grow with the store, while every item is listed at
// once through its durable record, and nothing is lost when the process is
// killed at any step of an add.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "quarantine_test_util.hpp"
#include "support/numbered.hpp"

namespace av::test {
namespace {

using internal::QuarantineStage;

class QuarantineBatches : public StoreTest {
 protected:
  /// How many items the index of `dir` lists.
  static size_t indexed(const fs::path& dir) {
    const nlohmann::json index = parse_json(read_file(dir / "index.json"));
    return index.is_array() ? index.size() : 0;
  }
  size_t indexed() const { return indexed(qdir()); }
};

/// The inode of `path`, 0 when it does not exist: the index is replaced
/// through a rename, so each rewrite gives it a new one.
ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(QuarantineBatches, AddsRewriteTheIndexInBatchesAndAreListedAtOnce) {
  constexpr int kAdds = 400;
  int rewrites = 0;
  ino_t index = inode_of(index_path());
  for (int i = 0; i < kAdds; ++i) {
    add_file(numbered("flood-", static_cast<uint64_t>(i)), numbered("content ", static_cast<uint64_t>(i)));
    const ino_t now = inode_of(index_path());
    rewrites += now != index;
    index = now;
  }
  // Batches of an eighth of the index: about 45 rewrites for 400 adds, where
  // a rewrite per add would cost time quadratic in the adds.
  EXPECT_LT(rewrites, kAdds / 4);

  // Another process sharing the store sees every item, the unindexed ones too.
  EXPECT_EQ(Quarantine(qdir()).list().size(), static_cast<size_t>(kAdds));
  const std::vector<std::string> ids = listed_ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kAdds));
  // And may take one out without dropping another's.
  std::string message;
  ASSERT_TRUE(Quarantine(qdir()).restore(ids.back(), message)) << message;
  EXPECT_EQ(listed_ids(), std::vector<std::string>(ids.begin(), ids.end() - 1));

  add_file("last", "last");
  store().flush();
  EXPECT_EQ(indexed(), static_cast<size_t>(kAdds));
}

TEST_F(QuarantineBatches, AKillAtAnyStepOfAnAddLosesNoFile) {
  constexpr int kFiles = 30;
  constexpr int kKilledAdd = 20;  // past several batches of a small store
  const struct {
    const char* why;
    QuarantineStage stage;
  } cases[] = {
      {"between two adds, the index a batch behind", QuarantineStage::AddAsked},
      {"with the payload written", QuarantineStage::AddCopied},
      {"with the record written, before the removal", QuarantineStage::AddBeforeUnlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const TempDir place;
    const fs::path store_dir = place / "quarantine";
    std::map<fs::path, std::string> contents;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = place / numbered("file-", static_cast<uint64_t>(i));
      contents[file] = numbered("content of file ", static_cast<uint64_t>(i));
      write_bytes(file, contents[file]);
    }
    const std::string ended = run_in_child([&] {
      Quarantine store(store_dir);
      int adds = 0;
      internal::quarantine_hooks().at_stage = [&](QuarantineStage stage) {
        if (stage == QuarantineStage::AddAsked) ++adds;
        if (adds == kKilledAdd && stage == c.stage) ::raise(SIGKILL);
      };
      for (const auto& [file, content] : contents) store.add(file, scanned(file));
      return std::string("not killed");
    });
    ASSERT_NE(ended.find("status 9]"), std::string::npos) << ended;
    if (c.stage == QuarantineStage::AddAsked) {
      EXPECT_LT(indexed(store_dir), static_cast<size_t>(kKilledAdd - 1)) << "some items only in records";
    }

    // Every file is where it was, or listed with a payload of its content.
    std::map<std::string, QuarantineItem> listed;
    for (const QuarantineItem& item : Quarantine(store_dir).list()) listed[item.original_path] = item;
    size_t in_place = 0;
    for (const auto& [file, content] : contents) {
      if (fs::exists(file)) {
        EXPECT_EQ(read_file(file), content) << file;
        ++in_place;
        continue;
      }
      const auto item = listed.find(file.string());
      ASSERT_NE(item, listed.end()) << file << " is neither in place nor in the store";
      EXPECT_EQ(read_file(store_dir / "files" / (item->second.id + ".qf")), scrambled(content));
      EXPECT_EQ(item->second.sha256, sha256_hex(content));
    }
    EXPECT_EQ(in_place, static_cast<size_t>(kFiles - kKilledAdd + 1)) << "the killed add's file stays";
  }
}

}  // namespace
}  // namespace av::test
