#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

class ThreatActions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(files());
    app.start(false, true);
  }
  fs::path files() const { return folders.root() / "files"; }
  /// A new EICAR file in `files()`; its path as text.
  std::string malware(const std::string& name) {
    write_bytes(files() / name, eicar());
    return (files() / name).string();
  }
  nlohmann::json finished_scan(const std::vector<std::string>& roots) {
    app.start_scan("custom", roots);
    return finished_status(app);
  }

  AppFolders folders;
  App app{folders.environment()};
};

TEST_F(ThreatActions, IgnoreDropsEveryEntryOfThePathOnly) {
  const std::string a = malware("a.com");
  const std::string b = malware("b.com");
  ASSERT_EQ(finished_scan({a, b, a})["found"].size(), 3u);

  EXPECT_EQ(app.act_on_threat(a, "ignore"), (nlohmann::json{{"ok", true}}));
  const nlohmann::json found = app.scan_status()["found"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], b);
  // The file stays, and the count of threats is the job's own.
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(app.scan_status()["threats"], 3);
  EXPECT_EQ(app.act_on_threat("/not/listed", "ignore"), (nlohmann::json{{"ok", true}}));
}

TEST_F(ThreatActions, RepliesOfEachAction) {
  const std::string doomed = malware("doomed.com");
  const std::string kept = malware("kept.com");
  const std::string clean = (files() / "clean.txt").string();
  write_bytes(clean, "clean");
  fs::create_directories(files() / "full-folder" / "inside");

  struct Case {
    std::string path;
    std::string action;
    nlohmann::json reply;  // "id" checked apart
    bool exists_after;
  };
  const std::string cannot_delete = "Couldn't delete the file (is it in use?)";
  const std::string cannot_quarantine = "Couldn't quarantine the file (is it in use?)";
  const std::vector<Case> cases = {
      {doomed, "delete", {{"ok", true}, {"error", ""}}, false},
      {doomed, "delete", {{"ok", false}, {"error", cannot_delete}}, false},
      {(files() / "full-folder").string(),
       "delete",
       {{"ok", false}, {"error", cannot_delete}},
       true},
      {doomed, "quarantine", {{"ok", false}, {"error", cannot_quarantine}}, false},
      {kept, "Quarantine", {{"ok", true}}, false},
      // Whatever the verdict: a clean file is quarantined too when asked.
      {clean, "quarantine", {{"ok", true}}, false},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = app.act_on_threat(c.path, c.action);
    if (c.reply["ok"] == true && c.action != "delete") {
      ASSERT_TRUE(reply.contains("id")) << c.path;
      EXPECT_EQ(reply["id"].get<std::string>().size(), 24u);
      reply.erase("id");
    }
    EXPECT_EQ(reply, c.reply) << c.path << " " << c.action;
    EXPECT_EQ(fs::exists(c.path), c.exists_after) << c.path << " " << c.action;
  }
  EXPECT_EQ(app.quarantine_list().size(), 2u);
}

TEST_F(ThreatActions, QuarantineItemsAreListedRestoredAndDeleted) {
  EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());
  const std::string first = malware("first.com");
  const std::string second = malware("second.com");
  const std::string first_id = app.act_on_threat(first, "quarantine")["id"];
  const std::string second_id = app.act_on_threat(second, "quarantine")["id"];

  const nlohmann::json list = app.quarantine_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first_id);
  EXPECT_EQ(list[0]["original_path"], fs::canonical(files()).string() + "/first.com");
  EXPECT_EQ(list[0].size(), 7u);
  EXPECT_EQ(list[1]["id"], second_id);

  struct Case {
    std::string id;
    std::string action;
    nlohmann::json reply;
  };
  const std::vector<Case> cases = {
      {first_id, "Restore", {{"ok", false}, {"error", "Unknown action"}}},
      {first_id, "", {{"ok", false}, {"error", "Unknown action"}}},
      {"000000000000000000000000", "delete", {{"ok", false}}},
      {"000000000000000000000000", "restore", {{"ok", false}, {"error", "Not found"}}},
      {first_id, "restore", {{"ok", true}, {"error", ""}}},
      {second_id, "delete", {{"ok", true}}},
      {second_id, "delete", {{"ok", false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app.quarantine_action(c.id, c.action), c.reply) << c.id << " " << c.action;
  }
  EXPECT_EQ(read_file(first), eicar());
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());
}

TEST_F(ThreatActions, ScanOneAndQuarantinePath) {
  // A folder is one path that is not a file: an error result, nothing walked.
  write_bytes(files() / "inside.com", eicar());
  const Threat folder = app.scan_one(files().string());
  EXPECT_EQ(folder.verdict, Verdict::Error);
  EXPECT_EQ(app.scan_status()["state"], "");

  const std::string clean = (files() / "clean.txt").string();
  write_bytes(clean, "clean");
  EXPECT_EQ(app.scan_one(clean).verdict, Verdict::Clean);
  EXPECT_EQ(app.quarantine_path(clean), "");
  EXPECT_TRUE(fs::exists(clean));

  const std::string bad = (files() / "inside.com").string();
  EXPECT_EQ(app.scan_one(bad).verdict, Verdict::Malware);
  const std::string id = app.quarantine_path(bad);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(app.quarantine_path(bad), "");
  EXPECT_EQ(app.scan_status()["state"], "");
}

}  // namespace
}  // namespace av::test
