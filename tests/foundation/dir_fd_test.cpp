/*
 * Checks the calls that open, create, name, sync and remove files and folders through descriptors,
 * above all that a symbolic link in a path is refused rather than followed. The tests build on one
 * small tree that is made afresh for each of them, so they may rename and delete in it freely.
 * Several run a table of paths through one call and compare whether it opened and, mostly, with
 * which error. Umask and working folder belong to the whole process, so tests that change them put
 * them back before their checks. The test that hides /proc does so in a child process.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/dir_fd.hpp"
#include "foundation/files.hpp"
#include "foundation/internal/open_nofollow.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// A tree with a real folder, a link to it, a file and a dangling link:
///   real/inner/file, link -> real, plain (a file), dangling -> nowhere
class DirFdTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "real" / "inner");
    // The lengths matter: "content" is 7 bytes and "plain" 5, and later tests compare read() and
    // st_size with these numbers.
    write_bytes(dir / "real" / "inner" / "file", "content");
    fs::create_directory_symlink(dir / "real", dir / "link");
    write_bytes(dir / "plain", "plain");
    // The target is never made by the fixture, so a "nowhere" that exists after a create call
    // shows that the call went through the link.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
  }
  TempDir dir;
};

// Joining paths with "/" does not normalize them, so the dots, the trailing separator and the ".."
// reach the function as written. The ".." row is refused although it leads back to a real folder.
TEST_F(DirFdTree, OpensFoldersOnlyAlongRealFolders) {
  const struct {
    const char* name;
    fs::path path;
    std::errc error;  // std::errc{} for success
  } cases[] = {
      {"real folders", dir / "real" / "inner", {}},
      {"trailing separator and dot", dir.path().string() + "/real/./inner/", {}},
      {"the root", "/", {}},
      {"link in the middle", dir / "link" / "inner", std::errc::not_a_directory},
      {"link at the end", dir / "link", std::errc::not_a_directory},
      {"dangling link", dir / "dangling", std::errc::not_a_directory},
      {"a file on the way", dir / "plain" / "inner", std::errc::not_a_directory},
      {"dot-dot", dir / "real" / ".." / "real", std::errc::invalid_argument},
      {"missing", dir / "real" / "missing", std::errc::no_such_file_or_directory},
      {"empty", "", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // With false a missing folder is an error, not something to create, which is what the
    // "missing" row relies on.
    const UniqueFd fd = open_folder_nofollow(c.path, false, &ec);
    EXPECT_EQ(fd.valid(), c.error == std::errc{});
    if (c.error != std::errc{}) {
      EXPECT_EQ(ec, c.error) << ec.message();
    }
  }
  // The descriptor serves as the folder of the *at calls.
  const UniqueFd inner = open_folder_nofollow(dir / "real" / "inner", false);
  struct stat st;
  EXPECT_EQ(::fstatat(inner.get(), "file", &st, 0), 0);
}

TEST_F(DirFdTree, OpensFoldersBeneathAnAnchorOnlyAlongRealFolders) {
  // Longer than the kernel takes in one path: then opened one name at a time.
  fs::path deep = "real";
  UniqueFd folder(::open((dir / "real").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Each turn adds a separator and 16 characters. From the 4 of "real", with a PATH_MAX of 4096,
  // the loop ends after 241 turns at 4 + 241 * 17 = 4101 characters. No single call could take
  // such a path, so the tree is built one level at a time from the parent's descriptor.
  while (deep.native().size() <= PATH_MAX) {
    deep /= "long-folder-name";
    ASSERT_EQ(::mkdirat(folder.get(), "long-folder-name", 0700), 0);
    // The argument is evaluated before reset() runs, so openat still starts from the parent
    // folder's descriptor.
    folder.reset(::openat(folder.get(), "long-folder-name", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // Lies at the very bottom, so that the link is met only after more than PATH_MAX characters of
  // real folders.
  ASSERT_EQ(::symlinkat((dir / "real").c_str(), folder.get(), "link"), 0);
  const struct {
    const char* name;
    fs::path relative;
    // The code for a link depends on the route: in the middle of a short path it is
    // too_many_symbolic_link_levels, but in the overlong path, walked name by name, it is
    // not_a_directory. A caller cannot test for one code alone.
    std::errc error;
  } cases[] = {
      {"real folders", "real/inner", {}},
      {"past the length of a path", deep, {}},
      {"link in the middle", "link/inner", std::errc::too_many_symbolic_link_levels},
      {"link at the end", "link", std::errc::not_a_directory},
      {"link past the length of a path", deep / "link" / "inner", std::errc::not_a_directory},
      {"dot-dot", "real/../real", std::errc::invalid_argument},
      {"absolute", dir / "real", std::errc::invalid_argument},
      {"missing", "real/missing", std::errc::no_such_file_or_directory},
  };
  const UniqueFd anchor(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(anchor.valid());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    const UniqueFd fd = open_folder_beneath(anchor.get(), c.relative, &ec);
    EXPECT_EQ(fd.valid(), c.error == std::errc{}) << ec.message();
    if (c.error != std::errc{}) {
      EXPECT_EQ(ec, c.error) << ec.message();
    } else {
      // Opened for listing, not only as a path.
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_PATH, 0);
    }
  }
}

TEST_F(DirFdTree, RelativePathsStartAtTheWorkingFolder) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const UniqueFd real = open_folder_nofollow("real/inner", false);
  const UniqueFd through_link = open_folder_nofollow("link/inner", false);
  // Restored before the checks, since later tests would otherwise resolve relative paths in a
  // temporary folder that is gone by then.
  fs::current_path(previous);
  EXPECT_TRUE(real.valid());
  EXPECT_FALSE(through_link.valid());
}

TEST_F(DirFdTree, CreatesMissingFoldersButNeverThroughALink) {
  // The mask makes the expected mode telling: 0777 without 027 is 0750, while folders requested as
  // 0700 would stay 0700. It is put back before the ASSERT below, which leaves the test at once
  // when it fails.
  const mode_t mask = ::umask(027);
  const UniqueFd made = open_folder_nofollow(dir / "real" / "a" / "b" / "c", true);
  ::umask(mask);
  ASSERT_TRUE(made.valid());
  for (const fs::path& folder : {dir / "real" / "a", dir / "real" / "a" / "b" / "c"}) {
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750);
  }
  EXPECT_TRUE(open_folder_nofollow(dir / "real" / "a" / "b", true).valid()) << "existing folders";

  std::error_code ec;
  // Were the links followed, these two calls would make real/new and nowhere, so the checks below
  // look for both at the places the links point to.
  EXPECT_FALSE(open_folder_nofollow(dir / "link" / "new", true, &ec).valid());
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_FALSE(open_folder_nofollow(dir / "dangling" / "new", true).valid());
  EXPECT_FALSE(fs::exists(dir / "real" / "new"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(DirFdTree, OpensOnlyRegularFilesWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "file_link");
  const UniqueFd folder = open_folder_nofollow(dir.path(), false);
  const struct {
    // Here the name is not just a label: it is also the entry opened below the folder.
    const char* name;
    std::errc error;
  } cases[] = {
      {"plain", {}},
      {"file_link", std::errc::too_many_symbolic_link_levels},
      {"fifo", std::errc::invalid_argument},  // a writer-less FIFO would block a plain open
      {"real", std::errc::is_a_directory},
      {"missing", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    struct stat st {};
    const UniqueFd fd = open_regular_at(folder.get(), c.name, st, &ec);
    EXPECT_EQ(fd.valid(), c.error == std::errc{});
    if (c.error != std::errc{}) {
      EXPECT_EQ(ec, c.error) << ec.message();
      continue;
    }
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The caller's stat buffer is filled by the open itself; 5 is the length of "plain".
    EXPECT_EQ(st.st_size, 5);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
    char buffer[8];
    EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 5);
  }
}

// A path handed over earlier is opened only along real folders, through the
// kernel's resolver and through the walk used where the kernel has none.
TEST_F(DirFdTree, OpensAFileByPathOnlyAlongRealFolders) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "file_link");
  using Open = UniqueFd (*)(const fs::path&, struct stat&, std::error_code*);
  // Both ways run the same table, so a change to one that opens or refuses other paths than its
  // counterpart fails here.
  const struct {
    const char* name;
    Open open;
  } ways[] = {{"openat2", &open_regular_nofollow}, {"by components", &internal::open_regular_by_components}};
  const struct {
    const char* name;
    fs::path path;
    // Only success is fixed, not the error code, so the two ways may refuse a path for differently
    // named reasons.
    bool opens;
  } cases[] = {
      {"real folders", dir / "real" / "inner" / "file", true},
      {"dot and doubled separators", dir.path().string() + "/real/.//inner/file", true},
      {"folder link in the middle", dir / "link" / "inner" / "file", false},
      {"link at the end", dir / "file_link", false},
      {"dangling link", dir / "dangling", false},
      {"dot-dot", dir / "real" / ".." / "plain", false},
      {"a folder", dir / "real", false},
      {"a FIFO", dir / "fifo", false},
      {"missing", dir / "real" / "missing", false},
      {"a file on the way", dir / "plain" / "file", false},
  };
  for (const auto& way : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      std::error_code ec;
      struct stat st {};
      const UniqueFd fd = way.open(c.path, st, &ec);
      EXPECT_EQ(fd.valid(), c.opens) << ec.message();
      if (!c.opens) {
        EXPECT_TRUE(ec) << "a failure says why";
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
      char buffer[16];
      // Both rows that open lead to the 7 bytes of "content"; the larger buffer would show any
      // surplus.
      EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 7);
    }
  }
}

TEST_F(DirFdTree, CreatesExclusivelyAndNeverThroughALink) {
  const UniqueFd folder = open_folder_nofollow(dir.path(), false);
  // Fixes the mask for the mode check: 0600 has no bit in common with 022, so the mode must arrive
  // unchanged.
  const mode_t mask = ::umask(022);
  const UniqueFd created = create_exclusive_at(folder.get(), "new", 0600);
  ::umask(mask);
  ASSERT_TRUE(created.valid());
  EXPECT_TRUE(write_all(created.get(), "fresh"));
  struct stat st;
  ASSERT_EQ(::fstat(created.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);

  // A file, a dangling link and a folder each occupy their name, so all three give file_exists.
  // The link counts as taken even though its target is missing.
  for (const char* taken : {"plain", "dangling", "real"}) {
    SCOPED_TRACE(taken);
    std::error_code ec;
    EXPECT_FALSE(create_exclusive_at(folder.get(), taken, 0600, &ec).valid());
    EXPECT_EQ(ec, std::errc::file_exists);
  }
  EXPECT_EQ(read_file(dir / "plain"), "plain");
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "a dangling link's target is not created";
}

TEST_F(DirFdTree, UnlinksOnlyTheSameFile) {
  const UniqueFd folder = open_folder_nofollow(dir.path(), false);
  // Records which file was opened. A rename does not change a file's identity, so this still
  // matches it under the name "moved".
  struct stat original;
  const UniqueFd fd = open_regular_at(folder.get(), "plain", original);
  ASSERT_TRUE(fd.valid());

  // Another file put under the name survives.
  fs::rename(dir / "plain", dir / "moved");
  // The old file still exists as "moved", so the new one cannot be given its inode number and the
  // two stay distinguishable.
  write_bytes(dir / "plain", "swapped in");
  std::error_code ec;
  EXPECT_FALSE(unlink_if_same(folder.get(), "plain", original, &ec));
  // std::errc has no name for ESTALE, hence the comparison of the raw value.
  EXPECT_EQ(ec.value(), ESTALE);
  EXPECT_EQ(read_file(dir / "plain"), "swapped in");

  // So does a link to the very file.
  fs::remove(dir / "plain");
  fs::create_symlink(dir / "moved", dir / "plain");
  // Following the link would find the original file and wrongly match; the entry itself has to be
  // compared.
  EXPECT_FALSE(unlink_if_same(folder.get(), "plain", original));
  EXPECT_EQ(read_file(dir / "moved"), "plain");

  // The identity decides, not the name: the original is removed under a name it did not have when
  // it was opened.
  EXPECT_TRUE(unlink_if_same(folder.get(), "moved", original));
  EXPECT_FALSE(fs::exists(dir / "moved"));
  EXPECT_FALSE(unlink_if_same(folder.get(), "moved", original, &ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// An opened folder is named from the folder itself: whatever its former name
// leads to by then, or no name when it was removed.
TEST_F(DirFdTree, NamesTheVeryFolderOpened) {
  // The temporary folder's own path may contain links, while the answers compared with it are
  // fully resolved.
  const fs::path real = fs::canonical(dir.path());
  const UniqueFd through_link(::open((dir / "link").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(real_folder_path(through_link.get(), dir / "link"), real / "real");

  const UniqueFd inner(::open((dir / "real" / "inner").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::rename(dir / "real" / "inner", dir / "moved");
  // The former name now leads to "real", so an answer taken from the name passed in would be
  // wrong; the right one is "moved".
  fs::create_directory_symlink(dir / "real", dir / "real" / "inner");
  EXPECT_EQ(real_folder_path(inner.get(), dir / "real" / "inner"), real / "moved");

  // The open descriptor keeps the folder itself alive, but no path leads to it any more.
  fs::remove_all(dir / "moved");
  std::error_code ec;
  EXPECT_EQ(real_folder_path(inner.get(), dir / "moved", &ec), fs::path());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// Without /proc (a chroot, a bare container) the name given is taken, but only
// while it leads to the folder opened.
TEST_F(DirFdTree, NamesAnOpenedFolderWithoutProcOnlyByANameThatLeadsThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding /proc takes root";
  const fs::path real = fs::canonical(dir.path());
  const std::string report = run_in_child([&]() -> std::string {
    // The order matters: first a mount namespace of its own, then private propagation, so that
    // unmounting /proc does not spread to the rest of the machine. The last condition makes sure
    // that /proc is really gone.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0 || fs::exists("/proc/self")) {
      return "cannot hide /proc";
    }
    const UniqueFd folder(::open((dir / "link").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // A failed EXPECT in the child would not count in this process, so problems travel back as
    // text and an empty text means success.
    std::string problems;
    if (real_folder_path(folder.get(), dir / "link") != real / "real") problems += "not named; ";
    fs::remove(dir / "link");
    // The link now leads to real/inner while the descriptor still holds "real", so the name must
    // be refused with ESTALE instead of being answered.
    fs::create_directory_symlink(dir / "real" / "inner", dir / "link");
    std::error_code ec;
    if (!real_folder_path(folder.get(), dir / "link", &ec).empty() || ec.value() != ESTALE) {
      problems += "named by a name that leads elsewhere";
    }
    return problems;
  });
  EXPECT_EQ(report, "");
}

TEST_F(DirFdTree, SyncsFoldersByDescriptorOrName) {
  const UniqueFd folder = open_folder_nofollow(dir / "real", false);
  EXPECT_TRUE(sync_folder(folder.get()));
  EXPECT_TRUE(sync_folder(folder.get(), "inner"));
  // An absolute path makes the descriptor argument irrelevant, so AT_FDCWD merely fills its place.
  EXPECT_TRUE(sync_folder(AT_FDCWD, dir.path().c_str()));
  EXPECT_FALSE(sync_folder(AT_FDCWD, (dir / "missing").c_str()));
  // A regular file is refused, although fsync itself would accept one.
  EXPECT_FALSE(sync_folder(AT_FDCWD, (dir / "plain").c_str()));
}

}  // namespace
}  // namespace av::test
