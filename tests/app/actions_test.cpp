#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "support/feed_builder.hpp"
#include "support/lease_holder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// The path of a found threat as the page reads it from the scan status
/// document.
std::string shown_found_path(const App& app, size_t index = 0) {
  return parse_json(json_text(app.scan_status()))["found"][index]["path"].get<std::string>();
}

/// The reply when a found path no longer leads to the file that was found.
const nlohmann::json kNotTheFoundFile = {
    {"ok", false},
    {"error", "The file is no longer the one that was found, so nothing was done. Scan again."}};
/// The sentence when a path that no scan found leads to no threat now.
constexpr std::string_view kNoThreatAtPath =
    "No threat is found at this path now, so nothing was done.";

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
  /// Malware named with the bytes FF FE beside its innocent twin, named as
  /// the malware shows; scanned, and the one find's path as the page reads it.
  std::string scan_twins() {
    write_bytes(twin(), "an innocent report");
    malware(kOddBytesName);
    EXPECT_EQ(finished_scan({files().string()})["found"].size(), 1u);
    return shown_found_path(app);
  }
  fs::path odd_malware() const { return files() / kOddBytesName; }
  fs::path twin() const { return files() / kShownTwinName; }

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

TEST_F(ThreatActions, APathNoScanFoundIsActedOnOnlyWhenItsFileIsAThreatNow) {
  const std::string doomed = malware("doomed.com");
  const std::string kept = malware("kept.com");
  const std::string clean = (files() / "clean.txt").string();
  write_bytes(clean, "clean");
  const std::string link = (files() / "link.com").string();
  fs::create_symlink("kept.com", link);
  const std::string fifo = (files() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (files() / "full-folder").string();
  fs::create_directories(folder + "/inside");
  write_bytes(folder + "/inside/x.com", eicar());

  struct Case {
    std::string path;
    std::string action;
    nlohmann::json reply;  // "id" checked apart
    bool exists_after;
  };
  const nlohmann::json ok_deleted = {{"ok", true}, {"error", ""}};
  // One sentence, whatever stands there: nothing, no regular file, or a clean one.
  const nlohmann::json refused = {{"ok", false}, {"error", std::string(kNoThreatAtPath)}};
  const std::vector<Case> cases = {
      {doomed, "delete", ok_deleted, false},
      {doomed, "delete", refused, false},
      {doomed, "quarantine", refused, false},
      {folder, "delete", refused, true},
      {folder, "quarantine", refused, true},
      {link, "delete", refused, true},
      {link, "quarantine", refused, true},
      {fifo, "quarantine", refused, true},
      {clean, "delete", refused, true},
      {clean, "quarantine", refused, true},
      {kept, "Quarantine", {{"ok", true}}, false},
  };
  for (const Case& c : cases) {
    nlohmann::json reply = app.act_on_threat(c.path, c.action);
    if (c.reply["ok"] == true && c.action != "delete") {
      ASSERT_TRUE(reply.contains("id")) << c.path;
      EXPECT_EQ(reply["id"].get<std::string>().size(), 24u);
      reply.erase("id");
    }
    EXPECT_EQ(reply, c.reply) << c.path << " " << c.action;
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.exists_after) << c.path << " " << c.action;
  }
  EXPECT_EQ(read_file(clean), "clean");
  EXPECT_EQ(read_file(folder + "/inside/x.com"), eicar());
  EXPECT_EQ(app.quarantine_list().size(), 1u);
}

