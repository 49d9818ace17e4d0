// The data folder's order of choice, the program folder and the root test, each
// in a child process whose environment, user and working folder are fixed.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/paths.hpp"
#include "probe.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

/// Permission bits of the folder `path`; 0 when it cannot be read.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct DataDirCase {
  const char* name = "";
  bool as_root = true;  // false: an unprivileged user
  std::vector<std::string> env = {};
  std::vector<std::string> queries = {"data_dir"};
  std::vector<std::string> expected_lines = {};
  /// Folders that must exist afterwards ("{tmp}" expanded).
  std::vector<std::string> created = {};
  /// Folders that must not exist afterwards.
  std::vector<std::string> not_created = {};
  /// Folders made by the run that must be the user's alone (mode 0700).
  std::vector<std::string> made_private = {};
  /// A regular file made before the run, to block folder creation.
  std::string blocking_file = {};
};

void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }

std::vector<DataDirCase> data_dir_cases() {
  const std::vector<std::string> xdg_and_home = {"XDG_DATA_HOME={tmp}/xdg", "HOME={tmp}/home"};
  auto plus = [](std::vector<std::string> base, const std::string& more) {
    base.push_back(more);
    return base;
  };
  return {
      {.name = "AvDataDirWinsForRoot",
       .env = plus(xdg_and_home, "AV_DATA_DIR={tmp}/custom"),
       .expected_lines = {"{tmp}/custom"},
       .created = {"{tmp}/custom"},
       .not_created = {"{tmp}/xdg", "{tmp}/home"}},
      {.name = "AvDataDirWinsForUser",
       .as_root = false,
       .env = plus(xdg_and_home, "AV_DATA_DIR={tmp}/custom"),
       .expected_lines = {"{tmp}/custom"},
       .created = {"{tmp}/custom"},
       .not_created = {"{tmp}/xdg", "{tmp}/home"},
       .made_private = {"{tmp}/custom"}},
      {.name = "EmptyAvDataDirIsTheEmptyPath",
       .env = plus(xdg_and_home, "AV_DATA_DIR="),
       .expected_lines = {""},
       .not_created = {"{tmp}/xdg", "{tmp}/home"}},
      {.name = "RelativeAvDataDirStaysRelative",
       .env = {"AV_DATA_DIR=rel/data"},
       .expected_lines = {"rel/data"},
       .created = {"{tmp}/rel/data"}},
      // Leaves the (empty) system folder behind, as any run of the program as
      // root does: removing it would race with other runs of this suite.
      {.name = "RootUsesTheSystemFolderDespiteXdg",
       .env = xdg_and_home,
       .expected_lines = {"/var/lib/corvelane-antivirus"},
       .created = {"/var/lib/corvelane-antivirus"},
       .not_created = {"{tmp}/xdg", "{tmp}/home"}},
      {.name = "UserWithXdgDataHome",
       .as_root = false,
       .env = {"XDG_DATA_HOME={tmp}/xdg/", "HOME={tmp}/home"},
       .expected_lines = {"{tmp}/xdg/corvelane-antivirus"},
       .created = {"{tmp}/xdg/corvelane-antivirus"},
       .not_created = {"{tmp}/home"}},
      {.name = "UserWithEmptyXdgFallsBackToHome",
       .as_root = false,
       .env = {"XDG_DATA_HOME=", "HOME={tmp}/home"},
       .expected_lines = {"{tmp}/home/.local/share/corvelane-antivirus"},
       .created = {"{tmp}/home/.local/share/corvelane-antivirus"},
       .made_private = {"{tmp}/home", "{tmp}/home/.local", "{tmp}/home/.local/share",
                        "{tmp}/home/.local/share/corvelane-antivirus"}},
      {.name = "UserWithoutXdgOrHomeUsesTheWorkingFolder",
       .as_root = false,
       .expected_lines = {"./.local/share/corvelane-antivirus"},
       .created = {"{tmp}/.local/share/corvelane-antivirus"}},
      {.name = "FirstAnswerIsRemembered",
       .env = {"AV_DATA_DIR={tmp}/first"},
       .queries = {"data_dir", "set", "AV_DATA_DIR", "{tmp}/second", "data_dir"},
       .expected_lines = {"{tmp}/first", "{tmp}/first"},
       .created = {"{tmp}/first"},
       .not_created = {"{tmp}/second"}},
      {.name = "EmptyAnswerIsNotRemembered",
       .env = {"AV_DATA_DIR="},
       .queries = {"data_dir", "set", "AV_DATA_DIR", "{tmp}/later", "data_dir"},
       .expected_lines = {"", "{tmp}/later"},
       .created = {"{tmp}/later"}},
      {.name = "FolderThatCannotBeMadeIsStillAnswered",
       .env = {"AV_DATA_DIR={tmp}/blocker/data"},
       .expected_lines = {"{tmp}/blocker/data"},
       .blocking_file = "{tmp}/blocker"},
      {.name = "RootIsElevated", .queries = {"is_elevated"}, .expected_lines = {"1"}},
      {.name = "UserIsNotElevated",
       .as_root = false,
       .queries = {"is_elevated"},
       .expected_lines = {"0"}},
  };
}

