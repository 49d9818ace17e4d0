// Quarantining a file that a scan found through a descriptor: only that file,
// reached without following any link, is ever moved.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/file_state.hpp"
#include "quarantine_test_util.hpp"
#include "support/lease_holder.hpp"

namespace av::test {
namespace {

using QuarantineAddFound = StoreTest;

TEST_F(QuarantineAddFound, TakesTheFoundFileUnderItsOwnPath) {
  const fs::path path = make_file("d/found.exe", "found");
  const std::string id = store().add_found(path, threat(sha256_hex("found")), state_of(path));
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(store().list().size(), 1u);
  EXPECT_EQ(store().list()[0].original_path, path.string());
}

// Another user keeps a write lease on the found file: the store's open fails
// at once, instead of waiting the lease-break time (45 s), and nothing is taken.
TEST_F(QuarantineAddFound, AFileUnderAnotherUsersLeaseIsRefusedAtOnce) {
  const fs::path folder = unprivileged_folder();
  const fs::path path = folder / "leased.exe";
  write_bytes(path, "found");
  ASSERT_TRUE(give_to_unprivileged(folder));
  const Threat found = scanned(path);
  const LeaseHolder lease({path});
  ASSERT_EQ(lease.error(), "");

  std::string reason;
  EXPECT_EQ(store().add_found(path, found, *found.file, &reason), "");
  EXPECT_EQ(reason, "Couldn't open the file: " + std::generic_category().message(EWOULDBLOCK));
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_TRUE(store().list().empty());
  EXPECT_TRUE(names_in(files_dir()).empty());
}

// The folder of the found file swapped for a link to a folder that holds a
// file of the same name: the file behind the link is never taken.
TEST_F(QuarantineAddFound, FolderSwappedForALinkLeavesTheOtherFileAlone) {
  const fs::path path = make_file("d/mal.txt", "found");
  const FileState found = state_of(path);
  const fs::path other = make_file("private/mal.txt", "found");
  fs::rename(home() / "d", home() / "d-away");
  fs::create_directory_symlink(home() / "private", home() / "d");

  std::string reason;
  EXPECT_EQ(store().add_found(path, threat(), found, &reason), "");
  EXPECT_EQ(reason, "The path now leads through a symbolic link or cannot be opened: "
                    "Not a directory");
  EXPECT_EQ(read_file(other), "found");
  EXPECT_EQ(read_file(home() / "d-away" / "mal.txt"), "found");
  EXPECT_TRUE(store().list().empty());
  EXPECT_TRUE(names_in(files_dir()).empty());
}

TEST_F(QuarantineAddFound, RefusesWhatIsNotTheFoundFile) {
  const fs::path replaced = make_file("replaced.exe", "found");
  const FileState found = state_of(replaced);
  // Kept under another name, so that the new file cannot reuse its inode.
  fs::rename(replaced, home() / "kept.exe");
  make_file("replaced.exe", "other");
  const fs::path target = make_file("target.exe", "target");
  fs::create_symlink(target, home() / "link.exe");

  const struct {
    const char* why;
    fs::path path;
    FileState expected;
    std::string reason;
  } cases[] = {
      {"another file under the name", replaced, found, "The file at the path is no longer the one found"},
      {"a link to the file", home() / "link.exe", state_of(target),
       "Couldn't open the file: Too many levels of symbolic links"},
      {"a relative path", fs::path("home/target.exe"), state_of(target),
       "The path is not absolute or holds \".\" or \"..\""},
      {"a path climbing with \"..\"", home() / "x" / ".." / "target.exe", state_of(target),
       "The path is not absolute or holds \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string reason;
    EXPECT_EQ(store().add_found(c.path, threat(), c.expected, &reason), "");
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_EQ(read_file(replaced), "other");
  EXPECT_EQ(read_file(target), "target");
  EXPECT_TRUE(store().list().empty());
}

}  // namespace
}  // namespace av::test
