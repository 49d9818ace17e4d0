// The JSON routes of the local API against a real application: replies,
// request fields, the scan flow, threat and quarantine actions, settings,
// protection, update, open and quit.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "foundation/environment.hpp"
#include "foundation/files.hpp"
#include "frontend/api_fixture.hpp"
#include "frontend/quit_signal.hpp"
#include "support/long_scan_file.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// Keys of an object, in order.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST_F(ApiTest, StateBundlesTheApplicationDocuments) {
  const json state = call("GET", "/api/state");
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"elevated", "platform", "protection",
                                                      "server", "settings", "updates", "version"}));
  EXPECT_EQ(state["version"], "1.0.7");
  EXPECT_EQ(state["platform"], "linux");
  EXPECT_EQ(state["elevated"], is_elevated());
  EXPECT_EQ(state["server"], server_origin());
  EXPECT_EQ(state["settings"], app->settings());
  EXPECT_EQ(state["settings"]["ai_enabled"], false);
  EXPECT_EQ(state["protection"], app->protection_status());
  EXPECT_EQ(state["updates"], app->update_status());
}

TEST_F(ApiTest, SettingsMergeSaveAndAnswerTheWholeObject) {
  const json reply = call("POST", "/api/settings", R"({"schedule":"off","custom":[1,2]})");
  EXPECT_EQ(reply["schedule"], "off");
  EXPECT_EQ(reply["custom"], json::array({1, 2}));
  EXPECT_EQ(reply["ai_enabled"], false);  // kept from the file
  EXPECT_EQ(reply, app->settings());
  const json saved = parse_json(read_file(data / "settings.json"));
  EXPECT_EQ(saved, reply);

  // A body that is no object merges nothing and still saves and answers; so
  // does one nested too deep to be a request of the page.
  const auto nested = [](int depth) {
    return R"({"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  for (const std::string& body :
       {std::string(), std::string("[1]"), std::string("\"text\""), std::string("{"),
        std::string("{\"a\":1} x"), std::string("null"), nested(33)}) {
    EXPECT_EQ(call("POST", "/api/settings", body), reply) << body;
  }
  // Brackets inside texts do not count as nesting.
  const json deep = call("POST", "/api/settings", nested(32));
  EXPECT_TRUE(deep.contains("deep"));
  const std::string brackets = std::string(100, '[') + "\\\"{";
  const json text = call("POST", "/api/settings", json_text(json{{"text", brackets}}));
  EXPECT_EQ(text["text"], brackets);
}

TEST_F(ApiTest, ProtectionSwitchesTheSettingAndAnswersTheStatus) {
  const json off = call("POST", "/api/protection", R"({"realtime":false})");
  EXPECT_EQ(off, app->protection_status());
  EXPECT_EQ(keys_of(off), (std::vector<std::string>{"ai_ready", "blocking", "mode", "models",
                                                    "owner", "realtime", "recent"}));
  EXPECT_EQ(parse_json(read_file(data / "settings.json"))["realtime"], false);
  // The default, also for a body that is no object, is on.
  call("POST", "/api/protection", "[false]");
  EXPECT_EQ(parse_json(read_file(data / "settings.json"))["realtime"], true);
}

TEST_F(ApiTest, CustomScanFindsEicarAndThreatActionsAct) {
  const fs::path folder = home / "scan me";
  fs::create_directories(folder);
  write_bytes(folder / "clean.txt", "clean");
  write_bytes(folder / "eicar.com", eicar());
  write_bytes(folder / "eicar2.com", eicar());
  const json body = {{"type", "custom"}, {"paths", {folder.string()}}};
  const json started = call("POST", "/api/scan", json_text(body));
  const std::string id = json_string(started, "id", "");
  EXPECT_EQ(id.size(), 16u);

  const json status = finished_scan();
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["type"], "custom");
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["scanned"], 3);
  EXPECT_EQ(status["threats"], 2);
  ASSERT_EQ(status["found"].size(), 2u);

  // Ignore drops the entry from the list and leaves the file.
  const std::string ignored = (folder / "eicar2.com").string();
  EXPECT_EQ(call("POST", "/api/threat", json_text(json{{"action", "ignore"}, {"path", ignored}})),
            json({{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/scan")["found"].size(), 1u);
  EXPECT_TRUE(fs::exists(ignored));

  // Delete removes the file.
  EXPECT_EQ(call("POST", "/api/threat", json_text(json{{"action", "delete"}, {"path", ignored}})),
            json({{"error", ""}, {"ok", true}}));
  EXPECT_FALSE(fs::exists(ignored));

  // Quarantine is the default action; the item is listed, restored, quarantined
  // again and deleted through the regular-expression route.
  const std::string found = (folder / "eicar.com").string();
  const json quarantined = call("POST", "/api/threat", json_text(json{{"path", found}}));
  ASSERT_EQ(quarantined["ok"], true) << quarantined;
  const std::string item = json_string(quarantined, "id", "");
  EXPECT_EQ(item.size(), 24u);
  EXPECT_FALSE(fs::exists(found));

  json list = call("GET", "/api/quarantine");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], item);
  EXPECT_EQ(list[0]["original_path"], fs::canonical(folder).string() + "/eicar.com");

  EXPECT_EQ(call("POST", "/api/quarantine/" + item + "/Restore"),
            json({{"error", "Unknown action"}, {"ok", false}}));
  EXPECT_EQ(call("POST", "/api/quarantine/" + item + "/restore"),
            json({{"error", ""}, {"ok", true}}));
  EXPECT_EQ(read_file(found), eicar());
  EXPECT_EQ(call("GET", "/api/quarantine"), json::array());

  // The restored file is found again by a new scan and quarantined again.
  call("POST", "/api/scan", json_text(body));
  ASSERT_EQ(finished_scan()["found"].size(), 1u);
  const json again = call("POST", "/api/threat", json_text(json{{"path", found}}));
  ASSERT_EQ(again["ok"], true) << again;
  EXPECT_EQ(call("POST", "/api/quarantine/" + again["id"].get<std::string>() + "/delete"),
            json({{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/quarantine"), json::array());
  EXPECT_FALSE(fs::exists(found));

  // An id the store does not hold is an answer, not a missing route.
  const json unknown = call("POST", "/api/quarantine/000000000000000000000000/restore");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_FALSE(json_string(unknown, "error", "").empty());
  // A path parameter cannot hold a slash: that is no route at all.
  const httplib::Result no_route =
      client->Post("/api/quarantine/a/b/restore", with_token(), "", "application/json");
  ASSERT_TRUE(no_route);
  EXPECT_EQ(no_route->status, 404);
}

TEST_F(ApiTest, ScanPathsAreReadAsTheJsonLibraryWalksThem) {
  const fs::path file = home / "one.txt";
  write_bytes(file, "one");
  const struct {
    json paths;
    int scanned;
    int errors;
  } cases[] = {
      {file.string(), 1, 0},                                 // a single text
      {{{"a", file.string()}, {"b", file.string()}}, 2, 0},  // an object's values
      {json::array({file.string(), file.string()}), 2, 0},   // duplicates kept
      {nullptr, 0, 1},                                       // no paths at all
      {json::array({(home / "missing").string()}), 0, 1},
  };
  for (const auto& c : cases) {
    call("POST", "/api/scan", json_text(json{{"type", "custom"}, {"paths", c.paths}}));
    const json status = finished_scan();
    EXPECT_EQ(status["scanned"], c.scanned) << c.paths;
    EXPECT_EQ(status["errors"], c.errors) << c.paths;
  }
}

TEST_F(ApiTest, QuickScanIsTheDefaultAndRunsOnce) {
  // Empty body: a quick scan of the (temporary) home folders and /tmp, which a
  // second start while it runs does not replace; cancelled right away. The
  // long file in Downloads keeps it running however little the other roots hold.
  fs::create_directories(home / "Downloads");
  long_scan_file(home / "Downloads");
  const json first = call("POST", "/api/scan", "");
  const json status = call("GET", "/api/scan");
  EXPECT_EQ(status["type"], "quick");
  ASSERT_EQ(status["state"], "scanning");
  EXPECT_EQ(call("POST", "/api/scan", R"({"type":"full"})")["id"], first["id"]);
  EXPECT_EQ(call("POST", "/api/scan/cancel"), json({{"ok", true}}));
  const json ended = finished_scan();
  EXPECT_EQ(ended["id"], first["id"]);
  EXPECT_NE(ended["finished"], 0);
}

TEST_F(ApiTest, FileNamesThatAreNotUtf8StillAnswer) {
  const fs::path folder = home / "odd";
  fs::create_directories(folder);
  write_bytes(folder / "bad\xFF.com", eicar());
  call("POST", "/api/scan", json_text(json{{"type", "custom"}, {"paths", {folder.string()}}}));
  const json status = finished_scan();
  ASSERT_EQ(status["found"].size(), 1u);
  EXPECT_EQ(status["found"][0]["path"], folder.string() + "/bad\xEF\xBF\xBD.com");
  // Every later poll answers too.
  EXPECT_EQ(call("GET", "/api/scan")["threats"], 1);
}

TEST_F(ApiTest, FieldOfTheWrongTypeAnswers500WithNothing) {
  const struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/scan", R"({"paths":[1]})"},        {"/api/scan", R"({"paths":5})"},
      {"/api/scan", R"({"paths":[["a"]]})"},    {"/api/scan", R"({"type":3})"},
      {"/api/scan", R"({"type":null})"},        {"/api/threat", R"({"action":true})"},
      {"/api/threat", R"({"path":["a"]})"},     {"/api/protection", R"({"realtime":"false"})"},
      {"/api/protection", R"({"realtime":0})"}, {"/api/open", R"({"url":7})"},
  };
  for (const auto& c : cases) {
    const httplib::Result result = client->Post(c.path, with_token(), c.body, "application/json");
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, 500) << c.path << " " << c.body;
    EXPECT_EQ(result->body, "") << c.path << " " << c.body;
    EXPECT_FALSE(result->has_header("EXCEPTION_WHAT")) << c.path;
    EXPECT_FALSE(result->has_header("Cache-Control")) << c.path;
  }
  // Nothing was started or changed by the refused requests.
  EXPECT_EQ(call("GET", "/api/scan")["state"], "");
  EXPECT_EQ(parse_json(read_file(data / "settings.json")).contains("realtime"), false);
}

TEST_F(ApiTest, FailedUpdateAnswers400WithItsSentence) {
  EXPECT_EQ(call("POST", "/api/update", "", 400),
            json({{"error", "Couldn't download updates (HTTP 0)."}}));
}

TEST_F(ApiTest, OpenHandsOnlyAddressesBelowTheServerToTheOpener) {
  const fs::path stubs = home / "stubs";
  fs::create_directories(stubs);
  const fs::path log = home / "opened";
  write_bytes(stubs / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + log.string() + "\"\n");
  fs::permissions(stubs / "xdg-open", fs::perms::owner_all);
  ScopedEnv path_env("PATH", stubs.string() + ":/usr/bin:/bin");
  ScopedEnv server_env("AV_SERVER", "https://updates.example");

  for (const char* refused :
       {R"({"url":"https://updates.example"})", R"({"url":"https://evil.example/x"})",
        R"({"url":"/etc/passwd"})", R"({"url":"https://updates.example/a b"})", "{}"}) {
    EXPECT_EQ(call("POST", "/api/open", refused), json({{"ok", true}})) << refused;
  }
  {
    // An empty origin opens nothing, whatever the address.
    ScopedEnv empty_server("AV_SERVER", "");
    EXPECT_EQ(call("POST", "/api/open", R"({"url":"/x"})"), json({{"ok", true}}));
  }
  EXPECT_EQ(call("POST", "/api/open", R"({"url":"https://updates.example/notes?v=1"})"),
            json({{"ok", true}}));
  for (int i = 0; i < 400 && read_file(log).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Only the accepted address reached the opener.
  EXPECT_EQ(read_file(log), "https://updates.example/notes?v=1\n");
}

TEST_F(ApiTest, QuitOnlySetsTheFlag) {
  quit_requested = false;
  EXPECT_EQ(call("POST", "/api/quit"), json({{"ok", true}}));
  EXPECT_TRUE(quit_requested.load());
  // The server goes on answering until the program stops it.
  EXPECT_EQ(call("GET", "/api/state")["version"], "1.0.7");
  quit_requested = false;
}

}  // namespace
}  // namespace av::test