class DataDirMatrix : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirMatrix, AnswersAndCreates) {
  const DataDirCase& c = GetParam();
  if (c.as_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProbeFolder folder(AV_FOUNDATION_PROBE);
  if (!c.blocking_file.empty()) write_bytes(folder.expand(c.blocking_file), "x");

  const std::vector<std::string> lines = run_probe(folder, {!c.as_root, c.env, "{tmp}", c.queries});

  std::vector<std::string> expected;
  for (const auto& line : c.expected_lines) expected.push_back(folder.expand(line));
  EXPECT_EQ(lines, expected);
  for (const auto& dir : c.created)
    EXPECT_TRUE(std::filesystem::is_directory(folder.expand(dir))) << dir;
  for (const auto& dir : c.not_created)
    EXPECT_FALSE(std::filesystem::exists(folder.expand(dir))) << dir;
  for (const auto& dir : c.made_private) EXPECT_EQ(mode_of(folder.expand(dir)), 0700u) << dir;
}

INSTANTIATE_TEST_SUITE_P(Folders, DataDirMatrix, ::testing::ValuesIn(data_dir_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataDir, RootMakesTheSystemFolderForRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The machine's own folder may exist already; a fresh /var/lib, seen only
  // in this test's namespace, shows what a first run makes.
  if (!has_private_tmp()) GTEST_SKIP() << "needs the test launcher's mount namespace";
  ASSERT_EQ(::mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755,size=1m"), 0);
  ProbeFolder folder(AV_FOUNDATION_PROBE);
  const std::vector<std::string> lines = run_probe(folder, {false, {}, "{tmp}", {"data_dir"}});
  EXPECT_EQ(lines, std::vector<std::string>{"/var/lib/corvelane-antivirus"});
  EXPECT_EQ(mode_of("/var/lib/corvelane-antivirus"), 0700u);
  EXPECT_EQ(mode_of("/var/lib"), 0755u);
  ::umount2("/var/lib", MNT_DETACH);
}

TEST(ExeDir, IsTheFolderOfTheRealExecutable) {
  ProbeFolder folder(AV_FOUNDATION_PROBE);
  std::filesystem::create_directory(folder.path() / "links");
  std::filesystem::create_symlink(folder.probe(), folder.path() / "links" / "probe-link");

  EXPECT_EQ(run_probe(folder, {false, {}, "/", {"exe_dir"}}),
            std::vector<std::string>{folder.path().string()});
  // The link is resolved: the program folder is where the file lies.
  EXPECT_EQ(
      run_probe(folder, {false, {}, "/", {"exe_dir"}}, folder.path() / "links" / "probe-link"),
      std::vector<std::string>{folder.path().string()});
}

TEST(SystemDataDir, IsTheFixedSystemFolder) {
  EXPECT_EQ(system_data_dir(), std::filesystem::path("/var/lib/corvelane-antivirus"));
}

}  // namespace
}  // namespace av::test
