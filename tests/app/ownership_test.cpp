/*
 * Checks which process owns real-time protection and what a process without ownership reports.
 * Ownership goes by file locks: a user process locks realtime.lock in its data folder unless the
 * world-readable lock in the run folder is held exclusively, and an elevated process relies on a
 * private lock in the run folder. The tests put lock holders, status files or odd lock files in an
 * App's way, then read `owner` and protection_status(), which a process without ownership fills
 * from the owner's status file. The last two tests drive probe processes by one-line commands and
 * watch ownership pass on when the owner ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/json.hpp"
#include "support/captured_process.hpp"
#include "support/probe_folder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// Starts a lock holder and waits until it holds the lock.
void expect_locked(CapturedProcess& holder) {
  // Reading the line blocks until the holder has reported, so an App started afterwards is sure to
  // meet the lock. A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(holder.read_line(), "locked") << holder.err();
}

// The count includes the descriptor that the iterator itself holds on the folder. It is in both
// counts of a comparison, so only differences between two calls mean anything.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Follows links, so the mode is that of the file a link leads to. When stat fails, the failure is
// recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Ownership, LockHeldElsewhereKeepsThisProcessOutUntilReleased) {
  struct Case {
    const char* name;
    std::string held;  // relative to the temporary folder
    // Whether data/realtime.lock exists after the refused attempts. In the second case its absence
    // shows that the process stopped at the run folder's lock.
    bool own_lock_tried;
  };
  // Whoever holds the world-readable lock in the run folder is a root service
  // to a user process, which then does not even try its own lock.
  const std::vector<Case> cases = {
      {"another user process", "data/realtime.lock", true},
      {"a root service", "run/corvelane-antivirus.lock", false},
  };
  for (const Case& c : cases) {
    AppFolders folders;
    CapturedProcess holder(flock_holder(folders.root() / c.held, "-x"));
    expect_locked(holder);
    App app(folders.environment());
    start_without_monitor(app, folders);
    EXPECT_FALSE(app.owner) << c.name;
    // Startup has already been refused the lock; this asks once more directly, to show that a
    // repeated attempt is refused too while the holder lives.
    EXPECT_FALSE(app.acquire_realtime_lock()) << c.name;
    EXPECT_EQ(app.protection_status()["owner"], "none") << c.name;
    EXPECT_EQ(fs::exists(folders.data() / "realtime.lock"), c.own_lock_tried) << c.name;

    // The kernel drops a lock of this kind when the process holding it dies, so no lock file has
    // to be removed. The next attempt is made directly and must succeed at once, without waiting
    // for a periodic retry.
    holder.kill();
    ASSERT_TRUE(app.acquire_realtime_lock()) << c.name;
    // Asked again, the owner answers at once without opening anything.
    const size_t open = open_descriptors();
    EXPECT_TRUE(app.acquire_realtime_lock()) << c.name;
    EXPECT_EQ(open_descriptors(), open) << c.name;
  }
}

// One App that lost the lock is asked again and again while the status file under it changes, so
// each answer has to come from the file as it is at that moment, not from an earlier reading.
TEST(Ownership, StatusFileOfAnotherOwner) {
  AppFolders folders;
  CapturedProcess holder(flock_holder(folders.data() / "realtime.lock", "-x"));
  expect_locked(holder);
  App app(folders.environment());
  start_without_monitor(app, folders);
  ASSERT_FALSE(app.owner);

  const fs::path user_file = folders.data() / "rt_status.json";
  const fs::path root_file = folders.run() / "corvelane-antivirus.status.json";
  const nlohmann::json event = {{"path", "/x"}, {"verdict", "malware"}};
  const auto status_with = [&](nlohmann::json fields) {
    // The braces around `event` make an array of one element. The checks of "recent" rely on it:
    // the event object itself would have size 2, one for each of its fields.
    nlohmann::json status = {
        {"realtime", true}, {"mode", "watch"}, {"blocking", false}, {"recent", {event}}};
    // Fields given by the caller replace those of the base object, so {"mode", 5} takes the place
    // of "watch" while the other fields stay valid.
    status.update(fields);
    return status;
  };
  // Taken once for the whole table while the real clock runs on. The cases therefore keep a second
  // away from the 90 s limit; the 89 s case holds as long as it is reached within that second. The
  // exact limit is checked with a manual clock in the next test.
  const int64_t now = now_ms();
  struct Case {
    const char* name;
    std::string text;
    std::string owner;
    std::string mode;
  };
  // A file counts only if "updated" is a whole number less than 90 s old; text, a fraction or a
  // missing time makes it count as no file at all. A time 600 s ahead gives a negative age and
  // passes. A mode of the wrong type costs only the mode, which falls back to "off", while the
  // owner is still reported as "service".
  const std::vector<Case> cases = {
      {"89 s old", json_text(status_with({{"updated", now - 89'000}})), "service", "watch"},
      {"91 s old", json_text(status_with({{"updated", now - 91'000}})), "none", "off"},
      {"no time", json_text(status_with(nlohmann::json::object())), "none", "off"},
      {"time as text", json_text(status_with({{"updated", std::to_string(now)}})), "none", "off"},
      {"time with fraction", json_text(status_with({{"updated", now + 0.5}})), "none", "off"},
      {"future", json_text(status_with({{"updated", now + 600'000}})), "service", "watch"},
      {"mode of another type", json_text(status_with({{"updated", now}, {"mode", 5}})), "service",
       "off"},
      {"array", "[1,2]", "none", "off"},
      {"broken", "{\"updated\":", "none", "off"},
  };
  for (const Case& c : cases) {
    write_bytes(user_file, c.text);
    const nlohmann::json status = app.protection_status();
    EXPECT_EQ(status["owner"], c.owner) << c.name;
    EXPECT_EQ(status["mode"], c.mode) << c.name;
    // The object has the same seven fields whether or not a file was accepted, so a reader need
    // not test for missing ones.
    EXPECT_EQ(status.size(), 7u) << c.name;
    const bool from_file = c.owner == "service";
    EXPECT_EQ(status["realtime"], from_file) << c.name;
    EXPECT_EQ(status["recent"].size(), from_file ? 1u : 0u) << c.name;
  }

  // Root's status file comes first; a stale one lets the user's in.
  write_bytes(user_file, json_text(status_with({{"updated", now}})));
  // The two files differ in their mode, so the mode in the answer tells which one was read:
  // "block" is root's, "watch" the user's.
  write_bytes(root_file, json_text(status_with({{"updated", now}, {"mode", "block"}})));
  EXPECT_EQ(app.protection_status()["mode"], "block");
  write_bytes(root_file, json_text(status_with({{"updated", now - 100'000}, {"mode", "block"}})));
  EXPECT_EQ(app.protection_status()["mode"], "watch");
}

TEST(Ownership, StatusFileAgeIsReadOnTheApplicationsClock) {
  // Written long ago by the process clock, so only the injected clock can
  // find it fresh.
  constexpr int64_t kWritten = 1'000'000'000;
  AppFolders folders;
  ManualClock clock(kWritten);
  AppEnvironment env = folders.environment();
  env.timing.clock = clock.function();
  App app(env);
  // Started this way the App does not try for the lock, so it stays without ownership although
  // nobody else holds it. As an owner it would not look at the file.
  app.start(false, true);
  ASSERT_FALSE(app.owner);
  write_bytes(folders.data() / "rt_status.json",
              json_text({{"updated", kWritten}, {"realtime", true}, {"mode", "watch"}}));
  struct Case {
    int64_t age;
    const char* owner;
  };
  // The limit itself is already too old: 89,999 ms is accepted and 90,000 ms is not. An age of -1
  // is a file written just ahead of the clock.
  const Case cases[] = {
      {-1, "service"}, {0, "service"}, {89'999, "service"}, {90'000, "none"}, {90'001, "none"},
  };
  for (const Case& c : cases) {
    clock.set(kWritten + c.age);
    EXPECT_EQ(app.protection_status()["owner"], c.owner) << c.age;
  }
}

TEST(Ownership, OwnerNeverReadsAStatusFile) {
  AppFolders folders;
  App app(folders.environment());
  start_without_monitor(app, folders);
  ASSERT_TRUE(app.owner);
  // Root's file is the one planted because a user process looks at it first and the owner does not
  // write it; rt_status.json is the owner's own output. The planted "block" would show up in the
  // mode, whereas the App's own monitor is off.
  write_bytes(folders.run() / "corvelane-antivirus.status.json",
              json_text({{"updated", now_ms()}, {"mode", "block"}, {"realtime", true}}));
  const nlohmann::json status = app.protection_status();
  EXPECT_EQ(status["owner"], "self");
  EXPECT_EQ(status["mode"], "off");
}

TEST(Ownership, LockAndStatusFilesGetTheirModesWhateverTheCreationMask) {
  struct Case {
    bool elevated;
    const char* file;  // relative to the temporary folder
    mode_t mode;
  };
  // Only root's probe lock and status file are for every user to read; no
  // one else may open a user's lock (and hold it) or read a user's status.
  const std::vector<Case> cases = {
      {false, "data/realtime.lock", 0600},
      {false, "data/rt_status.json", 0600},
      {true, "run/corvelane-antivirus.root.lock", 0600},
      {true, "run/corvelane-antivirus.lock", 0644},
      {true, "run/corvelane-antivirus.status.json", 0644},
  };
  // With an empty mask nothing is taken away from the mode a file is created with, so one created
  // too widely shows up as such. The mask belongs to the whole process, hence it is saved for
  // restoring.
  const mode_t saved_mask = ::umask(0);
  for (const Case& c : cases) {
    AppFolders folders;
    AppEnvironment env = folders.environment();
    // Elevation is a setting of the environment here, so the root cases also run when the tests
    // run as an ordinary user.
    env.elevated = c.elevated;
    App app(env);
    start_without_monitor(app, folders);
    ASSERT_TRUE(app.owner) << c.file;
    EXPECT_EQ(mode_of(folders.root() / c.file), c.mode) << c.file;
  }
  ::umask(saved_mask);
}

// The lock is accepted when it is a regular file of the user's own with a single name; its mode is
// then narrowed to 0600. With anything else at that path the process goes without ownership and
// leaves the file behind the name alone.
TEST(Ownership, OnlyTheUsersOwnLockFileIsTaken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
    bool owner;
    /// The lock's mode afterwards; 0: not looked at.
    mode_t lock_mode;
  };
  // The mode is set after writing, because the mode of a newly created file depends on the
  // creation mask.
  const auto file = [](const fs::path& path, mode_t mode) {
    write_bytes(path, "");
    fs::permissions(path, fs::perms(mode));
  };
  std::vector<Case> cases = {
      // An earlier version made it 0644, open to any user's shared lock.
      {"an earlier version's lock",
       [&](const fs::path& lock, const fs::path&) { file(lock, 0644); }, true, 0600},
      {"a link to a file of the user's",
       [&](const fs::path& lock, const fs::path& elsewhere) {
         file(elsewhere, 0644);
         fs::create_symlink(elsewhere, lock);
       },
       false, 0},
      {"a link to nothing",
       [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
       false, 0},
      {"a FIFO",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       false, 0},
      {"a second name of a file of the user's",
       [&](const fs::path& lock, const fs::path& elsewhere) {
         // Both names lead to the same file, so narrowing the lock to 0600 would also change
         // `elsewhere`. The 0644 check at the end would notice.
         file(elsewhere, 0644);
         fs::create_hard_link(elsewhere, lock);
       },
       false, 0},
  };
  // Giving a file to another user needs root, so this case is added only then. Mode 0666 makes
  // sure that it is the file's owner, not its permissions, that gets it refused.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&](const fs::path& lock, const fs::path&) {
                       file(lock, 0666);
                       ASSERT_EQ(::chown(lock.c_str(), kUnprivilegedId, kUnprivilegedId), 0);
                     },
                     false, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFolders folders;
    const fs::path lock = folders.data() / "realtime.lock";
    const fs::path elsewhere = folders.home() / "elsewhere";
    c.plant(lock, elsewhere);
    // Taken after planting and before the App starts. For the link to nothing it is false, so a
    // lock file created through the link would show up as a change.
    const bool existed = fs::exists(elsewhere);
    App app(folders.environment());
    start_without_monitor(app, folders);
    EXPECT_EQ(app.owner, c.owner);
    EXPECT_EQ(app.protection_status()["owner"], std::string(c.owner ? "self" : "none"));
    if (c.lock_mode != 0) {
      EXPECT_EQ(mode_of(lock), c.lock_mode);
    }
    // Nothing was made or changed through the planted name.
    EXPECT_EQ(fs::exists(elsewhere), existed);
    if (existed) {
      EXPECT_EQ(mode_of(elsewhere), 0644u);
    }
  }
}

TEST(Ownership, SharedLockOnTheWorldReadableFileCannotKeepRootOut) {
  AppFolders folders;
  folders.share_with_unprivileged();
  const fs::path open_lock = folders.run() / "corvelane-antivirus.lock";
  // The holder runs as another user and only needs to open the file for reading to take a shared
  // lock. That lock keeps out an exclusive one, so root's ownership has to rest on the 0600 file,
  // which other users cannot open.
  write_bytes(open_lock, "");
  fs::permissions(open_lock, fs::perms(0644));
  CapturedProcess squatter(flock_holder(open_lock, "-s", /*unprivileged=*/true));
  expect_locked(squatter);

  AppEnvironment env = folders.environment();
  env.elevated = true;
  App app(env);
  start_without_monitor(app, folders);
  EXPECT_TRUE(app.owner);
  EXPECT_EQ(mode_of(folders.run() / "corvelane-antivirus.root.lock"), 0600u);
  const fs::path status = folders.run() / "corvelane-antivirus.status.json";
  EXPECT_EQ(mode_of(status), 0644u);
  EXPECT_EQ(parse_json(read_file(status))["owner"], "self");
  EXPECT_FALSE(fs::exists(folders.data() / "rt_status.json"));

  // A second root process finds the private lock taken.
  App second(env);
  // This start does not try for the lock, so the next line is its first attempt. The lock
  // conflicts between two App objects even within one process, which lets the second stand for
  // another process.
  second.start(false, true);
  EXPECT_FALSE(second.acquire_realtime_lock());
}

