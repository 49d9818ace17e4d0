/*
 * Runs scan jobs through an App and checks what they count, what they report and which finds they
 * quarantine. start_scan() returns a job id while the job goes on in the background, so the tests
 * read the outcome through finished_status(). Scheduled jobs also leave recent events, and move
 * malware into the quarantine when the settings allow it. HOME and XDG_RUNTIME_DIR decide the
 * roots of quick and scheduled jobs, so tests set both to keep a scan inside their own folders.
 * Hooks on the stages of a quarantine add let two tests swap files or cancel at an exact point.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "quarantine/quarantine.hpp"
#include "scan/scanner.hpp"
#include "support/avm_builder.hpp"
#include "support/numbered.hpp"
#include "support/quarantine_hooks.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

// The length must match exactly and capital letters fail. Used for job ids of 16 digits and for
// SHA-256 sums, whose 32 bytes make 64.
bool is_lower_hex_text(const std::string& text, size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(ScanJobs, CustomScanCountsAndListsWhatItFound) {
  AppFolders folders;
  const fs::path target = folders.root() / "target";
  fs::create_directories(target / "nested");
  // The EICAR test file is a harmless text that scanners agree to report as malware, so a
  // detection needs no real malware.
  write_bytes(target / "eicar.com", eicar());
  write_bytes(target / "clean.txt", "nothing to see");
  write_bytes(target / "nested" / "clean2.txt", "nor here");
  App app(folders.environment());
  app.start(false, true);

  const std::string id = app.start_scan("custom", {target.string()});
  EXPECT_TRUE(is_lower_hex_text(id, 16)) << id;
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["id"], id);
  EXPECT_EQ(status["type"], "custom");
  EXPECT_EQ(status["state"], "done");
  EXPECT_EQ(status["current"], "");
  // Files count, folders do not: two in `target` and one in `nested` make 3, and the one detection
  // is among them.
  EXPECT_EQ(status["scanned"], 3);
  EXPECT_EQ(status["threats"], 1);
  EXPECT_EQ(status["errors"], 0);
  EXPECT_EQ(status["error_samples"], nlohmann::json::array());
  EXPECT_GE(status["finished"].get<int64_t>(), status["started"].get<int64_t>());
  // Pins the set of fields. One added to or dropped from the status object has to be changed here
  // as well.
  EXPECT_EQ(status.size(), 11u);

  ASSERT_EQ(status["found"].size(), 1u);
  const nlohmann::json& threat = status["found"][0];
  EXPECT_EQ(threat.size(), 10u);
  EXPECT_EQ(threat["path"], (target / "eicar.com").string());
  EXPECT_EQ(threat["inner"], "");
  EXPECT_EQ(threat["verdict"], "malware");
  EXPECT_FALSE(threat["name"].get<std::string>().empty());
  EXPECT_TRUE(is_lower_hex_text(threat["sha256"], 64));
  // The EICAR text is 68 bytes long.
  EXPECT_EQ(threat["size"], 68);
  EXPECT_EQ(threat["incomplete"], false);
}

// A root that cannot be walked does not fail the job: it ends as "done" with nothing scanned and
// one error record. An empty list of roots is treated alike, with an empty path in its record.
TEST(ScanJobs, WalkTroublesBecomeErrorRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> roots;
    std::string sample_path;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"no paths", {}, "", "No paths were selected for scanning."},
      {"missing",
       {"/nonexistent-corvelane-path"},
       "/nonexistent-corvelane-path",
       "No such file or directory"},
      {"device", {"/dev/null"}, "/dev/null", "The path is not a regular file or folder."},
  };
  AppFolders folders;
  App app(folders.environment());
  app.start(false, true);
  // All cases run on the same App. The count of exactly 1 each time also shows that a new job does
  // not carry over the errors of the one before.
  for (const Case& c : cases) {
    app.start_scan("custom", c.roots);
    const nlohmann::json status = finished_status(app);
    EXPECT_EQ(status["state"], "done") << c.name;
    EXPECT_EQ(status["scanned"], 0) << c.name;
    EXPECT_EQ(status["errors"], 1) << c.name;
    ASSERT_EQ(status["error_samples"].size(), 1u) << c.name;
    const nlohmann::json& sample = status["error_samples"][0];
    EXPECT_EQ(sample["path"], c.sample_path) << c.name;
    EXPECT_EQ(sample["detail"], c.detail) << c.name;
    EXPECT_EQ(sample["verdict"], "error") << c.name;
    // -1 is the value a threat starts with and means that no model has scored it.
    EXPECT_EQ(sample["ai_score"], -1.0) << c.name;
  }
}

TEST(ScanJobs, ErrorsBeyondTwentyAreCountedNotKept) {
  AppFolders folders;
  const fs::path target = folders.root() / "large";
  fs::create_directories(target);
  // Sparse files past what a scan reads at all: an error each, nothing read.
  for (int i = 0; i < 25; ++i) {
    const fs::path file = target / ("large" + std::to_string(i));
    write_bytes(file, "");
    // One byte past the limit is enough. Growing the file leaves a hole, so 25 of these files take
    // up almost no disk space.
    fs::resize_file(file, kMaxHashBytes + 1);
  }
  App app(folders.environment());
  app.start(false, true);
  app.start_scan("custom", {target.string()});
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["errors"], 25);
  // Unlike a root that cannot be walked, a file that is too large was reached, so it counts as
  // scanned and as an error. All 25 are in both counters, while the samples stop at 20.
  EXPECT_EQ(status["scanned"], 25);
  ASSERT_EQ(status["error_samples"].size(), 20u);
  for (const nlohmann::json& sample : status["error_samples"]) {
    EXPECT_EQ(sample["detail"], "The file is too large to scan.");
  }
}

TEST(ScanJobs, OneJobAtATimeAndCancel) {
  AppFolders folders;
  // The scan of this file has to last beyond the checks up to cancel_scan(); if it ended sooner,
  // the second kind of job would really start.
  const fs::path big = long_scan_file(folders.root());
  App app(folders.environment());
  app.start(false, true);

  // Two starts at once give one job.
  std::string first;
  std::string second;
  std::thread other([&] { first = app.start_scan("custom", {big.string()}); });
  second = app.start_scan("custom", {big.string()});
  // `first` is written by the other thread, so it may be read only after the join. Either thread
  // may have created the job; the other one got the id of the running job.
  other.join();
  EXPECT_EQ(first, second);
  ASSERT_EQ(app.scan_status()["state"], "scanning");
  // A start during a running job is not queued: it returns the running job's id, and its own type
  // and paths are dropped.
  EXPECT_EQ(app.start_scan("full", {}), first);
  EXPECT_EQ(app.scan_status()["type"], "custom");

  app.cancel_scan();
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["id"], first);
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["current"], "");
  EXPECT_GT(status["finished"].get<int64_t>(), 0);

  // The next start is a new job with the flag cleared.
  const std::string next = app.start_scan("custom", {});
  EXPECT_NE(next, first);
  // Without paths the job ends by itself and at once. A cancel flag left over from the previous
  // job would make it "cancelled" instead of "done".
  EXPECT_EQ(finished_status(app)["state"], "done");
}

TEST(ScanJobs, CancelDuringAFileIsNoErrorOfThatFile) {
  AppFolders folders;
  const fs::path target = folders.root() / "target";
  fs::create_directories(target);
  const fs::path big = long_scan_file(target);
  App app(folders.environment());
  app.start(false, true);
  app.start_scan("custom", {target.string()});
  // A file met in a walk is shown while it is scanned.
  ASSERT_TRUE(eventually([&] { return app.scan_status()["current"] == big.string(); }));
  app.cancel_scan();
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["state"], "cancelled");
  // The interrupted file still counts as scanned, but breaking it off produces neither an error
  // nor a sample.
  EXPECT_EQ(status["scanned"], 1);
  EXPECT_EQ(status["errors"], 0);
  EXPECT_EQ(status["error_samples"], nlohmann::json::array());
}

// Both EICAR files lie below folders whose names begin with "quarantine", and neither may be
// reached; `other/z` is the only file scanned. The count of 1 also depends on this way of
// starting: an App that owns protection would put its lock and status files into the same data
// folder.
TEST(ScanJobs, QuarantineFolderAndItsNamesakesAreNotScanned) {
  AppFolders folders;
  fs::create_directories(folders.data() / "quarantine" / "files");
  write_bytes(folders.data() / "quarantine" / "files" / "x.qf", eicar());
  fs::create_directories(folders.data() / "quarantine-old");
  write_bytes(folders.data() / "quarantine-old" / "y", eicar());
  fs::create_directories(folders.data() / "other");
  write_bytes(folders.data() / "other" / "z", "clean");
  App app(folders.environment());
  app.start(false, true);
  app.start_scan("custom", {folders.data().string()});
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["scanned"], 1);
  EXPECT_EQ(status["threats"], 0);
}

TEST(ScanJobs, PathsThatAreNotUtf8StillSerialise) {
  AppFolders folders;
  const fs::path target = folders.root() / "target";
  fs::create_directories(target);
  // The byte 0xFF cannot occur in UTF-8, but Linux allows it in a file name.
  write_bytes(target / "bad\xff.com", eicar());
  App app(folders.environment());
  // The App has to own protection here, because the second half of the test reads the status file
  // it writes into the data folder.
  start_without_monitor(app, folders);
  app.start_scan("custom", {target.string()});
  const nlohmann::json status = finished_status(app);
  ASSERT_EQ(status["threats"], 1);
  std::string text;
  // The JSON library throws by default when it writes text that is not UTF-8. Here the bad byte is
  // replaced by U+FFFD, which is EF BF BD in UTF-8, and the rest of the name survives.
  ASSERT_NO_THROW(text = json_text(status));
  EXPECT_NE(text.find("bad\xEF\xBF\xBD.com"), std::string::npos);

  // The same path in the recent events reaches the status file replaced.
  RealtimeEvent event;
  event.path = (target / "bad\xff.com").string();
  event.threat.path = event.path;
  event.threat.verdict = Verdict::Malware;
  // The event is handed over directly, with no monitor involved, and the file is written on
  // request, so the test need not wait for a periodic write.
  app.emit_realtime(event);
  app.write_status_file();
  const nlohmann::json file = parse_json(read_file(folders.data() / "rt_status.json"));
  ASSERT_TRUE(file.is_object());
  EXPECT_NE(file["recent"][0]["path"].get<std::string>().find("bad\xEF\xBF\xBD.com"),
            std::string::npos);
}

TEST(ScanJobs, RootsOfEachType) {
  AppFolders folders;
  ScopedEnv home("HOME", "/home/u");
  App app(folders.environment());
  const std::string tmp = folders.tmp().string();
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    std::vector<std::string> quick = {"/home/u/.local/share", "/home/u/Downloads", "/run/user/1000",
                                      tmp};
    // The roots come back sorted, so the expected list is sorted as well instead of relying on how
    // the temporary folder's path compares with the others. Paths passed along with a quick job
    // are ignored.
    std::sort(quick.begin(), quick.end());
    EXPECT_EQ(app.default_scan_roots("quick", {"ignored"}), quick);
    EXPECT_EQ(app.default_scan_roots("scheduled", {}), quick);
  }
  {
    // Set but empty is not the same as unset: the empty value is kept as a root of its own and
    // sorts first.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    std::vector<std::string> quick = {"", "/home/u/.local/share", "/home/u/Downloads", tmp};
    std::sort(quick.begin(), quick.end());
    EXPECT_EQ(app.default_scan_roots("quick", {}), quick);
  }
  {
    // Equal roots appear once.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/home/u/Downloads");
    // Four sources give three roots, because the runtime folder is the same as Downloads here.
    std::vector<std::string> quick = {"/home/u/.local/share", "/home/u/Downloads", tmp};
    std::sort(quick.begin(), quick.end());
    EXPECT_EQ(app.default_scan_roots("quick", {}), quick);
  }
  EXPECT_EQ(app.default_scan_roots("full", {"x"}), std::vector<std::string>{"/"});
  // Type names are compared exactly. "Quick" is not "quick", and a type that is not recognised
  // gets the root of a full scan.
  EXPECT_EQ(app.default_scan_roots("Quick", {}), std::vector<std::string>{"/"});
  // A custom list is handed back untouched: neither sorted nor freed of repeated entries, unlike
  // the quick roots.
  EXPECT_EQ(app.default_scan_roots("custom", {"/b", "/a", "/b"}),
            (std::vector<std::string>{"/b", "/a", "/b"}));
}

/// A model for every file kind that scores every file `probability` (suspicious
/// between 0.55 and 0.8).
void install_general_model(const fs::path& program, double probability) {
  fs::create_directories(program / "models");
  AvmBuilder model;
  model.name = "general";
  // The tree gives the same raw value for every file, namely the log-odds of the wanted
  // probability. For 0.6 that is log(0.6 / 0.4) = log 1.5, about 0.405, which the logistic
  // function turns back into 0.6. `probability` must lie strictly between 0 and 1, or the value is
  // not finite.
  model.trees = {constant_tree(std::log(probability / (1 - probability)))};
  write_bytes(program / "models" / "all.avm", model.build());
}

TEST(ScanJobs, ScheduledJobReportsEventsAndQuarantinesMalwareOnly) {
  AppFolders folders;
  // A score of 0.6 falls into the suspicious range, so the harmless ELF file is reported but is
  // not malware. That gives the job one find of each verdict.
  install_general_model(folders.program(), 0.6);
  ScopedEnv home("HOME", folders.home().string());
  // Without a runtime folder the roots are limited to the test's own folders, so nothing in the
  // real user's session is scanned or quarantined.
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path downloads = folders.home() / "Downloads";
  fs::create_directories(downloads);
  write_bytes(downloads / "eicar.com", eicar());
  // The literal is split after \x7f because the E that follows is itself a hex digit and would be
  // read as part of the escape.
  write_bytes(downloads / "odd.elf", std::string("\x7f"
                                                 "ELF",
                                                 4) +
                                         std::string(200, '\x01'));
  App app(folders.environment());
  app.start(false, true);

  app.start_scan("scheduled", {});
  const nlohmann::json status = finished_status(app);
  ASSERT_EQ(status["threats"], 2);
  EXPECT_EQ(status["found"].size(), 2u);

  const nlohmann::json recent = app.protection_status()["recent"];
  ASSERT_EQ(recent.size(), 2u);
  for (const nlohmann::json& event : recent) {
    // Both finds appear as events, but only the one with the malware verdict may be marked as
    // quarantined.
    const bool malware = event["verdict"] == "malware";
    EXPECT_EQ(event["quarantined"], malware) << event["path"];
    EXPECT_EQ(event["blocked"], false);
  }
  EXPECT_FALSE(fs::exists(downloads / "eicar.com"));
  EXPECT_TRUE(fs::exists(downloads / "odd.elf"));
  ASSERT_EQ(app.quarantine_list().size(), 1u);
  // The quarantine records the folder with its links resolved, so the expected path is built from
  // the canonical folder. The file itself is gone by now and could not be resolved.
  EXPECT_EQ(app.quarantine_list()[0]["original_path"],
            fs::canonical(downloads).string() + "/eicar.com");
}

// Between the walk and the quarantine the folder of a find is swapped for a
// link to another folder holding the same bytes, or the find for a copy of
// it: the job quarantines the file it read or nothing. A Downloads folder
// that is a link (to another disk) is a root the user chose: what is found
// below it is quarantined.
TEST(ScanJobs, ScheduledJobQuarantinesOnlyTheFilesItRead) {
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path other = folders.root() / "other";
  const fs::path disk = folders.root() / "disk";
  for (const fs::path& folder : {other, disk, folders.tmp() / "d", folders.tmp() / "e"}) {
    fs::create_directories(folder);
  }
  fs::create_directory_symlink(disk, folders.home() / "Downloads");
  // This copy lies outside the scanned roots, so it is not one of the three threats. It is what an
  // add that simply followed the path would take once `d` has become a link.
  write_bytes(other / "t.com", eicar());
  write_bytes(folders.tmp() / "d" / "t.com", eicar());
  write_bytes(folders.tmp() / "e" / "t.com", eicar());
  write_bytes(disk / "dl.com", eicar());
  const HookGuard swap([&](internal::QuarantineStage stage) {
    // The stage is reached again for every find. The presence of `d.away` marks the swap as done,
    // so it happens once, at the first add, when the walk has already read all the files.
    if (stage != internal::QuarantineStage::AddAsked || fs::exists(folders.tmp() / "d.away"))
      return;
    fs::rename(folders.tmp() / "d", folders.tmp() / "d.away");
    fs::create_directory_symlink(other, folders.tmp() / "d");
    // The name and the bytes stay the same but the file behind them is a new one, so comparing
    // path or content could not tell the two apart.
    fs::rename(folders.tmp() / "e" / "t.com", folders.tmp() / "e" / "t.old");
    fs::copy_file(other / "t.com", folders.tmp() / "e" / "t.com");
  });
  App app(folders.environment());
  app.start(false, true);

  app.start_scan("scheduled", {});
  ASSERT_EQ(finished_status(app)["threats"], 3);
  // Keyed by path, so the comparison does not depend on the order in which the finds were handled.
  std::map<std::string, bool> quarantined;
  const nlohmann::json recent = app.protection_status()["recent"];
  for (const nlohmann::json& event : recent) {
    quarantined[event["path"]] = event["quarantined"];
  }
  EXPECT_EQ(quarantined, (std::map<std::string, bool>{
                             {(folders.home() / "Downloads" / "dl.com").string(), true},
                             {(folders.tmp() / "d" / "t.com").string(), false},
                             {(folders.tmp() / "e" / "t.com").string(), false},
                         }));
  // The refused finds must not only be reported as such: the linked folder's file, the moved
  // original and the fresh copy all have to be still in place with their content.
  EXPECT_EQ(read_file(other / "t.com"), eicar());
  EXPECT_EQ(read_file(folders.tmp() / "d.away" / "t.com"), eicar());
  EXPECT_EQ(read_file(folders.tmp() / "e" / "t.com"), eicar());
  EXPECT_FALSE(fs::exists(disk / "dl.com"));
  const nlohmann::json items = app.quarantine_list();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["original_path"], (fs::canonical(disk) / "dl.com").string());
}

// A stop (the cancel of shutdown) in the middle of a scheduled job's
// quarantine ends it there: thousands of finds would otherwise hold the stop
// up for as long as their adds take. The finds left stay where they are and
// are reported as found, not quarantined; nothing is lost.
TEST(ScanJobs, CancelDuringTheScheduledQuarantineLeavesTheRestInPlace) {
  constexpr int kFinds = 30;
  constexpr int kAddsBeforeCancel = 10;
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  for (int i = 0; i < kFinds; ++i) write_bytes(folders.tmp() / numbered("f", i), eicar());
  App app(folders.environment());
  app.start(false, true);
  // The cancel comes once the copy of an add is done: that add ends.
  int asked = 0;
  int copied = 0;
  // Declared after the App it refers to, so it is destroyed before it. The two counters tell adds
  // that were begun from adds whose copy was finished.
  const HookGuard cancel([&](internal::QuarantineStage stage) {
    if (stage == internal::QuarantineStage::AddAsked) ++asked;
    // `copied` goes up only at this stage, since the right-hand side is not evaluated at the
    // others. It equals 10 once, so the cancel is sent a single time, during the tenth add.
    if (stage == internal::QuarantineStage::AddBeforeUnlink && ++copied == kAddsBeforeCancel) {
      app.cancel_scan();
    }
  });

  app.start_scan("scheduled", {});
  const nlohmann::json status = finished_status(app);
  EXPECT_EQ(status["state"], "cancelled");
  EXPECT_EQ(status["found"].size(), static_cast<size_t>(kFinds));
  // The tenth add runs to its end, and an eleventh would raise the count to 11. The job ends as
  // "cancelled" although its walk was complete, which is why all 30 finds are listed.
  EXPECT_EQ(asked, kAddsBeforeCancel) << "no add after the cancel";

  std::set<std::string> quarantined;
  std::set<std::string> left;
  // Copied into a variable first: the status object is a temporary, and looping over a part of it
  // directly would use it after its end.
  const nlohmann::json recent = app.protection_status()["recent"];
  for (const nlohmann::json& event : recent) {
    (event["quarantined"] == true ? quarantined : left).insert(event["path"].get<std::string>());
  }
  EXPECT_EQ(quarantined.size(), static_cast<size_t>(kAddsBeforeCancel));
  // 30 finds less 10 finished adds leave 20 in place. Sets are used, so a path reported twice
  // would make the sizes fall short.
  EXPECT_EQ(left.size(), static_cast<size_t>(kFinds - kAddsBeforeCancel));
  for (const std::string& path : left) EXPECT_EQ(read_file(path), eicar()) << path;
  std::set<std::string> stored;
  const nlohmann::json items = app.quarantine_list();
  for (const nlohmann::json& item : items) stored.insert(item["original_path"].get<std::string>());
  std::set<std::string> expected;
  for (const std::string& path : quarantined) {
    EXPECT_FALSE(fs::exists(path)) << path;
    // Only the folder is resolved, since the quarantined file no longer exists at its old place.
    expected.insert((fs::canonical(folders.tmp()) / fs::path(path).filename()).string());
  }
  EXPECT_EQ(stored, expected);
}

TEST(ScanJobs, ScheduledJobLeavesMalwareWhenAutoQuarantineIsOff) {
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  write_bytes(folders.tmp() / "eicar.com", eicar());
  // Written before the App is built, so the job runs with the changed setting from the start.
  folders.write_settings({{"auto_quarantine", false}});
  App app(folders.environment());
  app.start(false, true);
  app.start_scan("scheduled", {});
  EXPECT_EQ(finished_status(app)["threats"], 1);
  const nlohmann::json recent = app.protection_status()["recent"];
  ASSERT_EQ(recent.size(), 1u);
  // The setting stops only the move into the quarantine; the detection is still counted and still
  // appears as an event.
  EXPECT_EQ(recent[0]["quarantined"], false);
  EXPECT_TRUE(fs::exists(folders.tmp() / "eicar.com"));
}

TEST(ScanJobs, ThreatObjectOfADefaultThreat) {
  // Compares the whole object, so it pins the ten field names together with their starting values.
  // A size of 0 and a score of -1 are written out, not left away.
  EXPECT_EQ(threat_to_json(Threat{}), (nlohmann::json{{"path", ""},
                                                      {"inner", ""},
                                                      {"verdict", "clean"},
                                                      {"name", ""},
                                                      {"detail", ""},
                                                      {"ai_score", -1.0},
                                                      {"sha256", ""},
                                                      {"file_type", ""},
                                                      {"size", 0},
                                                      {"incomplete", false}}));
  // 9 stands for a value outside the known verdicts: it is written as "clean" and does not cause a
  // failure.
  const std::vector<std::pair<int32_t, std::string>> verdicts = {
      {0, "clean"}, {1, "malware"}, {2, "suspicious"}, {3, "error"}, {9, "clean"}};
  for (const auto& [value, text] : verdicts) {
    Threat threat;
    threat.verdict = static_cast<Verdict>(value);
    EXPECT_EQ(threat_to_json(threat)["verdict"], text);
  }
}

}  // namespace
}  // namespace av::test
