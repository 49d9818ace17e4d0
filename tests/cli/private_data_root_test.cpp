// A user's protection service (uid 1001, a home of mode 0755 as many systems
// make homes) against another local user (uid 65534) who holds a shared
// flock on everything they can open in its data folder: the service still
// takes real time at its next start, and the other user reads none of its
// files. Runs as root in a mount namespace of its own (the test launcher's),
// with a fresh tmpfs on /var/tmp for the home.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/root_program_fixture.hpp"
#include "support/lock_holder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kOwnerLine[] = "Corvelane Antivirus protection service running (watch).\n";

/// Permission bits of `path`; 0 when it cannot be read.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class UserServiceData : public RootProgramTest {
 protected:
  void SetUp() override {
    RootProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The user runs this test's copy of the program.
    for (const fs::path& folder : {root.path(), bin}) fs::permissions(folder, fs::perms(0755));
  }

  /// A fresh home of the user's, of mode 0755.
  void make_home() {
    fs::remove_all(user_home);
    fs::create_directory(user_home);
    fs::permissions(user_home, fs::perms(0755));
    ASSERT_EQ(::chown(user_home.c_str(), kOtherUserId, kOtherUserId), 0);
  }

  /// Runs `script` in the home as the user, with `args` as "$1" and on;
  /// fails the test when it fails.
  void as_other_user(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"sh", "-ec", script, "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.argv = as_uid(kOtherUserId, std::move(argv));
    options.cwd = user_home;
    const CapturedResult result = run_captured(options);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  /// Starts the user's service, with no AV_DATA_DIR: the data folder is the
  /// one below the home. Answers its start line and ends it with SIGTERM.
  std::string service_start_line() {
    ProcessOptions options;
    options.argv = as_uid(kOtherUserId, {program.string(), "--service"});
    options.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + user_home.string(),
                   "AV_SERVER=" + server, "LANG=C.UTF-8"};
    options.cwd = user_home;
    options.private_run = true;
    CapturedProcess service(options);
    EXPECT_TRUE(service.wait_for_output("\n", 10s)) << service.err();
    const std::string line = service.out();
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0) << service.err();
    return line;
  }

  /// Whether uid 65534 can read `path`.
  static bool readable_by_unprivileged(const fs::path& path) {
    ProcessOptions options;
    options.argv = {"cat", path.string()};
    options.unprivileged = true;
    return run_captured(options).status == 0;
  }

  const fs::path user_home = "/var/tmp/home";
  const fs::path user_data = user_home / ".local" / "share" / "corvelane-antivirus";
};

TEST_F(UserServiceData, AnotherUserCanNeitherKeepRealTimeOffNorReadTheData) {
  const struct {
    const char* name;
    /// Run as the user in the home before the first start.
    std::string before;
    mode_t data_mode;
    /// Folders below the home that the program made for the user alone.
    std::vector<std::string> made_private;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"the program makes the data folder",
       "",
       0700,
       {".local", ".local/share"},
       {"settings.json", "rt_status.json", "realtime.lock"}},
      // Its mode is the user's choice; the program's own files stay closed.
      {"the user made it beforehand, open to all",
       "umask 022 && mkdir -p .local/share/corvelane-antivirus",
       0755,
       {},
       {"rt_status.json", "realtime.lock"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(make_home());
    if (!c.before.empty()) {
      ASSERT_NO_FATAL_FAILURE(as_other_user(c.before));
    }
    EXPECT_EQ(service_start_line(), kOwnerLine);
    EXPECT_EQ(mode_of(user_data), c.data_mode);
    for (const std::string& folder : c.made_private) {
      EXPECT_EQ(mode_of(user_home / folder), 0700u) << folder;
    }
    // The user keeps settings as anyone may, with the usual creation mask.
    as_other_user("umask 022 && printf %s \"$2\" > \"$1\"",
                  {(user_data / "settings.json").string(), R"({"realtime": true})"});

    const LockHolder holder(user_data);
    EXPECT_EQ(service_start_line(), kOwnerLine);
    for (const std::string& name : c.unreadable) {
      ASSERT_TRUE(fs::exists(user_data / name)) << name;
      EXPECT_FALSE(readable_by_unprivileged(user_data / name)) << name;
    }
  }
}

}  // namespace
}  // namespace av::test
