/*
 * Checks how an application object starts, owns its data folder and ends. A one-shot start must
 * leave neither lock, status nor settings file behind, while a full start takes the lock,
 * publishes a status file and gives ownership up on shutdown or destruction. The remaining tests
 * cover the access mode of a newly made data folder, the choice between two model folders, the
 * bounded list of recent events and the version text. Each test that builds an application gives
 * it its own temporary folders, and a global environment redirects the process-wide data folder
 * before the first test runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ai/models_dir.hpp"
#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "support/avm_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// Keeps the process's own data folder (asked by services that do not know
/// the test's folders) inside a temporary folder for the whole run.
class ProcessDataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    // Made here and not in a constructor, because the environment object itself is built during
    // static initialisation, before the test run begins.
    folder_ = std::make_unique<TempDir>();
    ::setenv("AV_DATA_DIR", folder_->path().c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

// GoogleTest takes ownership of the registered object and deletes it, so nothing here may free it.
// The variable exists only so that registration happens before main.
[[maybe_unused]] ::testing::Environment* const process_data_folder =
    ::testing::AddGlobalTestEnvironment(new ProcessDataFolder);

nlohmann::json read_json(const fs::path& path) { return parse_json(read_file(path)); }

TEST(AppLifecycle, OneShotStartTakesNoLockAndWritesNoStatus) {
  AppFolders folders;
  {
    App app(folders.environment());
    app.start(false, true);
    EXPECT_FALSE(app.owner);
    app.shutdown();
    app.shutdown();
  }
  // Checked after the scope has closed, so the start, both shutdowns and the destructor are all
  // covered.
  EXPECT_FALSE(fs::exists(folders.data() / "realtime.lock"));
  EXPECT_FALSE(fs::exists(folders.data() / "rt_status.json"));
  EXPECT_FALSE(fs::exists(folders.data() / "settings.json"));
  // The quarantine store made its folder; nothing else was written.
  EXPECT_TRUE(fs::is_directory(folders.data() / "quarantine" / "files"));
}

TEST(AppLifecycle, ConstructionMakesTheDataFolderForTheUserAlone) {
  AppFolders folders;
  AppEnvironment env = folders.environment();
  // The fixture makes no "share" folder, so construction has to create two levels, and the loop
  // below checks the mode of both.
  env.data_dir = folders.root() / "share" / "data";
  // The usual mask, under which the default mode would let every user in.
  const mode_t mask = ::umask(022);
  {
    App app(env);
  }
  ::umask(mask);
  for (const fs::path& folder : {folders.root() / "share", env.data_dir}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask 07777 keeps the set-id and sticky bits in the comparison too. With umask 022 a
    // default mode of 0777 would end as 0755 and fail here.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(AppLifecycle, FullStartOwnsAndPublishesUntilShutdown) {
  AppFolders folders;
  App app(folders.environment());
  start_without_monitor(app, folders);
  ASSERT_TRUE(app.owner);
  EXPECT_TRUE(fs::exists(folders.data() / "realtime.lock"));

  const nlohmann::json status = read_json(folders.data() / "rt_status.json");
  // Stops the test early, since looking up a key in a constant JSON value that is not an object
  // throws.
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["pid"], ::getpid());
  EXPECT_EQ(status["owner"], "self");
  EXPECT_EQ(status["background"], false);
  EXPECT_EQ(status["realtime"], false);
  EXPECT_EQ(status["mode"], "off");
  EXPECT_EQ(status.size(), 10u);

  // Shutdown rewrites the file; twice, and then the destructor, are harmless.
  fs::remove(folders.data() / "rt_status.json");
  app.shutdown();
  EXPECT_TRUE(fs::exists(folders.data() / "rt_status.json"));
  app.shutdown();
}

TEST(AppLifecycle, DestructionWithoutShutdownReleasesOwnership) {
  AppFolders folders;
  // The second round can own the folder only if the first round's destructor released the lock, as
  // no shutdown is called.
  for (int round = 0; round < 2; ++round) {
    App app(folders.environment());
    start_without_monitor(app, folders);
    EXPECT_TRUE(app.owner) << "round " << round;
    // A second object meanwhile finds the lock taken.
    App other(folders.environment());
    other.start(false, false);
    EXPECT_FALSE(other.owner) << "round " << round;
  }
}

TEST(AppLifecycle, ModelsFolderBesideTheProgramWinsWhenItIsAFolder) {
  TempDir dir;
  const fs::path program = dir / "program";
  const fs::path data = dir / "data";
  fs::create_directories(program);
  // Neither "models" folder exists yet, so the fallback path is answered without being required to
  // exist.
  EXPECT_EQ(models_dir(program, data), data / "models");
  write_bytes(program / "models", "a file, not a folder");
  EXPECT_EQ(models_dir(program, data), data / "models");
  fs::remove(program / "models");
  fs::create_directory(program / "models");  // empty, still wins
  EXPECT_EQ(models_dir(program, data), program / "models");
  fs::remove(program / "models");
  fs::create_directory(dir / "elsewhere");
  // A symbolic link to a folder counts as a folder.
  fs::create_directory_symlink(dir / "elsewhere", program / "models");
  EXPECT_EQ(models_dir(program, data), program / "models");
}

TEST(AppLifecycle, StartLoadsTheModelsOfTheProgramFolder) {
  AppFolders folders;
  fs::create_directories(folders.program() / "models");
  fs::create_directories(folders.data() / "models");
  AvmBuilder model;
  // Both files share the name "elf.avm" and differ only in the model name stored inside, so the
  // reported name tells which folder was read.
  model.trees = {constant_tree(0.0)};
  model.name = "beside-program";
  write_bytes(folders.program() / "models" / "elf.avm", model.build());
  model.name = "in-data";
  write_bytes(folders.data() / "models" / "elf.avm", model.build());

  App app(folders.environment());
  app.start(false, true);
  const nlohmann::json status = app.update_status();
  EXPECT_EQ(status["models"], nlohmann::json::array({"beside-program"}));
  EXPECT_EQ(status["ai_ready"], true);
}

TEST(AppLifecycle, RecentEventsKeepTheNewestHundredNewestFirst) {
  AppFolders folders;
  App app(folders.environment());
  app.start(false, true);
  // Events 0 to 149 are sent and the oldest fifty fall out, leaving 149 at the front and 50 at the
  // back. Only the last is blocked, so entry 1, event 148, shows that the flag is kept per event.
  for (int i = 0; i < 150; ++i) {
    RealtimeEvent event;
    event.path = std::to_string(i);
    event.threat.path = event.path;
    event.threat.verdict = Verdict::Malware;
    event.blocked = i == 149;
    app.emit_realtime(event);
  }
  const nlohmann::json recent = app.protection_status()["recent"];
  ASSERT_EQ(recent.size(), 100u);
  EXPECT_EQ(recent.front()["path"], "149");
  EXPECT_EQ(recent.back()["path"], "50");
  // A blocked execution's event: the ten threat keys plus "blocked" and "quarantined".
  EXPECT_EQ(recent.front().size(), 12u);
  EXPECT_EQ(recent.front()["blocked"], true);
  EXPECT_EQ(recent.front()["quarantined"], false);
  EXPECT_EQ(recent[1]["blocked"], false);
}

// The expected text is a literal, so it has to change together with the program's version.
TEST(AppLifecycle, VersionIsTheProgramVersion) { EXPECT_EQ(App::version(), "1.0.7"); }

}  // namespace
}  // namespace av::test
