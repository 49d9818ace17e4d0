#include "frontend/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using av::test::TempDir;
using av::test::write_bytes;

/// What lies at "<dir>/CorvelaneUpdater" before the check.
enum class Updater { Missing, RegularFile, Folder, LinkToFile, DanglingLink };

void lay_updater(const TempDir& dir, Updater kind) {
  const fs::path updater = dir / kUpdaterFileName;
  switch (kind) {
    case Updater::Missing:
      break;
    case Updater::RegularFile:
      write_bytes(updater, "#!/bin/sh\n");
      break;
    case Updater::Folder:
      fs::create_directory(updater);
      break;
    case Updater::LinkToFile:
      write_bytes(dir / "real-updater", "#!/bin/sh\n");
      fs::create_symlink(dir / "real-updater", updater);
      break;
    case Updater::DanglingLink:
      fs::create_symlink(dir / "nowhere", updater);
      break;
  }
}

struct Case {
  const char* name;
  Updater updater;
  /// What the runner answers; nothing makes it throw.
  std::optional<int> status;
  bool runs;
  bool took_over;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class AutoUpdateTest : public ::testing::TestWithParam<Case> {};

TEST_P(AutoUpdateTest, RunsOnlyARegularUpdaterAndTakesOverOnlyOn42) {
  const Case& c = GetParam();
  TempDir dir;
  lay_updater(dir, c.updater);
  int calls = 0;
  const UpdaterRunner runner = [&](const std::vector<std::string>&) -> int {
    ++calls;
    if (!c.status) throw std::runtime_error("cannot start");
    return *c.status;
  };
  EXPECT_EQ(corvelane_auto_update(dir.path(), "antivirus", "1.0.7", 0, runner, av::path_str),
            c.took_over);
  EXPECT_EQ(calls, c.runs ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoUpdateTest,
    ::testing::Values(Case{"NoUpdater", Updater::Missing, 42, false, false},
                      Case{"FolderOfThatName", Updater::Folder, 42, false, false},
                      Case{"DanglingLink", Updater::DanglingLink, 42, false, false},
                      Case{"LinkToRegularFile", Updater::LinkToFile, 42, true, true},
                      Case{"Exit0", Updater::RegularFile, 0, true, false},
                      Case{"Exit1", Updater::RegularFile, 1, true, false},
                      Case{"Exit42", Updater::RegularFile, 42, true, true},
                      Case{"Exit43", Updater::RegularFile, 43, true, false},
                      Case{"RunnerFailed", Updater::RegularFile, av::kProcessFailed, true, false},
                      Case{"RunnerThrows", Updater::RegularFile, std::nullopt, true, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

/// The argument vector the runner received for one check of `dir`.
std::vector<std::string> arguments_for(const fs::path& dir, const std::string& product,
                                       int64_t until) {
  std::vector<std::string> seen;
  corvelane_auto_update(
      dir, product, "1.0.7", until,
      [&](const std::vector<std::string>& argv) {
        seen = argv;
        return 0;
      },
      av::path_str);
  return seen;
}

TEST(AutoUpdate, PassesTheNineArgumentsInOrder) {
  TempDir dir;
  lay_updater(dir, Updater::RegularFile);
  const std::string folder = av::path_str(dir.path());
  // The executable is named whether or not it exists beside the updater.
  ASSERT_FALSE(fs::exists(dir / "corvelane-antivirus"));
  EXPECT_EQ(arguments_for(dir.path(), "antivirus", 0),
            (std::vector<std::string>{folder + "/CorvelaneUpdater", "--product", "antivirus",
                                      "--version", "1.0.7", "--executable",
                                      folder + "/corvelane-antivirus", "--updates-until", "0"}));
}

TEST(AutoUpdate, WritesTheProductWordIntoTheExecutableName) {
  TempDir dir;
  lay_updater(dir, Updater::RegularFile);
  const std::vector<std::string> argv = arguments_for(dir.path(), "vpn", 0);
  ASSERT_EQ(argv.size(), 9u);
  EXPECT_EQ(argv[2], "vpn");
  EXPECT_EQ(argv[6], av::path_str(dir / "corvelane-vpn"));
}

TEST(AutoUpdate, WritesTheUntilNumberInDecimalWithItsSign) {
  TempDir dir;
  lay_updater(dir, Updater::RegularFile);
  const std::pair<int64_t, const char*> cases[] = {
      {-1, "-1"},
      {1700000000000, "1700000000000"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& [until, text] : cases) {
    const std::vector<std::string> argv = arguments_for(dir.path(), "antivirus", until);
    ASSERT_EQ(argv.size(), 9u) << text;
    EXPECT_EQ(argv[8], text);
  }
}

TEST(AutoUpdate, PathTextThatThrowsMeansCarryOn) {
  TempDir dir;
  lay_updater(dir, Updater::RegularFile);
  int calls = 0;
  const bool took_over = corvelane_auto_update(
      dir.path(), "antivirus", "1.0.7", 0,
      [&](const std::vector<std::string>&) { return ++calls, 42; },
      [](const fs::path&) -> std::string { throw std::runtime_error("not text"); });
  EXPECT_FALSE(took_over);
  EXPECT_EQ(calls, 0);
}

// The runner the program passes: a real child process per case.

/// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body) {
  write_bytes(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(RunUpdaterCommand, AnswersTheExitStatusOrFailure) {
  TempDir dir;
  write_script(dir / "exit42", "exit 42\n");
  write_script(dir / "exit43", "exit 43\n");
  write_script(dir / "killed", "kill -KILL $$\n");
  write_bytes(dir / "not-executable", "#!/bin/sh\nexit 42\n");
  const std::pair<const char*, int> cases[] = {
      {"exit42", 42},
      {"exit43", 43},
      {"killed", av::kProcessFailed},
      {"not-executable", av::kProcessFailed},
      {"missing", av::kProcessFailed},
  };
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(run_updater_command({av::path_str(dir / name)}), status) << name;
  }
  EXPECT_EQ(run_updater_command({}), av::kProcessFailed);
}

/// Changes the working folder for one test and goes back afterwards.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const fs::path& dir) : previous_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDir() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(RunUpdaterCommand, RunsABareNameFromTheWorkingFolderNotFromPath) {
  TempDir dir;
  write_script(dir / "corvelane-updater-probe", "exit 42\n");
  ScopedWorkingDir inside(dir.path());
  EXPECT_EQ(run_updater_command({"corvelane-updater-probe"}), 42);
}

TEST(RunUpdaterCommand, TakesOverThroughTheCheckWithTheArgumentsItWasGiven) {
  TempDir dir;
  write_script(dir / kUpdaterFileName, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\nexit 42\n");
  EXPECT_TRUE(corvelane_auto_update(dir.path(), "antivirus", "1.0.7", -3, run_updater_command,
                                    av::path_str));
  EXPECT_EQ(av::read_file(dir / "args"),
            "--product\nantivirus\n--version\n1.0.7\n--executable\n" +
                av::path_str(dir / "corvelane-antivirus") + "\n--updates-until\n-3\n");
}

}  // namespace