TEST(Ownership, RootOwnerTakesTheWorldReadableLockOnceItIsFree) {
  AppFolders folders;
  folders.share_with_unprivileged();
  const fs::path open_lock = folders.run() / "corvelane-antivirus.lock";
  write_bytes(open_lock, "");
  CapturedProcess squatter(flock_holder(open_lock, "-s", /*unprivileged=*/true));
  expect_locked(squatter);

  TickCounter ticks;
  ManualClock clock(1'000'000);
  AppEnvironment env = folders.environment();
  env.elevated = true;
  env.timing = fast_timing(&clock, &ticks);
  App root_app(env);
  start_without_monitor(root_app, folders);
  ASSERT_TRUE(root_app.owner);

  // While the squatter holds its shared lock, a user process may own too.
  AppFolders user_folders;
  AppEnvironment user_env = user_folders.environment();
  // Only the run folder is shared. The data folder, and with it realtime.lock, is the user's own,
  // so the lock in the run folder alone can keep this process out. A shared lock on it does not
  // count as a root service; an exclusive one does.
  user_env.run_dir = folders.run();
  App user(user_env);
  start_without_monitor(user, user_folders);
  EXPECT_TRUE(user.owner);

  // Freed, the lock goes to root at its next retry, and the next user stays out.
  squatter.kill();
  // The retry goes by the manual clock, so moving it 31 s ahead makes one due without a real wait.
  // Waiting for ticks lets the maintenance act on the new time before the late user starts.
  clock.set(1'000'000 + 31'000);
  ASSERT_TRUE(ticks.wait(2));
  AppFolders late_folders;
  AppEnvironment late_env = late_folders.environment();
  late_env.run_dir = folders.run();
  App late(late_env);
  start_without_monitor(late, late_folders);
  EXPECT_FALSE(late.owner);
  EXPECT_EQ(late.protection_status()["owner"], "service");
}

/// One application process on `folders`, reading commands from its input,
/// as the unprivileged user when root.
ProcessOptions probe_command(const ProbeFolder& probe, const AppFolders& folders) {
  ProcessOptions options;
  options.argv = {"env", "AV_DATA_DIR=" + folders.data().string(),
                  "HOME=" + folders.home().string(), probe.probe().string(),
                  folders.data().string(), folders.run().string()};
  // The probe shuts down at the end of its input, so the open pipe is also what keeps it running
  // between commands.
  options.piped_input = true;
  options.unprivileged = true;
  return options;
}

// Each command gets one line in reply, so sending and reading must alternate. A reply left unread
// would be taken for the answer to the next command.
nlohmann::json ask_status(CapturedProcess& process) {
  process.send("status");
  return parse_json(process.read_line());
}

TEST(Ownership, SecondProcessReportsTheFirstThenTakesOver) {
  ProbeFolder probe(AV_APP_PROBE);
  AppFolders folders;
  fs::create_directories(folders.home() / "watched");
  folders.write_settings({{"watch_paths", {(folders.home() / "watched").string()}}});
  folders.share_with_unprivileged();

  // The first process is ready before the second starts, so it is settled which one gets the lock.
  CapturedProcess first(probe_command(probe, folders));
  ASSERT_EQ(first.read_line(), "ready") << first.err();
  CapturedProcess second(probe_command(probe, folders));
  ASSERT_EQ(second.read_line(), "ready") << second.err();
  first.send("owner");
  EXPECT_EQ(first.read_line(), "1");
  second.send("owner");
  EXPECT_EQ(second.read_line(), "0");

  const nlohmann::json mine = ask_status(first);
  EXPECT_EQ(mine["owner"], "self");
  EXPECT_EQ(mine["mode"], "watch");
  const nlohmann::json theirs = ask_status(second);
  EXPECT_EQ(theirs["owner"], "service");
  EXPECT_EQ(theirs["mode"], "watch");
  EXPECT_EQ(theirs["realtime"], true);

  // The owner's switch stops and starts its monitor, and its status file follows.
  first.send("realtime off");
  ASSERT_EQ(first.read_line(), "ok");
  EXPECT_EQ(ask_status(first)["mode"], "off");
  // The second process knows of the switch only through the first one's status file, so the change
  // may take a moment to arrive.
  ASSERT_TRUE(eventually([&] { return ask_status(second)["mode"] == "off"; }));
  first.send("realtime on");
  ASSERT_EQ(first.read_line(), "ok");
  EXPECT_EQ(ask_status(first)["mode"], "watch");

  // A killed process runs no shutdown and its last status file stays behind. The second process
  // gets in through its own periodic retry, every 200 ms, once the kernel has dropped the lock.
  first.kill();
  ASSERT_TRUE(eventually([&] {
    second.send("owner");
    return second.read_line() == "1";
  }));
  // Ownership comes first; the monitor starts right after it.
  ASSERT_TRUE(eventually([&] { return ask_status(second)["mode"] == "watch"; }));
  EXPECT_EQ(ask_status(second)["owner"], "self");
  second.send("quit");
  EXPECT_EQ(second.wait(std::chrono::seconds(10)), 0);
}

TEST(Ownership, UserProcessWaitsForTheRootServiceToEnd) {
  ProbeFolder probe(AV_APP_PROBE);
  AppFolders folders;
  folders.write_settings({{"realtime", false}});
  folders.share_with_unprivileged();

  // The root service has a data folder of its own and shares the run folder.
  AppFolders root_folders;
  AppEnvironment env = root_folders.environment();
  env.run_dir = folders.run();
  env.elevated = true;
  // Held by pointer so that the service can be ended in the middle of the test while its folders
  // still exist.
  auto root_app = std::make_unique<App>(env);
  start_without_monitor(*root_app, root_folders);
  ASSERT_TRUE(root_app->owner);

  CapturedProcess user(probe_command(probe, folders));
  ASSERT_EQ(user.read_line(), "ready") << user.err();
  user.send("owner");
  EXPECT_EQ(user.read_line(), "0");
  EXPECT_EQ(ask_status(user)["owner"], "service");
  // While the root service holds its lock, the user process does not even create its own lock
  // file.
  EXPECT_FALSE(fs::exists(folders.data() / "realtime.lock"));

  root_app.reset();
  ASSERT_TRUE(eventually([&] {
    user.send("owner");
    return user.read_line() == "1";
  }));
  EXPECT_EQ(ask_status(user)["owner"], "self");
}

}  // namespace
}  // namespace av::test
