#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scan/internal/system_file_rule.hpp"
#include "scan/scanner.hpp"
#include "support/temp_dir.hpp"
#include "system_temp_dir.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;
using test::SystemTempDir;

/// Writes a file with the given owner and mode.
fs::path make_file(const fs::path& path, uid_t owner, mode_t mode) {
  test::write_bytes(path, "content");
  EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

TEST(SystemLocation, TextPrefixOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to place root-owned files in system folders";
  SystemTempDir opt("/opt");
  SystemTempDir etc("/etc");
  SystemTempDir flatpak("/var/lib/flatpak");
  test::TempDir home;
  fs::create_directories(home / "usr");

  struct Case {
    fs::path path;
    bool expected;
  } cases[] = {
      {make_file(opt / "tool", 0, 0644), true},
      {make_file(opt / "group-writable", 0, 0664), false},
      {make_file(opt / "world-writable", 0, 0646), false},
      {make_file(etc / "not-root", 1, 0644), false},
      {make_file(flatpak / "app", 0, 0755), true},
      {make_file(home / "usr" / "file", 0, 0644), false},  // "/usr/" further on only
      {fs::path("/usr"), false},                            // no trailing slash
      {opt / "missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_system_location(c.path), c.expected) << c.path;
  // The text is compared as it is: ".." is not resolved to leave the prefix.
  EXPECT_TRUE(is_system_location(fs::path("/opt/../opt") / (opt / "tool").lexically_relative("/opt")));
}

TEST(SystemLocation, RuleVouchesOnlyForTheFileThatWasRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to place root-owned files in system folders";
  SystemTempDir opt("/opt");
  const fs::path tool = make_file(opt / "tool", 0, 0644);
  const fs::path other = make_file(opt / "other", 0, 0644);
  struct stat tool_st, other_st;
  ASSERT_EQ(::stat(tool.c_str(), &tool_st), 0);
  ASSERT_EQ(::stat(other.c_str(), &other_st), 0);
  const Scanner::FileIdentity read_tool{static_cast<uint64_t>(tool_st.st_dev),
                                        static_cast<uint64_t>(tool_st.st_ino)};
  const Scanner::FileIdentity read_other{static_cast<uint64_t>(other_st.st_dev),
                                         static_cast<uint64_t>(other_st.st_ino)};
  EXPECT_TRUE(internal::names_system_file(tool.string(), nullptr));  // buffers: the path alone
  EXPECT_TRUE(internal::names_system_file(tool.string(), &read_tool));
  // The bytes judged came from another file, which the path no longer names:
  // a path swapped for a system file after the read is not vouched for.
  EXPECT_FALSE(internal::names_system_file(tool.string(), &read_other));
  EXPECT_FALSE(internal::names_system_file((opt / "missing").string(), &read_tool));
}

TEST(SystemLocation, NoPlatformTrustQuery) {
  std::string publisher = "unchanged";
  EXPECT_FALSE(os_trusts_file("/usr/bin/env", &publisher));
  EXPECT_EQ(publisher, "unchanged");
}

}  // namespace
}  // namespace av
