// The test launcher's promise, checked from inside a test: run as root, a test
// has a mount namespace of its own with a fresh tmpfs on /tmp, so that the
// detectable files tests write there are out of reach of any real-time
// protection on the machine.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/captured_process.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace av {
namespace {

TEST(TestIsolation, AsRootTestsRunWithAPrivateTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's tests are isolated (and only root can be disturbed)";
  EXPECT_TRUE(test::has_private_tmp()) << "a root test shares /tmp with the machine";
  EXPECT_EQ(std::filesystem::temp_directory_path(), "/tmp");
}

// A command kept in a folder under /tmp, as it is when the checkout or the
// build tree lies there: the fresh /tmp must not hide it, nor the folder it
// reads, and still hide everything else that was in /tmp.
TEST(TestIsolation, LauncherRunsACommandKeptUnderTmpWithAFreshTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher makes a private /tmp only as root";
  const test::TempDir tree;  // under /tmp: this test's own private one
  ASSERT_EQ(tree.path().parent_path(), "/tmp");
  const std::filesystem::path tools = tree / "build" / "tests";
  std::filesystem::create_directories(tools);
  test::write_bytes(tools / "fixture.txt", "fixture read\n");
  const std::filesystem::path command = tools / "report";
  test::write_bytes(command,
                    "#!/bin/sh\n"
                    "cat \"$(dirname \"$0\")/fixture.txt\"\n"
                    "LC_ALL=C ls -A /tmp\n"
                    "echo \"TMPDIR=$TMPDIR\"\n");
  std::filesystem::permissions(command, std::filesystem::perms::owner_all);
  const test::TempDir other;  // a folder the command has no business seeing
  test::write_bytes(other / "left-behind", "");

  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // Unset, the launcher makes a namespace of its own inside this one.
    if (text.rfind("AV_TEST_PRIVATE_TMP=", 0) != 0) env.push_back(text);
  }
  test::ProcessOptions options;
  options.argv = {std::string(AV_TEST_SOURCE_DIR) + "/support/run_with_private_tmp.sh",
                  command.string()};
  options.env = env;
  options.cwd = "/";
  const test::CapturedResult result = test::run_captured(options);
  ASSERT_EQ(result.status, 0) << result.err;
  // Only the folders that hold the command and the checkout are back in the
  // fresh /tmp (`ls` sorts them).
  std::set<std::string> kept = {tree.path().filename().string()};
  const std::filesystem::path checkout = std::filesystem::canonical(AV_TEST_SOURCE_DIR);
  if (*std::next(checkout.begin()) == "tmp") kept.insert(std::next(checkout.begin(), 2)->string());
  std::string listing;
  for (const std::string& name : kept) listing += name + "\n";
  EXPECT_EQ(result.out, "fixture read\n" + listing + "TMPDIR=/tmp\n");
}

}  // namespace
}  // namespace av