TEST_F(ThreatActions, ShownPathActsOnTheFoundFileNotOnItsTwin) {
  const std::string shown = scan_twins();
  ASSERT_EQ(shown, twin().string());

  const nlohmann::json deleted = app.act_on_threat(shown, "delete");
  EXPECT_EQ(deleted, (nlohmann::json{{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(odd_malware()));
  EXPECT_EQ(read_file(twin()), "an innocent report");

  // Once no known threat shows as the text, it is the path as given: the
  // twin, which is no threat.
  app.act_on_threat(shown, "ignore");
  EXPECT_EQ(app.scan_status()["found"].size(), 0u);
  EXPECT_EQ(app.act_on_threat(shown, "delete"),
            (nlohmann::json{{"ok", false}, {"error", std::string(kNoThreatAtPath)}}));
  EXPECT_EQ(read_file(twin()), "an innocent report");
}

TEST_F(ThreatActions, QuarantineOfTheShownPathTakesTheFoundFile) {
  const nlohmann::json reply = app.act_on_threat(scan_twins(), "quarantine");
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_FALSE(fs::exists(odd_malware()));
  ASSERT_EQ(app.quarantine_list().size(), 1u);
  const std::string bytes = odd_malware().string();
  EXPECT_EQ(app.quarantine_list()[0]["original_path_hex"],
            to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  EXPECT_EQ(read_file(twin()), "an innocent report");
}

TEST_F(ThreatActions, IgnoreOfTheShownPathDropsTheFoundEntry) {
  const std::string odd = malware(kOddBytesName);
  const std::string plain = malware("plain.com");
  ASSERT_EQ(finished_scan({odd, plain})["found"].size(), 2u);
  EXPECT_EQ(app.act_on_threat(shown_found_path(app, 0), "ignore"), (nlohmann::json{{"ok", true}}));
  const nlohmann::json found = app.scan_status()["found"];
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["path"], plain);
  EXPECT_TRUE(fs::exists(odd));
}

TEST_F(ThreatActions, TextThatTwoFoundFilesShowAsIsRefused) {
  // Both show as "bad\uFFFDname", as does the innocent file of that name.
  const std::string first = malware("bad\xFFname");
  const std::string second = malware("bad\xFEname");
  const fs::path lookalike = files() / "bad\xEF\xBF\xBDname";
  write_bytes(lookalike, "innocent");
  ASSERT_EQ(finished_scan({first, second})["found"].size(), 2u);
  const std::string shown = shown_found_path(app);
  ASSERT_EQ(shown, lookalike.string());
  ASSERT_EQ(shown_found_path(app, 1), shown);

  const nlohmann::json refused = {
      {"ok", false},
      {"error",
       "More than one found file shows as this path, so nothing was done. Act on the file from a "
       "file manager or a terminal."}};
  for (const char* action : {"delete", "quarantine", "ignore"}) {
    EXPECT_EQ(app.act_on_threat(shown, action), refused) << action;
  }
  EXPECT_EQ(read_file(first), eicar());
  EXPECT_EQ(read_file(second), eicar());
  EXPECT_EQ(read_file(lookalike), "innocent");
  EXPECT_EQ(app.scan_status()["found"].size(), 2u);
  EXPECT_EQ(app.quarantine_list().size(), 0u);
}

TEST_F(ThreatActions, RecentRealTimeEventsAreKnownThreatsToo) {
  const std::string detected = malware(kOddBytesName);
  write_bytes(twin(), "innocent");
  // As the monitor reports it: with the file it read and its content.
  RealtimeEvent event{.path = detected, .threat = app.scan_one(detected)};
  ASSERT_EQ(event.threat.verdict, Verdict::Malware);
  app.emit_realtime(event);

  const std::string shown =
      parse_json(json_text(app.protection_status()))["recent"][0]["path"].get<std::string>();
  ASSERT_EQ(shown, twin().string());
  EXPECT_EQ(app.act_on_threat(shown, "delete"), (nlohmann::json{{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(detected));
  EXPECT_EQ(read_file(twin()), "innocent");
}

/// Where the page learnt of a threat: a scan job, recent real-time events, or
/// a scan job whose rows the page still shows after a later job (of another
/// folder) emptied the found list.
enum class KnownBy { ScanJob, RealTimeEvents, StaleRows };

/// A user's folder "h" with the detected files c/ctl.com, d/victim.com and
/// q/victim.com, and two folders of mode 0700 ("secret-d", "secret-q") that
/// hold a file victim.com each, of other content (root's, when run as root).
class SwappedFolders : public ThreatActions {
 protected:
  static constexpr char kRootData[] = "root data\n";

  void SetUp() override {
    ThreatActions::SetUp();
    for (const char* sub : {"c", "d", "q"}) fs::create_directories(user() / sub);
    for (const fs::path& file : {ctl(), found_in('d'), found_in('q')}) write_bytes(file, eicar());
    for (const char sub : {'d', 'q'}) {
      fs::create_directories(secret(sub));
      write_bytes(secret(sub) / "victim.com", kRootData);
      fs::permissions(secret(sub) / "victim.com", fs::perms::owner_read | fs::perms::owner_write);
      fs::permissions(secret(sub), fs::perms::owner_all);
    }
  }
  fs::path user() const { return folders.root() / "h"; }
  fs::path ctl() const { return user() / "c" / "ctl.com"; }
  fs::path found_in(char sub) const { return user() / std::string(1, sub) / "victim.com"; }
  fs::path secret(char sub) const { return folders.root() / ("secret-" + std::string(1, sub)); }

  /// Makes the three detected files known as `by` says.
  void make_known(KnownBy by) {
    if (by != KnownBy::RealTimeEvents) {
      ASSERT_EQ(finished_scan({user().string()})["found"].size(), 3u);
      if (by == KnownBy::StaleRows) {
        fs::create_directories(folders.root() / "elsewhere");
        ASSERT_EQ(finished_scan({(folders.root() / "elsewhere").string()})["found"].size(), 0u);
      }
      return;
    }
    // As the monitor reports them: each with the file it read.
    for (const fs::path& file : {ctl(), found_in('d'), found_in('q')}) {
      RealtimeEvent event{.path = file.string(), .threat = app.scan_one(file.string())};
      ASSERT_EQ(event.threat.verdict, Verdict::Malware);
      app.emit_realtime(event);
    }
  }
  /// The user moves `sub` away and puts a link to the secret folder in its place.
  void swap_for_link(char sub) {
    fs::rename(user() / std::string(1, sub), user() / (std::string(1, sub) + ".away"));
    fs::create_directory_symlink(secret(sub), user() / std::string(1, sub));
  }
};

TEST_F(SwappedFolders, FolderSwappedForALinkAfterTheScanKeepsTheFilesBehindIt) {
  const struct {
    const char* name;
    KnownBy by;
    nlohmann::json refused;
  } cases[] = {
      {"scan job", KnownBy::ScanJob, kNotTheFoundFile},
      // No scan stands behind the rows any more: the files behind the links
      // are scanned, and are no threat. (Before any real-time event, which
      // would stay known.)
      {"stale rows",
       KnownBy::StaleRows,
       {{"ok", false}, {"error", std::string(kNoThreatAtPath)}}},
      {"real-time events", KnownBy::RealTimeEvents, kNotTheFoundFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_known(c.by);
    swap_for_link('d');
    swap_for_link('q');

    EXPECT_EQ(app.act_on_threat(found_in('d').string(), "delete"), c.refused);
    EXPECT_EQ(app.act_on_threat(found_in('q').string(), "quarantine"), c.refused);
    for (const char sub : {'d', 'q'}) {
      EXPECT_EQ(read_file(secret(sub) / "victim.com"), kRootData) << sub;
      // The found file, moved away by its user, is not touched either.
      EXPECT_EQ(read_file(user() / (std::string(1, sub) + ".away") / "victim.com"), eicar());
    }
    EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());

    // The file of the folder left alone is the found one: it goes.
    EXPECT_EQ(app.act_on_threat(ctl().string(), "delete"),
              (nlohmann::json{{"ok", true}, {"error", ""}}));
    EXPECT_FALSE(fs::exists(ctl()));

    // The next round starts from the same tree.
    for (const char sub : {'d', 'q'}) {
      fs::remove(user() / std::string(1, sub));
      fs::rename(user() / (std::string(1, sub) + ".away"), user() / std::string(1, sub));
    }
    write_bytes(ctl(), eicar());
  }
}

TEST_F(ThreatActions, FoundFileThatIsGoneOrReplacedIsRefused) {
  const struct {
    const char* name;
    /// Done to the found file at `path`.
    void (*change)(const fs::path& path);
    /// What then stands under the name; none when nothing does.
    const char* after;
  } cases[] = {
      {"removed", [](const fs::path& path) { fs::remove(path); }, nullptr},
      {"replaced by another file of the user's",
       [](const fs::path& path) {
         write_bytes(path.string() + ".new", "the user's other file");
         fs::rename(path.string() + ".new", path);
       },
       "the user's other file"},
      // Another file with the very content found is still another file.
      {"replaced by a copy",
       [](const fs::path& path) {
         write_bytes(path.string() + ".new", eicar());
         fs::rename(path.string() + ".new", path);
       },
       nullptr},
      {"swapped for a link to a copy",
       [](const fs::path& path) {
         write_bytes(path.string() + ".copy", eicar());
         fs::remove(path);
         fs::create_symlink(path.filename().string() + ".copy", path);
       },
       nullptr},
      // The same inode with other content, whether or not its size or times
      // show it.
      {"rewritten in place",
       [](const fs::path& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc) << "rewritten";
       },
       "rewritten"},
      {"rewritten in place at the same size and times",
       [](const fs::path& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         std::string other = eicar();
         other[0] = 'Y';
         std::ofstream(path, std::ios::binary | std::ios::trunc) << other;
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       nullptr},
  };
  std::vector<std::string> roots;
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const char* action : {"delete", "quarantine"}) {
      roots.push_back(malware(std::to_string(i) + "-" + action + ".com"));
    }
  }
  ASSERT_EQ(finished_scan(roots)["found"].size(), roots.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const char* action : {"delete", "quarantine"}) {
      SCOPED_TRACE(std::string(cases[i].name) + ", " + action);
      const fs::path path = files() / (std::to_string(i) + "-" + action + ".com");
      cases[i].change(path);
      const bool was_there = fs::exists(fs::symlink_status(path));
      const std::string before = was_there ? read_file(path) : "";
      if (cases[i].after) {
        EXPECT_EQ(before, cases[i].after);
      }
      EXPECT_EQ(app.act_on_threat(path.string(), action), kNotTheFoundFile);
      EXPECT_EQ(fs::exists(fs::symlink_status(path)), was_there);
      if (was_there) {
        EXPECT_EQ(read_file(path), before);
      }
    }
  }
  EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());
}

TEST_F(ThreatActions, FoundFileWhoseModeOrTimesChangedIsStillTheFoundFile) {
  // Its owner may change them at will, without a byte of content.
  const struct {
    const char* name;
    void (*change)(const fs::path& path);
  } cases[] = {
      {"mode", [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read); }},
      {"times",
       [](const fs::path& path) {
         const struct timespec times[2] = {{1, 0}, {2, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"a hard link made and removed",
       [](const fs::path& path) {
         fs::create_hard_link(path, path.string() + ".link");
         fs::remove(path.string() + ".link");
       }},
  };
  std::vector<std::string> roots;
  for (const auto& c : cases) {
    for (const char* action : {"delete", "quarantine"}) {
      roots.push_back(malware(std::string(c.name) + "-" + action + ".com"));
    }
  }
  ASSERT_EQ(finished_scan(roots)["found"].size(), roots.size());
  for (const auto& c : cases) {
    for (const char* action : {"delete", "quarantine"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + action);
      const fs::path path = files() / (std::string(c.name) + "-" + action + ".com");
      c.change(path);
      const nlohmann::json reply = app.act_on_threat(path.string(), action);
      EXPECT_EQ(reply["ok"], true) << reply;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
  }
  EXPECT_EQ(app.quarantine_list().size(), std::size(cases));
}

// Another user keeps a write lease on found files of theirs: the action fails
// at once with the system's reason, instead of holding the request for the
// lease-break time (45 s), and the files stay.
TEST_F(ThreatActions, FoundFilesUnderAnotherUsersLeaseAreRefusedAtOnce) {
  const fs::path user = folders.root() / "leasing";
  fs::create_directories(user);
  fs::permissions(folders.root(), fs::perms::owner_all | fs::perms::others_exec);
  std::vector<fs::path> found;
  for (const char* action : {"delete", "quarantine"}) {
    found.push_back(user / (std::string(action) + ".com"));
    write_bytes(found.back(), eicar());
  }
  ASSERT_TRUE(give_to_unprivileged(user));
  ASSERT_EQ(finished_scan({user.string()})["found"].size(), found.size());
  const LeaseHolder leases(found);
  ASSERT_EQ(leases.error(), "");

  const std::string reason = std::generic_category().message(EWOULDBLOCK);
  EXPECT_EQ(app.act_on_threat(found[0].string(), "delete"),
            (nlohmann::json{{"ok", false}, {"error", "Couldn't delete the file: " + reason}}));
  EXPECT_EQ(app.act_on_threat(found[1].string(), "quarantine"),
            (nlohmann::json{{"ok", false}, {"error", "Couldn't quarantine the file: " + reason}}));
  for (const fs::path& file : found) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());
}

// Their owner sets the times of found files again and again, ever later,
// while the page acts on them: no byte changes, so they are still the files
// that were found. The files are large, so that the times move during the
// read of their content and during the quarantine's copy.
TEST_F(ThreatActions, FoundFilesWhoseTimesKeepMovingAreActedOn) {
  std::string content(8 << 20, 'x');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  ASSERT_TRUE(write_file(folders.data() / "signatures.avsg", feed_naming(content, "Test.Large")));
  app.load_signatures();
  const fs::path deleted = files() / "delete.bin";
  const fs::path quarantined = files() / "quarantine.bin";
  for (const fs::path& path : {deleted, quarantined}) write_bytes(path, content);
  ASSERT_EQ(finished_scan({files().string()})["found"].size(), 2u);

  std::atomic<bool> stop{false};
  std::thread owner([&] {
    for (time_t seconds = ::time(nullptr) + 1; !stop; ++seconds) {
      const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
      for (const fs::path& path : {deleted, quarantined}) {
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);  // fails once the file is gone
      }
    }
  });
  const nlohmann::json delete_reply = app.act_on_threat(deleted.string(), "delete");
  const nlohmann::json quarantine_reply = app.act_on_threat(quarantined.string(), "quarantine");
  stop = true;
  owner.join();

  EXPECT_EQ(delete_reply, (nlohmann::json{{"ok", true}, {"error", ""}}));
  EXPECT_EQ(quarantine_reply["ok"], true) << quarantine_reply;
  EXPECT_FALSE(fs::exists(deleted));
  EXPECT_FALSE(fs::exists(quarantined));
  const nlohmann::json list = app.quarantine_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["size"], content.size());
}

TEST_F(ThreatActions, LinksOnTheWayToTheFoundFileAreFollowed) {
  // A scan root typed through a link, as a home folder that is a link gives.
  fs::create_directories(files() / "real");
  write_bytes(files() / "real" / "x.com", eicar());
  write_bytes(files() / "real" / "y.com", eicar());
  fs::create_directory_symlink("real", files() / "through");
  const fs::path through = files() / "through";
  ASSERT_EQ(finished_scan({through.string()})["found"].size(), 2u);

  EXPECT_EQ(app.act_on_threat((through / "x.com").string(), "delete"),
            (nlohmann::json{{"ok", true}, {"error", ""}}));
  EXPECT_FALSE(fs::exists(files() / "real" / "x.com"));
  const nlohmann::json reply = app.act_on_threat((through / "y.com").string(), "quarantine");
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_FALSE(fs::exists(files() / "real" / "y.com"));
  const nlohmann::json list = app.quarantine_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["original_path"], fs::canonical(files()).string() + "/real/y.com");
  EXPECT_TRUE(fs::is_symlink(through));
}

TEST_F(ThreatActions, QuarantineRecordsTheResultTheFileWasFoundWith) {
  const std::string detected = malware("found.com");
  RealtimeEvent event{.path = detected, .threat = app.scan_one(detected)};
  ASSERT_EQ(event.threat.verdict, Verdict::Malware);
  // What the monitor decided, which a scan now need not repeat.
  event.threat.name = "Test.Found";
  event.threat.detail = "found by the monitor";
  app.emit_realtime(event);

  const nlohmann::json reply = app.act_on_threat(detected, "quarantine");
  ASSERT_EQ(reply["ok"], true) << reply;
  const nlohmann::json list = app.quarantine_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Test.Found");
  EXPECT_EQ(list[0]["detail"], "found by the monitor");
  EXPECT_EQ(list[0]["sha256"], event.threat.sha256);
  EXPECT_FALSE(fs::exists(detected));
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
  const Threat clean_result = app.scan_one(clean);
  EXPECT_EQ(clean_result.verdict, Verdict::Clean);
  EXPECT_EQ(app.quarantine_path(clean_result), "");
  EXPECT_TRUE(fs::exists(clean));

  const std::string bad = (files() / "inside.com").string();
  const Threat found = app.scan_one(bad);
  EXPECT_EQ(found.verdict, Verdict::Malware);
  const std::string id = app.quarantine_path(found);
  EXPECT_EQ(id.size(), 24u);
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_EQ(app.quarantine_path(found), "");
  EXPECT_EQ(app.scan_status()["state"], "");
}

// What a scan found is quarantined only while its path still leads to that
// very file: not to a file behind a folder swapped for a link, nor to a copy
// with the same bytes put in its place.
TEST_F(ThreatActions, QuarantinePathTakesOnlyTheFileThatWasScanned) {
  const fs::path other = files() / "other";
  fs::create_directories(other);
  write_bytes(other / "t.com", eicar());
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> change;
  } cases[] = {
      {"folder swapped for a link",
       [&](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".away");
         fs::create_directory_symlink(other, folder);
       }},
      {"file replaced by a copy",
       [&](const fs::path& folder) {
         fs::rename(folder / "t.com", folder / "t.old");
         fs::copy_file(other / "t.com", folder / "t.com");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = files() / ("d" + std::to_string(n++));
    fs::create_directories(folder);
    write_bytes(folder / "t.com", eicar());
    const Threat found = app.scan_one((folder / "t.com").string());
    ASSERT_EQ(found.verdict, Verdict::Malware);
    c.change(folder);
    EXPECT_EQ(app.quarantine_path(found), "");
    EXPECT_EQ(read_file(other / "t.com"), eicar());
    EXPECT_EQ(read_file(folder / "t.com"), eicar());
  }
  EXPECT_EQ(app.quarantine_list(), nlohmann::json::array());
}

}  // namespace
}  // namespace av::test
