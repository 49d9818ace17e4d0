#pragma once

// The program run by root against a hostile local user (uid 65534) who owns
// folders on a fresh tmpfs at /var/tmp. Only in a mount namespace of the
// test's own (the test launcher's), where that mount stays; skipped when not
// root or elsewhere.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/program_fixture.hpp"
#include "support/private_mounts.hpp"

namespace av::test {

class RootProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root: the program acts for root on a user's folder";
    // The mount below must stay in this test's namespace.
    if (!has_private_tmp()) GTEST_SKIP() << "needs the test launcher's mount namespace";
    ASSERT_EQ(::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777,size=64m"), 0);
    var_tmp_mounted_ = true;
    ProgramTest::SetUp();
  }

  void TearDown() override {
    if (var_tmp_mounted_) ::umount2("/var/tmp", MNT_DETACH);
  }

  /// Settings under which a service starts a scheduled scan at its first
  /// maintenance tick (daily, the last one two days ago) that quarantines its
  /// malware finds, with real time, models and updates off.
  void write_scheduled_scan_due() {
    const int64_t two_days_ago =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch())
            .count();
    write_settings({{"ai_enabled", false},
                    {"realtime", false},
                    {"auto_update", false},
                    {"auto_quarantine", true},
                    {"schedule", "daily"},
                    {"last_scheduled_scan", two_days_ago}});
  }

  /// How `script` runs in `folder` as the user, with `args` as "$1" and on.
  static ProcessOptions user_script(const std::filesystem::path& folder, const std::string& script,
                                    const std::vector<std::string>& args = {}) {
    ProcessOptions options;
    options.argv = {"sh", "-ec", script, "sh"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = folder;
    options.unprivileged = true;
    return options;
  }

  /// Runs `script` in `folder` as the user; fails the test when it fails.
  static void as_user(const std::filesystem::path& folder, const std::string& script) {
    const CapturedResult result = run_captured(user_script(folder, script));
    ASSERT_EQ(result.status, 0) << result.err;
  }

  /// The user's commands that move their folder `name` to "<name>.away" and
  /// put a link to `target` in its place.
  static std::string swap_for_link(const std::string& name, const std::filesystem::path& target) {
    return "mv " + name + " " + name + ".away && ln -s '" + target.string() + "' " + name;
  }

 private:
  bool var_tmp_mounted_ = false;
};

}  // namespace av::test
