// The data folder's order of choice, the program folder and the root test, each
// in a child process whose environment, user and working folder are fixed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "foundation/paths.hpp"
#include "probe.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

struct DataDirCase {
  const char* name;
  bool as_root;  // false: an unprivileged user
  std::vector<std::string> env;
  std::vector<std::string> queries;
  std::vector<std::string> expected_lines;
  /// Folders that must exist afterwards ("{tmp}" expanded).
  std::vector<std::string> created;
  /// Folders that must not exist afterwards.
  std::vector<std::string> not_created;
  /// A regular file made before the run, to block folder creation.
  std::string blocking_file;
};

void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }

std::vector<DataDirCase> data_dir_cases() {
  const std::vector<std::string> all_set = {"XDG_DATA_HOME={tmp}/xdg", "HOME={tmp}/home"};
  auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  return {
      {"AvDataDirWinsForRoot", true, with(all_set, {"AV_DATA_DIR={tmp}/custom"}), {"data_dir"},
       {"{tmp}/custom"}, {"{tmp}/custom"}, {"{tmp}/xdg", "{tmp}/home"}, ""},
      {"AvDataDirWinsForUser", false, with(all_set, {"AV_DATA_DIR={tmp}/custom"}), {"data_dir"},
       {"{tmp}/custom"}, {"{tmp}/custom"}, {"{tmp}/xdg", "{tmp}/home"}, ""},
      {"EmptyAvDataDirIsTheEmptyPath", true, with(all_set, {"AV_DATA_DIR="}), {"data_dir"},
       {""}, {}, {"{tmp}/xdg", "{tmp}/home"}, ""},
      {"RelativeAvDataDirStaysRelative", true, {"AV_DATA_DIR=rel/data"}, {"data_dir"},
       {"rel/data"}, {"{tmp}/rel/data"}, {}, ""},
      {"RootUsesTheSystemFolderDespiteXdg", true, all_set, {"data_dir"},
       {"/var/lib/corvelane-antivirus"}, {"/var/lib/corvelane-antivirus"}, {"{tmp}/xdg", "{tmp}/home"}, ""},
      {"UserWithXdgDataHome", false, {"XDG_DATA_HOME={tmp}/xdg/", "HOME={tmp}/home"}, {"data_dir"},
       {"{tmp}/xdg/corvelane-antivirus"}, {"{tmp}/xdg/corvelane-antivirus"}, {"{tmp}/home"}, ""},
      {"UserWithEmptyXdgFallsBackToHome", false, {"XDG_DATA_HOME=", "HOME={tmp}/home"}, {"data_dir"},
       {"{tmp}/home/.local/share/corvelane-antivirus"}, {"{tmp}/home/.local/share/corvelane-antivirus"}, {}, ""},
      {"UserWithoutXdgOrHomeUsesTheWorkingFolder", false, {}, {"data_dir"},
       {"./.local/share/corvelane-antivirus"}, {"{tmp}/.local/share/corvelane-antivirus"}, {}, ""},
      {"FirstAnswerIsRemembered", true, {"AV_DATA_DIR={tmp}/first"},
       {"data_dir", "set", "AV_DATA_DIR", "{tmp}/second", "data_dir"},
       {"{tmp}/first", "{tmp}/first"}, {"{tmp}/first"}, {"{tmp}/second"}, ""},
      {"EmptyAnswerIsNotRemembered", true, {"AV_DATA_DIR="},
       {"data_dir", "set", "AV_DATA_DIR", "{tmp}/later", "data_dir"},
       {"", "{tmp}/later"}, {"{tmp}/later"}, {}, ""},
      {"FolderThatCannotBeMadeIsStillAnswered", true, {"AV_DATA_DIR={tmp}/blocker/data"}, {"data_dir"},
       {"{tmp}/blocker/data"}, {}, {}, "{tmp}/blocker"},
      {"RootIsElevated", true, {}, {"is_elevated"}, {"1"}, {}, {}, ""},
      {"UserIsNotElevated", false, {}, {"is_elevated"}, {"0"}, {}, {}, ""},
  };
}

class DataDirMatrix : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirMatrix, AnswersAndCreates) {
  const DataDirCase& c = GetParam();
  if (c.as_root && ::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProbeFolder folder;
  if (!c.blocking_file.empty()) write_bytes(folder.expand(c.blocking_file), "x");

  const std::filesystem::path system_dir = "/var/lib/corvelane-antivirus";
  const bool system_dir_existed = std::filesystem::exists(system_dir);

  const std::vector<std::string> lines = run_probe(folder, {!c.as_root, c.env, "{tmp}", c.queries});

  std::vector<std::string> expected;
  for (const auto& line : c.expected_lines) expected.push_back(folder.expand(line));
  EXPECT_EQ(lines, expected);
  for (const auto& dir : c.created) EXPECT_TRUE(std::filesystem::is_directory(folder.expand(dir))) << dir;
  for (const auto& dir : c.not_created) EXPECT_FALSE(std::filesystem::exists(folder.expand(dir))) << dir;

  std::error_code ec;  // leave the machine as it was; remove() keeps a folder with content
  if (!system_dir_existed) std::filesystem::remove(system_dir, ec);
}

INSTANTIATE_TEST_SUITE_P(Folders, DataDirMatrix, ::testing::ValuesIn(data_dir_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExeDir, IsTheFolderOfTheRealExecutable) {
  ProbeFolder folder;
  std::filesystem::create_directory(folder.path() / "links");
  std::filesystem::create_symlink(folder.probe(), folder.path() / "links" / "probe-link");

  EXPECT_EQ(run_probe(folder, {false, {}, "/", {"exe_dir"}}), std::vector<std::string>{folder.path().string()});
  // The link is resolved: the program folder is where the file lies.
  EXPECT_EQ(run_probe(folder, {false, {}, "/", {"exe_dir"}}, folder.path() / "links" / "probe-link"),
            std::vector<std::string>{folder.path().string()});
}

TEST(SystemDataDir, IsTheFixedSystemFolder) {
  EXPECT_EQ(system_data_dir(), std::filesystem::path("/var/lib/corvelane-antivirus"));
}

}  // namespace
}  // namespace av::test
