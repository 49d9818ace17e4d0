/*
 * Checks the path and environment helpers: text to path and back, the home folder, the server
 * origin and the choice of the documents folder. The tests steer them through process-wide
 * environment variables, set before the call under test, and through temporary home folders laid
 * out on disk. A recurring rule is that an unset variable and an empty one give different answers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/environment.hpp"
#include "foundation/paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

TEST(PathText, RoundTripsBytesUnchanged) {
  // Plain ASCII, UTF-8 ("é", "日本"), and bytes that are not UTF-8 at all.
  for (const std::string text : {"/tmp/a b/c.txt", "rel/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
                                 "/x/\xff\xfe\x80", ""}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(u8path(text).native(), text);
    EXPECT_EQ(path_str(u8path(text)), text);
  }
}

TEST(HomeDir, FollowsHome) {
  struct Case {
    std::optional<std::string> home;
    std::string expected;
  };
  // An empty HOME is taken as it stands and gives an empty path; only an unset one falls back,
  // here to /root.
  for (const Case& c :
       std::vector<Case>{{"/home/someone", "/home/someone"}, {"", ""}, {std::nullopt, "/root"}}) {
    SCOPED_TRACE(c.expected);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(path_str(home_dir()), c.expected);
  }
}

TEST(ServerOrigin, FollowsAvServer) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  // An empty AV_SERVER likewise stays empty; the default origin is for the unset variable.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
                                         {"", ""},
                                         {std::nullopt, "https://updates.corvelane.example"}}) {
    SCOPED_TRACE(c.expected);
    ScopedEnv server("AV_SERVER", c.value);
    EXPECT_EQ(server_origin(), c.expected);
  }
}

TEST(Environment, SetEnvReplacesAndGetEnvTellsUnsetFromEmpty) {
  // Starts from an unset variable, whatever the environment the tests were started in.
  ScopedEnv guard("AV_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(get_env("AV_TEST_VARIABLE"), std::nullopt);
  set_env("AV_TEST_VARIABLE", "first");
  EXPECT_EQ(get_env("AV_TEST_VARIABLE"), "first");
  set_env("AV_TEST_VARIABLE", "second");
  EXPECT_EQ(get_env("AV_TEST_VARIABLE"), "second");
  set_env("AV_TEST_VARIABLE", "");
  EXPECT_EQ(get_env("AV_TEST_VARIABLE"), "");
}

struct DocumentsCase {
  const char* name;
  /// Content of ~/.config/user-dirs.dirs; no file when null.
  const char* user_dirs;
  /// Folders made below home.
  std::vector<std::string> folders;
  /// Expected answer relative to home ("" is home itself).
  std::string expected;
};

TEST(DocumentsDir, ChoosesConfiguredThenDocumentsThenHome) {
  // The answer is the configured folder if it exists, then Documents if it exists, then home. Only
  // the first matching line counts: with Gone missing, the existing Papers on the second line is
  // not tried, and as there is no Documents folder either, home is left.
  const std::vector<DocumentsCase> cases = {
      {"no config, no Documents", nullptr, {}, ""},
      {"no config, Documents", nullptr, {"Documents"}, "Documents"},
      {"quoted $HOME value",
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
       {"Papers", "Documents"},
       "Papers"},
      {"configured folder missing",
       "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n",
       {"Documents"},
       "Documents"},
      {"configured folder and Documents missing", "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\n", {}, ""},
      {"first matching line decides",
       "XDG_DOCUMENTS_DIR=\"$HOME/Gone\"\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n",
       {"Papers"},
       ""},
      {"indented line does not match", "  XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n", {"Papers"}, ""},
      {"unquoted $HOME value", "XDG_DOCUMENTS_DIR=$HOME/Papers\n", {"Papers"}, "Papers"},
      {"lone quote is no folder", "XDG_DOCUMENTS_DIR=\"\n", {"Documents"}, "Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    for (const auto& folder : c.folders) std::filesystem::create_directories(home / folder);
    if (c.user_dirs != nullptr) {
      std::filesystem::create_directories(home / ".config");
      write_bytes(home / ".config" / "user-dirs.dirs", c.user_dirs);
    }
    // Joining an empty path would add a trailing slash, and std::filesystem compares such a path
    // as different.
    const std::filesystem::path expected = c.expected.empty() ? home.path() : home / c.expected;
    EXPECT_EQ(documents_dir(), expected);
  }
}

// A FIFO in place of the file (its owner may be another user, for a HOME kept
// through sudo) is no configuration, and is not waited on.
TEST(DocumentsDir, AFifoInPlaceOfTheConfigurationIsNone) {
  TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Documents");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test. Documents exists, which tells the expected answer from home.
  ASSERT_EQ(::mkfifo((home / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(documents_dir(), home / "Documents");
}

TEST(DocumentsDir, TakesAnAbsoluteConfiguredFolder) {
  // The configured folder lies outside home and exists, as a missing one would be passed over.
  TempDir home, elsewhere;
  ScopedEnv home_env("HOME", home.path().string());
  std::filesystem::create_directories(home / ".config");
  write_bytes(home / ".config" / "user-dirs.dirs",
              "XDG_DOCUMENTS_DIR=\"" + elsewhere.path().string() + "\"\n");
  EXPECT_EQ(documents_dir(), elsewhere.path());
}

}  // namespace
}  // namespace av::test
