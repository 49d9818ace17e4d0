#pragma once

// Tests that write detectable files run, as root, in a mount namespace of
// their own with a fresh tmpfs on /tmp: a real-time service elsewhere on the
// machine then never sees (and quarantines) their fixtures, and nothing they
// start sees the machine's temporary files.

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/captured_process.hpp"

extern char** environ;

namespace av::test {

/// Marks the run of one test that `rerun_with_private_tmp` started.
inline constexpr char kPrivateTmpMarker[] = "AV_TEST_PRIVATE_TMP";

/// Whether this process has another mount namespace than its parent and a
/// tmpfs on /tmp.
inline bool has_private_tmp() {
  struct stat own;
  struct stat parent;
  struct statfs tmp;
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
         own.st_ino != parent.st_ino && ::statfs("/tmp", &tmp) == 0 && tmp.f_type == TMPFS_MAGIC;
}

/// As root, runs the calling test again in a child process inside
/// `unshare -m --propagation private` with a fresh tmpfs on /tmp (and TMPDIR
/// set to it), checks that it passed, and answers true: the caller returns at
/// once. In that child, or when not root, answers false: the test runs here.
///
///   if (test::rerun_with_private_tmp()) return;
inline bool rerun_with_private_tmp() {
  if (::geteuid() != 0) return false;
  if (const char* marker = std::getenv(kPrivateTmpMarker); marker && std::string(marker) == "1") {
    if (has_private_tmp()) return false;
    ADD_FAILURE() << "a test marked as isolated runs without a private /tmp";
    return true;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  ProcessOptions options;
  options.argv = {"unshare",
                  "-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "mount -t tmpfs -o mode=1777 tmpfs /tmp && exec \"$0\" \"$@\"",
                  std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=" + filter};
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!text.starts_with("TMPDIR=") && !text.starts_with(std::string(kPrivateTmpMarker) + "=")) {
      env.push_back(text);
    }
  }
  env.push_back("TMPDIR=/tmp");
  env.push_back(std::string(kPrivateTmpMarker) + "=1");
  options.env = env;
  const CapturedResult result = run_captured(options, std::chrono::seconds(120));
  EXPECT_EQ(result.status, 0) << "the run in a private mount namespace failed:\n"
                              << result.out << result.err;
  // A filter that matched nothing would pass without testing anything.
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out << result.err;
  return true;
}

}  // namespace av::test
