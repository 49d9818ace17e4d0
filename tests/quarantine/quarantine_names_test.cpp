// Files whose names are not UTF-8: quarantined like any other, shown with
// U+FFFD, and restored under their own bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/file_state.hpp"
#include "foundation/json.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

/// U+FFFD in UTF-8.
const std::string kFffd = "\xef\xbf\xbd";

// Going through unsigned bytes keeps values above 0x7F at two digits each: 0xFF gives "ff".
std::string hex_of(const std::string& bytes) {
  return to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

struct NameCase {
  const char* why;
  /// Below home; the last component is the file.
  std::string name;
  /// How the name reads in the item object.
  std::string shown;
};

const std::vector<NameCase>& name_cases() {
  // The number of replacements follows the decoder: a byte that cannot continue a valid sequence
  // gets its own U+FFFD, so the overlong 0xE0 0x80 0xAE gives three. The start of a valid sequence
  // that breaks off counts as one, so 0xE2 0x82 at the end gives a single U+FFFD.
  static const std::vector<NameCase> cases = {
      {"byte 0xFF", "bad-\xff.exe", "bad-" + kFffd + ".exe"},
      {"bytes 0xFE 0xFF alone", "\xfe\xff", kFffd + kFffd},
      {"lone continuation byte", "lone-\x80-continuation.exe", "lone-" + kFffd + "-continuation.exe"},
      {"two continuation bytes", "cont-\xbf\xbf.exe", "cont-" + kFffd + kFffd + ".exe"},
      {"overlong slash", "overlong-\xc0\xaf.exe", "overlong-" + kFffd + kFffd + ".exe"},
      {"overlong dot in three bytes", "overlong-\xe0\x80\xae.exe",
       "overlong-" + kFffd + kFffd + kFffd + ".exe"},
      {"surrogate", "surrogate-\xed\xa0\x80.exe", "surrogate-" + kFffd + kFffd + kFffd + ".exe"},
      {"beyond U+10FFFF", "beyond-\xf4\x90\x80\x80.exe",
       "beyond-" + kFffd + kFffd + kFffd + kFffd + ".exe"},
      {"sequence cut at the end", "cut-\xe2\x82", "cut-" + kFffd},
      {"Latin-1", "caf\xe9.exe", "caf" + kFffd + ".exe"},
      {"folder not UTF-8", "dir-\xff/inner.exe", "dir-" + kFffd + "/inner.exe"},
  };
  return cases;
}

using QuarantineNames = StoreTest;

TEST_F(QuarantineNames, NameThatIsNotUtf8IsQuarantinedAndRestoredByteForByte) {
  // Resolved first because the store records paths without links, and the temporary folder may
  // itself lie behind one.
  const std::string home_text = fs::canonical(home()).string();
  for (const bool found : {false, true}) {
    for (const NameCase& c : name_cases()) {
      SCOPED_TRACE(std::string(c.why) + (found ? ", found through a descriptor" : ""));
      const std::string content = "content of " + c.name;
      const fs::path file = make_file(c.name, content);
      const fs::path path = fs::canonical(home()) / c.name;
      const Threat detected = scanned(file);
      std::string reason;
      // Both ways into the store must record the same item: one takes just the path, the other
      // also the file state that was observed when it was found.
      const std::string id = found ? store().add_found(path, detected, state_of(path), &reason)
                                   : store().add(file, detected, &reason);
      ASSERT_TRUE(is_lower_hex(id, 24)) << reason;
      // Looks at the name itself without following it, so even a dangling link left behind would
      // count as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));

      const std::vector<QuarantineItem> items = store().list();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].original_path, home_text + "/" + c.name);
      const nlohmann::json object = items[0].to_json();
      // The usual seven keys and original_path_hex.
      EXPECT_EQ(object.size(), 8u);
      EXPECT_EQ(object["original_path"], home_text + "/" + c.shown);
      EXPECT_EQ(object["original_path_hex"], hex_of(home_text + "/" + c.name));
      // The same object stands in the record and in the index.
      EXPECT_EQ(parse_json(read_file(record(id))), object);
      EXPECT_EQ(parse_json(read_file(index_path())), nlohmann::json::array({object}));

      std::string message;
      ASSERT_TRUE(store().restore(id, message)) << message;
      EXPECT_EQ(read_file(file), content);
      // The restored name must be the only entry in its folder, which rules out a leftover
      // temporary file or a second file under the readable form of the name.
      EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{file.filename()});
      EXPECT_TRUE(store().list().empty());
      EXPECT_TRUE(names_in(files_dir()).empty());
      // Removes the first component of the name, which is the whole folder for
      // "dir-\xff/inner.exe" and the file itself otherwise, so that the next case and the second
      // round start from an empty home.
      fs::remove_all(home() / fs::path(c.name).begin()->string());
    }
  }
}

