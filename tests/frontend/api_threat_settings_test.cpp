// The threat and settings routes through the local API as the page calls
// them: a threat named by the path the page was shown, and settings that
// would grow past what the next start reads back or cannot be saved.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "frontend/api_fixture.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ApiThreatTest : public ApiTest {
 protected:
  /// Malware named with the bytes FF FE and its innocent twin, named with
  /// the two U+FFFD the page shows in their place, in their own folder;
  /// scanned, and the path of the one find as the page reads it.
  std::string scan_twins(const std::string& name) {
    folder = home / name;
    fs::create_directories(folder);
    write_bytes(folder / kOddBytesName, eicar());
    write_bytes(folder / kShownTwinName, "an innocent report");
    call("POST", "/api/scan", json_text(json{{"type", "custom"}, {"paths", {folder.string()}}}));
    const json status = finished_scan();
    EXPECT_EQ(status["found"].size(), 1u) << status;
    return status["found"][0]["path"].get<std::string>();
  }
  json act(const std::string& action, const std::string& path) {
    return call("POST", "/api/threat", json_text(json{{"action", action}, {"path", path}}));
  }
  fs::path malware() const { return folder / kOddBytesName; }
  fs::path twin() const { return folder / kShownTwinName; }

  fs::path folder;
};

TEST_F(ApiThreatTest, DeleteOfTheShownPathRemovesTheMalwareNotItsTwin) {
  const std::string shown = scan_twins("delete");
  ASSERT_EQ(shown, twin().string());
  EXPECT_EQ(act("delete", shown), json({{"error", ""}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(malware()));
  EXPECT_EQ(read_file(twin()), "an innocent report");
}

TEST_F(ApiThreatTest, QuarantineOfTheShownPathActsOnTheMalware) {
  const std::string shown = scan_twins("quarantine");
  const json reply = call("POST", "/api/threat", json_text(json{{"path", shown}}));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_FALSE(fs::exists(malware()));
  EXPECT_EQ(call("GET", "/api/quarantine").size(), 1u);
  EXPECT_EQ(read_file(twin()), "an innocent report");
}

TEST_F(ApiTest, SettingsThatWouldOutgrowTheFileAreRefusedWithASentence) {
  const fs::path file = data / "settings.json";
  // Settings a little below the 16 MiB the next start reads back; then a
  // request that would take them past it.
  ASSERT_TRUE(app->update_settings({{"bulk", std::string(16 * 1024 * 1024 - 1000, 'x')}}));
  // Merging, saving and answering 16 MiB takes seconds under ThreadSanitizer
  // on a busy machine, past the client's default of five.
  client->set_read_timeout(std::chrono::seconds(60));
  const std::string saved = read_file(file);
  const json settings = app->settings();

  const json refused =
      call("POST", "/api/settings", json_text(json{{"more", std::string(2000, 'y')}}), 400);
  EXPECT_EQ(refused, json({{"error",
                            "The settings were not changed: saved, they would be larger than the "
                            "16 MiB that can be read back."}}));
  EXPECT_EQ(read_file(file), saved);
  EXPECT_EQ(app->settings(), settings);

  // A request that fits still goes through.
  const httplib::Result fits =
      client->Post("/api/settings", with_token(), R"({"schedule":"off"})", "application/json");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(app->settings()["schedule"], "off");
}

TEST_F(ApiTest, ChangesThatCannotBeSavedAreRefusedWithASentence) {
  // A folder in the file's place makes every save fail.
  const fs::path file = data / "settings.json";
  fs::remove(file);
  fs::create_directories(file / "inside");
  const json settings = app->settings();
  const json refusal = {{"error", "The settings were not changed: they could not be saved to " +
                                      file.string() + " (Is a directory)."}};

  EXPECT_EQ(call("POST", "/api/settings", R"({"schedule":"daily"})", 400), refusal);
  EXPECT_EQ(call("POST", "/api/protection", R"({"realtime":false})", 400), refusal);
  EXPECT_EQ(app->settings(), settings);
  EXPECT_EQ(call("GET", "/api/state")["settings"], settings);

  // Once the file can be written, the same requests go through.
  fs::remove_all(file);
  EXPECT_EQ(call("POST", "/api/settings", R"({"schedule":"daily"})")["schedule"], "daily");
  EXPECT_EQ(call("POST", "/api/protection", R"({"realtime":false})")["owner"], "none");
  EXPECT_EQ(parse_json(read_file(file))["realtime"], false);
}

}  // namespace
}  // namespace av::test
