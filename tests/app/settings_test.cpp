/*
 * Drives whole App objects over temporary folders and checks what becomes of settings.json: how it
 * is read at start, merged on update, written back, and passed on to the scanner and the realtime
 * monitor. A typical test prepares the file or HOME, builds and starts an App, changes settings,
 * then compares three views that have to agree: `app.settings()`, the file's content, and the
 * options the services hold. Scanner state is shared with the running App, so it is read under
 * `scanner->mutex`. Later tests put two Apps on one folder, where ownership and the order of
 * starts matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

// `watch_paths` is a one-element array built from HOME, so a test comparing against this has to
// set HOME before it creates its App.
nlohmann::json defaults_with_home(const fs::path& home) {
  return {{"realtime", true},
          {"ai_enabled", true},
          {"scan_archives", true},
          {"auto_quarantine", true},
          {"ai_threshold", 0.8},
          {"schedule", "weekly"},
          {"watch_paths", {home.string()}}};
}

// Returns a copy made under the lock, so the checks run without holding it. The copy doesn't
// follow later updates; call this again after each one.
ScanOptions options_of(const App& app) {
  std::lock_guard lock(app.scanner->mutex);
  return app.scanner->options;
}

TEST(Settings, UnusableFilesGiveTheDefaultsAndStayUntouched) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
  };
  // "array", "text", "null" and "number" are valid JSON but not objects, "broken" is cut off
  // mid-word, and "comment" holds an object behind a comment, which standard JSON doesn't allow.
  // `nullopt` differs from "": the first leaves no file, the second an empty one.
  const std::vector<Case> cases = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"array", "[]"},
      {"text", "\"weekly\""},
      {"broken", "{\"realtime\": tr"},
      {"null", "null"},
      {"number", "42"},
      {"comment", "// note\n{}"},
  };
  for (const Case& c : cases) {
    AppFolders folders;
    ScopedEnv home("HOME", folders.home().string());
    const fs::path file = folders.data() / "settings.json";
    if (c.content) write_bytes(file, *c.content);
    App app(folders.environment());
    app.start(false, true);
    EXPECT_EQ(app.settings(), defaults_with_home(folders.home())) << c.name;
    // Starting doesn't write the defaults out: a missing file is still missing afterwards.
    EXPECT_EQ(fs::exists(file), c.content.has_value()) << c.name;
    if (c.content) {
      EXPECT_EQ(read_file(file), *c.content) << c.name;
    }
  }
}

TEST(Settings, PresentKeysKeepTheirValuesAndTheOthersGainDefaults) {
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  // An empty array counts as a present value, so the home folder must not be put back in its
  // place.
  folders.write_settings({{"schedule", "off"}, {"watch_paths", nlohmann::json::array()}});
  App app(folders.environment());
  app.start(false, true);
  nlohmann::json expected = defaults_with_home(folders.home());
  expected["schedule"] = "off";
  expected["watch_paths"] = nlohmann::json::array();
  EXPECT_EQ(app.settings(), expected);
}

TEST(Settings, UpdateMergesKeepsUnknownKeysAndSavesTheExactLayout) {
  AppFolders folders;
  ScopedEnv home("HOME", "/home/u");
  App app(folders.environment());
  app.start(false, true);
  // The second update names a single key, so "daily", the threshold and the unknown "zeta" survive
  // only if updates are merged into what is already there.
  app.update_settings({{"zeta", {{"nested", 1}}}, {"ai_threshold", 1}, {"schedule", "daily"}});
  app.update_settings({{"ai_enabled", false}});

  // Keys come out sorted, indented by two spaces, without a final newline, and the integer stays
  // `1`, not `1.0`.
  EXPECT_EQ(read_file(folders.data() / "settings.json"),
            "{\n"
            "  \"ai_enabled\": false,\n"
            "  \"ai_threshold\": 1,\n"
            "  \"auto_quarantine\": true,\n"
            "  \"realtime\": true,\n"
            "  \"scan_archives\": true,\n"
            "  \"schedule\": \"daily\",\n"
            "  \"watch_paths\": [\n"
            "    \"/home/u\"\n"
            "  ],\n"
            "  \"zeta\": {\n"
            "    \"nested\": 1\n"
            "  }\n"
            "}");
  EXPECT_EQ(app.settings()["zeta"], (nlohmann::json{{"nested", 1}}));
  // The integer 1 is the threshold 1.0; the other options follow the settings.
  const ScanOptions options = options_of(app);
  EXPECT_EQ(options.malware_threshold, 1.0);
  EXPECT_FALSE(options.ai_enabled);
  EXPECT_TRUE(options.scan_archives);
  EXPECT_EQ(options.suspicious_threshold, 0.55);
}

TEST(Settings, InvalidUtf8IsSavedReplaced) {
  AppFolders folders;
  App app(folders.environment());
  app.start(false, true);
  // The byte 0xFF can't occur in UTF-8. It is expected back as U+FFFD, whose encoding is EF BF BD,
  // rather than making the save fail.
  app.update_settings({{"watch_paths", {std::string("/home/\xff")}}});
  EXPECT_NE(read_file(folders.data() / "settings.json").find("/home/\xEF\xBF\xBD"),
            std::string::npos);
}

TEST(Settings, UpdateThatWouldOutgrowWhatIsReadBackIsRefusedWhole) {
  constexpr size_t kReadBound = 16 * 1024 * 1024;
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  const fs::path file = folders.data() / "settings.json";
  App app(folders.environment());
  app.start(false, true);
  // Creates the file, so there is content to compare after the refusal, including a key the App
  // has no default for.
  app.update_settings({{"unread_key", "kept"}});
  const std::string file_before = read_file(file);
  const nlohmann::json settings_before = app.settings();
  // The saved file with "pad" holding n plain characters (and "ai_enabled"
  // false) is `base` + n bytes.
  nlohmann::json padded = settings_before;
  padded["pad"] = "";
  // "false" is one byte longer than "true". Without this line `base` would be one byte short and
  // both sizes below would miss the bound by one.
  padded["ai_enabled"] = false;
  const size_t base = json_text(padded, 2).size();

  std::string error;
  // One byte too many: base + (16777216 - base + 1) = 16777217. The small `ai_enabled` change
  // travels along to show that no part of a refused update gets through.
  EXPECT_FALSE(app.update_settings(
      {{"pad", std::string(kReadBound - base + 1, 'x')}, {"ai_enabled", false}}, &error));
  EXPECT_EQ(error,
            "The settings were not changed: saved, they would be larger than the 16 MiB that can "
            "be read back.");
  EXPECT_EQ(read_file(file), file_before);
  EXPECT_EQ(app.settings(), settings_before);
  {
    // The block ends the lock before the next update, which has to change these same options.
    std::lock_guard lock(app.scanner->mutex);
    EXPECT_TRUE(app.scanner->options.ai_enabled);
  }

  // Up to the bound the update is saved, and the next start reads it all back.
  error.clear();
  // Exactly 16777216 bytes, so the bound itself is still allowed.
  EXPECT_TRUE(app.update_settings(
      {{"pad", std::string(kReadBound - base, 'x')}, {"ai_enabled", false}}, &error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(fs::file_size(file), kReadBound);
  App next(folders.environment());
  next.start(false, true);
  EXPECT_EQ(next.settings(), app.settings());
  EXPECT_EQ(next.settings()["unread_key"], "kept");
}

// Settings in force but not saved would be gone at the next start without a
// word, so an update that cannot be saved changes nothing: not the settings,
// not the scanner's options, not the monitor.
TEST(Settings, UpdateThatCannotBeSavedIsRefusedWhole) {
  struct Case {
    const char* name;
    /// Makes the save fail after the start.
    std::function<void(const AppFolders&)> break_folder;
    /// The system's reason, as the sentence ends.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"settings file replaced by a folder",
       [](const AppFolders& folders) {
         // The inner folder keeps this one from being empty, so a plain remove would fail on it;
         // the repair below therefore uses `remove_all`.
         fs::remove(folders.data() / "settings.json");
         fs::create_directories(folders.data() / "settings.json" / "inside");
       },
       "Is a directory"},
      {"data folder replaced by a file",
       [](const AppFolders& folders) {
         // With a file where the folder was, looking up settings.json beneath it fails before the
         // file itself matters.
         fs::remove_all(folders.data());
         write_bytes(folders.data(), "not a folder");
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolders folders;
    ScopedEnv home("HOME", folders.home().string());
    // An owner whose monitor watches only the test's home folder.
    App app(folders.environment());
    RealtimeTestAccess::inotify_only(*app.realtime);
    folders.write_settings({{"realtime", true},
                            {"watch_paths", {folders.home().string()}},
                            {"schedule", "off"},
                            {"auto_update", false}});
    app.start(false, false);
    // A non-owner doesn't run the monitor, so without ownership the checks on `running` would
    // prove nothing.
    ASSERT_TRUE(app.owner);
    ASSERT_TRUE(app.realtime->running);
    const nlohmann::json before = app.settings();
    // An applied update raises the generation even when it changes no value, so an unchanged
    // number shows that the scanner wasn't touched at all. The lambda releases the lock before the
    // updates below.
    const uint64_t generation = [&] {
      std::lock_guard lock(app.scanner->mutex);
      return app.scanner->generation;
    }();

    c.break_folder(folders);
    const std::string sentence = "The settings were not changed: they could not be saved to " +
                                 (folders.data() / "settings.json").string() + " (" + c.reason +
                                 ").";
    std::string error;
    // Each value differs from the one in force, so a partly applied update would show in the
    // checks that follow.
    EXPECT_FALSE(app.update_settings({{"ai_enabled", false},
                                      {"auto_quarantine", false},
                                      {"schedule", "daily"},
                                      {"watch_paths", nlohmann::json::array()}},
                                     &error));
    EXPECT_EQ(error, sentence);
    error.clear();
    // The switch takes the same path through the save: it fails with the same sentence, and the
    // monitor must keep running.
    EXPECT_FALSE(app.set_realtime(false, &error));
    EXPECT_EQ(error, sentence);

    EXPECT_EQ(app.settings(), before);
    {
      std::lock_guard lock(app.scanner->mutex);
      EXPECT_TRUE(app.scanner->options.ai_enabled);
      EXPECT_EQ(app.scanner->generation, generation);
    }
    EXPECT_TRUE(app.realtime->auto_quarantine);
    EXPECT_TRUE(app.realtime->running);

    // Once the file can be written again, the same switch is saved and applied.
    if (!fs::is_directory(folders.data())) fs::remove(folders.data());
    // Removes the folder of the first case. In the second case nothing is left at this path, which
    // `remove_all` accepts, and the save has to create the data folder again.
    fs::remove_all(folders.data() / "settings.json");
    EXPECT_TRUE(app.set_realtime(false, &error));
    EXPECT_FALSE(app.realtime->running);
    EXPECT_EQ(parse_json(read_file(folders.data() / "settings.json"))["realtime"], false);
    app.shutdown();
  }
}

TEST(Settings, EmptyUpdateStillSavesAndClearsTheScanCache) {
  AppFolders folders;
  App app(folders.environment());
  app.start(false, true);
  write_bytes(folders.root() / "sample", "clean content");
  // Leaves one result in the cache, so that the update has something to clear.
  app.scan_one((folders.root() / "sample").string());
  uint64_t generation = 0;
  {
    std::lock_guard lock(app.scanner->mutex);
    ASSERT_EQ(app.scanner->cache.size(), 1u);
    generation = app.scanner->generation;
  }
  app.update_settings(nlohmann::json::object());
  EXPECT_TRUE(fs::exists(folders.data() / "settings.json"));
  // Declared after `app`, so the lock is released before the App is destroyed.
  std::lock_guard lock(app.scanner->mutex);
  EXPECT_EQ(app.scanner->cache.size(), 0u);
  EXPECT_EQ(app.scanner->generation, generation + 1);
}

TEST(Settings, ValuesOfTheWrongTypeReadAsTheirDefaults) {
  struct Case {
    const char* key;
    nlohmann::json value;
  };
  // `{{"a", 1}}` makes an object, not a list. The null case is a key that is present: it is kept
  // as null in the settings while the scanner gets 0.8.
  const std::vector<Case> cases = {
      {"ai_enabled", "yes"},       {"scan_archives", 5},         {"ai_threshold", "high"},
      {"ai_threshold", nullptr},   {"auto_quarantine", "no"},    {"watch_paths", 5},
      {"watch_paths", {{"a", 1}}}, {"realtime", "on"},           {"schedule", 7},
      {"auto_update", "x"},        {"last_scheduled_scan", 1.5}, {"last_scheduled_scan", "y"},
  };
  for (const Case& c : cases) {
    AppFolders folders;
    folders.write_settings({{c.key, c.value}});
    App app(folders.environment());
    app.start(false, true);
    // Kept as written, whatever its type; the services get the defaults.
    EXPECT_EQ(app.settings()[c.key], c.value) << c.key;
    // All of these are checked for each key, so a bad `schedule`, for example, must not disturb
    // the scanner's options either.
    const ScanOptions options = options_of(app);
    EXPECT_TRUE(options.ai_enabled) << c.key;
    EXPECT_TRUE(options.scan_archives) << c.key;
    EXPECT_EQ(options.malware_threshold, 0.8) << c.key;
    EXPECT_TRUE(app.realtime->auto_quarantine) << c.key;
    // Updates read the same way.
    EXPECT_NO_THROW(app.update_settings({{c.key, c.value}})) << c.key;
    EXPECT_NO_THROW(app.protection_status()) << c.key;
  }
}

TEST(Settings, ThresholdAndSwitchesReachTheScanner) {
  AppFolders folders;
  folders.write_settings({{"ai_enabled", false}, {"scan_archives", false}, {"ai_threshold", 0.9}});
  App app(folders.environment());
  app.start(false, true);
  ScanOptions options = options_of(app);
  EXPECT_FALSE(options.ai_enabled);
  EXPECT_FALSE(options.scan_archives);
  EXPECT_EQ(options.malware_threshold, 0.9);
  // One update reaches two services: `ai_enabled` goes to the scanner, `auto_quarantine` to the
  // monitor.
  app.update_settings({{"ai_enabled", true}, {"auto_quarantine", false}});
  options = options_of(app);
  EXPECT_TRUE(options.ai_enabled);
  EXPECT_FALSE(app.realtime->auto_quarantine);
}

TEST(Settings, NonOwnerOnlySavesTheRealtimeSwitch) {
  AppFolders folders;
  App owner_app(folders.environment());
  start_without_monitor(owner_app, folders);
  ASSERT_TRUE(owner_app.owner);
  App other(folders.environment());
  other.start(false, false);
  ASSERT_FALSE(other.owner);
  // The file takes the new value although this App's own monitor stays off.
  other.set_realtime(true);
  EXPECT_FALSE(other.realtime->running);
  EXPECT_EQ(parse_json(read_file(folders.data() / "settings.json"))["realtime"], true);
}

TEST(Settings, TwoProcessesOnOneFolderStopRewritingTheFile) {
  AppFolders folders;
  const fs::path file = folders.data() / "settings.json";
  // Declared before the Apps that are given pointers to them, so the counters are destroyed after
  // both.
  TickCounter ticks_a;
  TickCounter ticks_b;
  AppEnvironment env_a = folders.environment();
  env_a.timing = fast_timing(nullptr, &ticks_a);
  AppEnvironment env_b = folders.environment();
  env_b.timing = fast_timing(nullptr, &ticks_b);
  folders.write_settings({{"realtime", false}, {"schedule", "off"}});
  App a(env_a);
  App b(env_b);
  a.start(false, false);
  b.start(false, false);

  a.update_settings({{"from_a", 1}});
  // Nothing is called on `b` to make it reload: it has to notice the other's save by itself, hence
  // the waiting.
  ASSERT_TRUE(eventually([&] { return b.settings().contains("from_a"); }));
  b.update_settings({{"from_b", 2}});
  ASSERT_TRUE(eventually([&] { return a.settings().contains("from_b"); }));

  // Each has now seen the other's last save; from here on nobody writes.
  ASSERT_TRUE(ticks_a.wait(3) && ticks_b.wait(3));
  const auto settled = fs::last_write_time(file);
  // Ten more ticks on both sides: if reading the other's save led to a save in return, the file's
  // time would move within them.
  ASSERT_TRUE(ticks_a.wait(10) && ticks_b.wait(10));
  EXPECT_EQ(fs::last_write_time(file), settled);
  EXPECT_EQ(a.settings(), b.settings());
}

}  // namespace
}  // namespace av::test