TEST_F(QuarantineNames, NamesThatReadAlikeStayDistinctItems) {
  // All three read "x" U+FFFD ".exe"; the last is that very text in UTF-8.
  const std::vector<std::string> names = {"x\xff.exe", "x\xfe.exe", "x" + kFffd + ".exe"};
  std::vector<std::string> ids;
  for (const std::string& name : names) ids.push_back(add_file(name, "content of " + name));
  // Items are listed in the order they were added, which the index 2 further down relies on.
  ASSERT_EQ(listed_ids(), ids);
  const std::string shown = fs::canonical(home()).string() + "/x" + kFffd + ".exe";
  for (const QuarantineItem& item : store().list()) {
    EXPECT_EQ(item.to_json()["original_path"], shown);
  }
  EXPECT_EQ(store().list()[2].to_json().size(), 7u) << "a UTF-8 name keeps seven keys";

  // Each comes back under its own name, also while the others are away.
  for (size_t i = names.size(); i-- > 0;) {
    SCOPED_TRACE(hex_of(names[i]));
    std::string message;
    ASSERT_TRUE(store().restore(ids[i], message)) << message;
    EXPECT_EQ(read_file(home() / names[i]), "content of " + names[i]);
    // One file is back at i = 2 and all three at i = 0. Had two items been restored to the same
    // name, the count would fall short.
    EXPECT_EQ(names_in(home()).size(), names.size() - i);
  }
  EXPECT_TRUE(store().list().empty());
}

// The check for an existing file has to use the exact bytes too: looking for the readable form
// would find nothing and let the newer file be overwritten.
TEST_F(QuarantineNames, RestoreOfANameInBytesNeverReplacesWhatStandsThere) {
  const std::string id = add_file("taken-\xff.exe", "quarantined");
  write_bytes(home() / "taken-\xff.exe", "newer file");
  std::string message;
  EXPECT_FALSE(store().restore(id, message));
  EXPECT_EQ(message,
            "The original path already exists or cannot be checked; move it before restoring");
  EXPECT_EQ(read_file(home() / "taken-\xff.exe"), "newer file");
  // A refused restore keeps the item, so it can be tried again once the path is free.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

TEST_F(QuarantineNames, RecoveryRecordAloneBringsTheBytesBack) {
  const std::string id = add_file("lost-\xfe.exe", "content");
  fs::remove(index_path());
  // A new store object has to build its list from what is on disk, and with the index gone that
  // leaves the item's own record.
  Quarantine fresh(qdir());
  const std::vector<QuarantineItem> items = fresh.list();
  ASSERT_EQ(items.size(), 1u);
  // The record holds the hex as well, so the path comes back with 0xFE and not with U+FFFD.
  EXPECT_EQ(items[0].original_path, fs::canonical(home()).string() + "/lost-\xfe.exe");
  std::string message;
  ASSERT_TRUE(fresh.restore(id, message)) << message;
  EXPECT_EQ(read_file(home() / "lost-\xfe.exe"), "content");
}

}  // namespace
}  // namespace av::test
