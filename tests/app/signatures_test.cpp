/*
 * Checks how the application picks a signature feed at start and how an update replaces it. Each
 * test gives an App its own folders, starts it one-shot or without the monitor, and reads the
 * outcome from update_status() and from the feed file. Update tests point AV_SERVER at a loopback
 * server or a closed port before the App is built, then call update_now(), where an empty string
 * means success. After a failed update the old version must stay loaded and no signatures.avsg.new
 * may remain.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

constexpr char kFeedRoute[] = "/antivirus/signatures.avsg";

// In a tie the versions are equal, so only the counts tell which feed was loaded: data has 1
// signature, program has 2, and a count of 1 proves the data folder won.
TEST(SignatureChoice, NewerFeedWinsAndTheDataFolderWinsATie) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::optional<std::string> program;
    uint64_t version;
    uint64_t count;
  };
  const std::string broken = "AVSG1 but not a feed";
  const std::vector<Case> cases = {
      {"tie", feed(100, 1), feed(100, 2), 100, 1},
      {"program newer", feed(100, 1), feed(101, 2), 101, 2},
      {"data newer", feed(101, 1), feed(100, 2), 101, 1},
      {"data broken", broken, feed(50, 2), 50, 2},
      {"program broken", feed(50, 1), broken, 50, 1},
      {"program only", std::nullopt, feed(7, 3), 7, 3},
      {"neither", std::nullopt, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // Fresh folders for each case, so a feed written for one case can't be picked up by the next.
    // The feeds must be in place before start().
    AppFolders folders;
    if (c.data) write_bytes(folders.data() / "signatures.avsg", *c.data);
    if (c.program) write_bytes(folders.program() / "signatures.avsg", *c.program);
    App app(folders.environment());
    app.start(false, true);
    const nlohmann::json status = app.update_status();
    EXPECT_EQ(status["signatures_version"], c.version) << c.name;
    EXPECT_EQ(status["signatures_count"], c.count) << c.name;
  }
}

TEST(SignatureChoice, UpdateStatusWithoutFeedOrModels) {
  AppFolders folders;
  App app(folders.environment());
  app.start(false, true);
  // The whole object is compared, so an added or missing key fails here too.
  EXPECT_EQ(app.update_status(), (nlohmann::json{{"ai_ready", false},
                                                 {"models", nlohmann::json::array()},
                                                 {"signatures_count", 0},
                                                 {"signatures_version", 0}}));
}

/// An application started one-shot against an update server with `reply`.
struct UpdateRig {
  // The older feed, version 10 with 1 signature, is written before start(), so every update test
  // begins with it loaded and can tell whether it was replaced.
  explicit UpdateRig(HttpReply reply)
      : server({{kFeedRoute, std::move(reply)}}),
        origin("AV_SERVER", server.url("")),
        app(folders.environment()) {
    write_bytes(folders.data() / "signatures.avsg", feed(10, 1));
    app.start(false, true);
  }
  fs::path feed_path() const { return folders.data() / "signatures.avsg"; }
  fs::path new_path() const { return folders.data() / "signatures.avsg.new"; }

  // Members are built in this order, whatever the initializer list says: the server must have its
  // URL before the variable is set. Destruction runs backwards, so the app goes before the server
  // and the folders it uses.
  AppFolders folders;
  LoopbackHttpServer server;
  ScopedEnv origin;
  App app;
};

TEST(SignatureUpdate, ValidFeedIsInstalledAndLoaded) {
  UpdateRig rig(http_reply(200, feed(20, 4)));
  EXPECT_EQ(rig.app.update_now(), "");
  EXPECT_EQ(rig.app.update_status()["signatures_version"], 20);
  EXPECT_EQ(rig.app.update_status()["signatures_count"], 4);
  EXPECT_EQ(read_file(rig.feed_path()), feed(20, 4));
  EXPECT_FALSE(fs::exists(rig.new_path()));
  ASSERT_EQ(rig.server.requests().size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test on the request
  // line.
  EXPECT_EQ(rig.server.requests()[0].rfind(std::string("GET ") + kFeedRoute + " ", 0), 0u);
}

TEST(SignatureUpdate, FailuresKeepTheFeedInUse) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not found", http_reply(404, "missing"), "Couldn't download updates (HTTP 404)."},
      {"server error", http_reply(500), "Couldn't download updates (HTTP 500)."},
      {"junk", http_reply(200, "<html>not a feed</html>"), "The downloaded update was invalid."},
      {"cut short", http_reply(200, feed(20, 4).substr(0, 20)),
       "The downloaded update was invalid."},
  };
  for (const Case& c : cases) {
    // The reply is copied into a new rig, so each failure meets an untouched version 10.
    UpdateRig rig(c.reply);
    EXPECT_EQ(rig.app.update_now(), c.expected) << c.name;
    EXPECT_EQ(read_file(rig.feed_path()), feed(10, 1)) << c.name;
    EXPECT_EQ(rig.app.update_status()["signatures_version"], 10) << c.name;
    EXPECT_FALSE(fs::exists(rig.new_path())) << c.name;
  }
}

TEST(SignatureUpdate, NoServerGivesStatusZero) {
  AppFolders folders;
  // Nothing listens on this port, so no HTTP status ever arrives and the message carries 0
  // instead.
  ScopedEnv origin("AV_SERVER", "http://127.0.0.1:" + std::to_string(closed_loopback_port()));
  App app(folders.environment());
  app.start(false, true);
  EXPECT_EQ(app.update_now(), "Couldn't download updates (HTTP 0).");
}

TEST(SignatureUpdate, StaleDownloadFromAnEarlierRunIsNeverInstalled) {
  UpdateRig rig(http_reply(404));
  // Version 99 is newer than the loaded 10, so installing the leftover would show at once in the
  // version below.
  write_bytes(rig.new_path(), feed(99, 9));
  EXPECT_EQ(rig.app.update_now(), "Couldn't download updates (HTTP 404).");
  EXPECT_FALSE(fs::exists(rig.new_path()));
  EXPECT_EQ(read_file(rig.feed_path()), feed(10, 1));
  EXPECT_EQ(rig.app.update_status()["signatures_version"], 10);
}

TEST(SignatureUpdate, FailedInstallIsReportedAndCleanedUp) {
  UpdateRig rig(http_reply(200, feed(20, 4)));
  // A folder in the feed's place cannot be replaced by a file.
  fs::remove(rig.feed_path());
  // The file has to go first, since a folder can't be created over it. The subfolder keeps the new
  // folder from being empty.
  fs::create_directories(rig.feed_path() / "occupied");
  EXPECT_EQ(rig.app.update_now(), "Couldn't install the downloaded update.");
  EXPECT_FALSE(fs::exists(rig.new_path()));
  // The feed file is gone from disk by now, so 10 can come only from what was loaded at start.
  EXPECT_EQ(rig.app.update_status()["signatures_version"], 10);
}

TEST(SignatureUpdate, ShutdownEndsAStalledDownloadWithinASecondOrSo) {
  AppFolders folders;
  LoopbackHttpServer server({{kFeedRoute, http_reply(200, feed(20, 4), true)}});
  ScopedEnv origin("AV_SERVER", server.url(""));
  App app(folders.environment());
  start_without_monitor(app, folders);

  // A placeholder that differs from the expected message, so a call that never assigned it would
  // fail the test. It is read only after join(), which makes the access from two threads well
  // ordered.
  std::string result = "not returned";
  std::thread updater([&] { result = app.update_now(); });
  // Shutting down before the request reaches the server would test an update that hadn't begun.
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  const auto begin = std::chrono::steady_clock::now();
  app.shutdown();
  updater.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(result, "Couldn't download updates (HTTP 0).");
  EXPECT_FALSE(fs::exists(folders.data() / "signatures.avsg.new"));
}

}  // namespace
}  // namespace av::test
