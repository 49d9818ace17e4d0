#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "foundation/open.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

/// Waits up to five seconds for `path` to appear.
bool wait_for(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

/// A fake "xdg-open" first on PATH: it records its arguments in "opened", then
/// waits (at most five seconds) for "release" and leaves "finished" behind.
class FakeOpener {
 public:
  FakeOpener() : path_("PATH", dir_.path().string() + ":" + std::getenv("PATH")) {
    write_bytes(
        dir_ / "xdg-open",
        "#!/bin/sh\n"
        "d=$(dirname \"$0\")\n"
        "printf '%s\\n' \"$@\" > \"$d/opened.tmp\"; mv \"$d/opened.tmp\" \"$d/opened\"\n"
        "i=0; while [ ! -e \"$d/release\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
        "touch \"$d/finished\"\n");
    std::filesystem::permissions(dir_ / "xdg-open", std::filesystem::perms::owner_all);
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv path_;
};

TEST(Open, RunsTheDesktopOpenerWithoutWaitingForIt) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> open;
    std::function<std::string(const std::filesystem::path&)> expected;
  };
  const std::vector<Case> cases = {
      {"address", [](auto&) { open_url("https://updates.corvelane.example/help?topic=a b"); },
       [](auto&) { return std::string("https://updates.corvelane.example/help?topic=a b\n"); }},
      {"path", [](auto& dir) { open_path(dir / "report file.txt"); },
       [](auto& dir) { return (dir / "report file.txt").string() + "\n"; }},
      {"reveal opens the parent folder",
       [](auto& dir) { reveal_path(dir / "folder" / "file.txt"); },
       [](auto& dir) { return (dir / "folder").string() + "\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOpener opener;
    const auto& dir = opener.dir().path();
    c.open(dir);
    ASSERT_TRUE(wait_for(dir / "opened"));
    EXPECT_EQ(read_file(dir / "opened"), c.expected(dir));
    // The call returned while the opener still waits for its release.
    EXPECT_FALSE(std::filesystem::exists(dir / "finished"));
    write_bytes(dir / "release", "");
    EXPECT_TRUE(wait_for(dir / "finished"));
  }
}

}  // namespace
}  // namespace av::test
