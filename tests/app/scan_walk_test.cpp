#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/scan_walk.hpp"
#include "app/internal/scan_walk_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// What one walk handed back: "file:<path>" (":root" for a root file) and
/// "error:<path>:<message>", in order, paths below `base` relative to it.
struct WalkLog {
  fs::path base;
  std::vector<std::string> lines;

  std::string rel(const std::string& path) const {
    if (!path.starts_with(base.string() + "/")) return path;
    return fs::path(path).lexically_relative(base).string();
  }
  ScanWalkHandlers handlers(std::function<void(const fs::path&, int)> also = nullptr) {
    ScanWalkHandlers h;
    h.on_file = [this, also](const fs::path& file, int handle, bool in_folder) {
      lines.push_back("file:" + rel(file.string()) + (in_folder ? "" : ":root"));
      if (also) also(file, handle);
    };
    h.on_error = [this](const std::string& path, const std::string& message) {
      lines.push_back("error:" + rel(path) + ":" + message);
    };
    return h;
  }
};

std::vector<std::string> walk(const fs::path& base, const std::string& root,
                              ScanWalkOptions options) {
  WalkLog log{base, {}};
  options.sorted = true;
  walk_scan_root(root, options, log.handlers());
  return log.lines;
}

TEST(ScanWalk, ExcludedFolders) {
  struct Case {
    const char* path;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"/proc", true},
      {"/proc/1", true},
      {"/sys/kernel", true},
      {"/dev", true},
      {"/run/user/1000", true},
      {"/processes", false},
      {"/system", false},
      {"/devices/x", false},
      {"/running", false},
      {"/home/u/proc", false},
      {"/", false},
      {"/d/quarantine", true},
      {"/d/quarantine/files", true},
      {"/d/quarantine-old", true},
      {"/d/quarantin", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_excluded_folder(c.path, "/d/quarantine"), c.excluded) << c.path;
  }
  EXPECT_FALSE(is_excluded_folder("/d/quarantine", ""));
}

TEST(ScanWalk, FilesLinksAndFoldersFollowTheRules) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub" / "deeper");
  fs::create_directories(dir / "outside");
  fs::create_directories(root / "quarantine" / "files");
  fs::create_directories(root / "quarantine-old");
  write_bytes(root / "a", "a");
  write_bytes(root / "sub" / "deeper" / "b", "b");
  write_bytes(dir / "outside" / "hidden", "h");
  write_bytes(root / "quarantine" / "files" / "x.qf", "q");
  write_bytes(root / "quarantine-old" / "y", "q");
  fs::create_symlink(root / "a", root / "link-to-file");
  fs::create_directory_symlink(dir / "outside", root / "link-to-folder");
  fs::create_symlink(dir / "nothing", root / "dangling");
  ::mkfifo((root / "pipe").c_str(), 0600);

  ScanWalkOptions options;
  options.quarantine_text = (root / "quarantine").string();
  // Links lead anywhere, outside the roots too: none is followed.
  EXPECT_EQ(walk(dir.path(), root.string(), options),
            (std::vector<std::string>{"file:root/a", "file:root/sub/deeper/b"}));
}

/// The inode of what `handle` refers to; 0 when it refers to nothing.
ino_t inode_of(int handle) {
  struct stat st;
  return handle >= 0 && ::fstat(handle, &st) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A folder swapped for a link while the walk is inside it, and a root given
// as a link to a file: each file is handed over as the very file the walk
// met, never whatever the path leads to later.
TEST(ScanWalk, FilesAreHandedOverAsTheFilesMet) {
  TempDir dir;
  fs::create_directories(dir / "root" / "d");
  fs::create_directories(dir / "outside");
  for (const char* name : {"a", "b"}) {
    write_bytes(dir / "root" / "d" / name, name);
    write_bytes(dir / "outside" / name, "secret");
  }
  WalkLog log{dir.path(), {}};
  std::vector<std::string> handed;
  walk_scan_root((dir / "root").string(),
                 ScanWalkOptions{.custom = false, .sorted = true, .quarantine_text = {}},
                 log.handlers([&](const fs::path& file, int handle) {
                   if (!fs::is_symlink(dir / "root" / "d")) {
                     fs::rename(dir / "root" / "d", dir / "root" / "away");
                     fs::create_directory_symlink(dir / "outside", dir / "root" / "d");
                   }
                   const bool met =
                       inode_of(handle) == inode_of(dir / "root" / "away" / file.filename());
                   handed.push_back(file.filename().string() + (met ? "" : " elsewhere"));
                 }));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"file:root/d/a", "file:root/d/b"}));
  EXPECT_EQ(handed, (std::vector<std::string>{"a", "b"}));

  // The root is the caller's choice: a link to a file is followed.
  fs::create_symlink(dir / "outside" / "a", dir / "root-link");
  ino_t root_handle = 0;
  walk_scan_root(
      (dir / "root-link").string(), ScanWalkOptions{},
      log.handlers([&](const fs::path&, int handle) { root_handle = inode_of(handle); }));
  EXPECT_EQ(root_handle, inode_of(dir / "outside" / "a"));
}

/// The lines of `walk` run in a child process as the unprivileged user (root
/// may read every folder); "child failed" when the child could not run it.
std::string walk_unprivileged(const fs::path& base, const std::string& root,
                              const ScanWalkOptions& options) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                             ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
                             ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      ::_exit(1);
    }
    std::string text;
    for (const std::string& line : walk(base, root, options)) text += line + "\n";
    const bool written =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return text;
}

TEST(ScanWalk, RefusedFoldersAreSkippedSilentlyUnlessAskedToReport) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "locked" / "inside");
  fs::create_directories(root / "open");
  write_bytes(root / "locked" / "secret", "s");
  write_bytes(root / "open" / "file", "f");
  ASSERT_TRUE(give_to_unprivileged(dir.path()));
  fs::permissions(root / "locked", fs::perms::none);

  ScanWalkOptions options;
  // A page's scan job: the folder the user may not read is none of its business.
  EXPECT_EQ(walk_unprivileged(dir.path(), root.string(), options), "file:root/open/file\n");
  // The command line: it is an error, and the walk goes on.
  options.report_refused_folders = true;
  EXPECT_EQ(walk_unprivileged(dir.path(), root.string(), options),
            "error:root/locked:Couldn't read folder: Permission denied\n"
            "file:root/open/file\n");
  EXPECT_EQ(walk_unprivileged(dir.path(), (root / "locked").string(), options),
            "error:root/locked:Couldn't read folder: Permission denied\n");
  fs::permissions(root / "locked", fs::perms::owner_all);
}

TEST(ScanWalk, RootsThatAreNotFoldersOrFiles) {
  TempDir dir;
  write_bytes(dir / "file", "f");
  struct Case {
    std::string root;
    bool custom;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {(dir / "file").string(), false, {"file:file:root"}},
      {(dir / "missing").string(), true, {"error:missing:No such file or directory"}},
      {(dir / "missing").string(), false, {}},
      {"", false, {}},
      {"/dev/null", true, {"error:/dev/null:The path is not a regular file or folder."}},
      {"/dev/null", false, {}},
      {(dir / "file" / "below").string(), true, {"error:file/below:Not a directory"}},
      {(dir / "file" / "below").string(), false, {"error:file/below:Not a directory"}},
  };
  for (const Case& c : cases) {
    WalkLog log{dir.path(), {}};
    ScanWalkOptions options;
    options.custom = c.custom;
    walk_scan_root(c.root, options, log.handlers());
    EXPECT_EQ(log.lines, c.expected) << c.root << (c.custom ? " custom" : "");
  }
}

TEST(ScanWalk, PseudoFileSystemsAreWalkedOnlyAsTheRootItself) {
  // "/proc" as a root: its own entries are met, none of its folders entered.
  WalkLog log{"/proc", {}};
  size_t entered = 0;
  walk_scan_root("/proc", ScanWalkOptions{}, log.handlers([&](const fs::path& file, int) {
    if (file.parent_path() != "/proc") ++entered;
  }));
  EXPECT_EQ(entered, 0u);
  EXPECT_FALSE(log.lines.empty());
}

TEST(ScanWalk, ExclusionsHoldHoweverTheRootIsWritten) {
  // The quarantine folder and /proc reached through "..", a link to the
  // root, or a quarantine folder named through a link.
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "quarantine" / "files");
  fs::create_directories(dir / "elsewhere");
  write_bytes(data / "plain", "p");
  write_bytes(data / "quarantine" / "files" / "x.qf", "q");
  fs::create_directory_symlink(data, dir / "via");
  fs::create_directory_symlink("/proc", dir / "proc-link");
  struct Case {
    fs::path root;
    fs::path quarantine;
    std::string only_file;
  };
  const Case cases[] = {
      {dir / "elsewhere" / ".." / "data", data / "quarantine", "file:elsewhere/../data/plain"},
      {dir / "via", data / "quarantine", "file:via/plain"},
      {data, dir / "via" / "quarantine", "file:data/plain"},
  };
  for (const Case& c : cases) {
    WalkLog log{dir.path(), {}};
    ScanWalkOptions options;
    options.sorted = true;
    options.quarantine_text = c.quarantine.string();
    walk_scan_root(c.root.string(), options, log.handlers());
    EXPECT_EQ(log.lines, std::vector<std::string>{c.only_file}) << c.root;
  }
  // The link to /proc is walked as /proc itself: its folders are not entered.
  size_t entered = 0;
  WalkLog log{dir.path(), {}};
  walk_scan_root((dir / "proc-link").string(), ScanWalkOptions{},
                 log.handlers([&](const fs::path& file, int) {
                   if (file.parent_path() != dir / "proc-link") ++entered;
                 }));
  EXPECT_EQ(entered, 0u);
}

/// Runs `swap`, for the life of the object, right after a walk opened its root.
class AfterRootOpened {
 public:
  explicit AfterRootOpened(std::function<void()> swap) {
    internal::after_scan_root_opened() = std::move(swap);
  }
  ~AfterRootOpened() { internal::after_scan_root_opened() = nullptr; }
  AfterRootOpened(const AfterRootOpened&) = delete;
  AfterRootOpened& operator=(const AfterRootOpened&) = delete;
};

// The root's name leads to one thing when the walk opens it and to another
// right after: its type, its content and its exclusions are all those of
// what was opened.
TEST(ScanWalk, TheRootIsTakenAsOpenedWhereverItsNameLeadsNext) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "quarantine" / "files");
  fs::create_directories(data / "quarantine-old");
  fs::create_directories(dir / "other" / "quarantine");
  write_bytes(data / "plain", "p");
  write_bytes(data / "quarantine" / "files" / "x.qf", "q");
  write_bytes(data / "quarantine-old" / "y", "q");
  write_bytes(dir / "other" / "secret", "s");
  write_bytes(dir / "other" / "quarantine" / "z", "z");
  write_bytes(dir / "file", "f");
  const fs::path root = dir / "root";
  const auto point_root_at = [&](const fs::path& target) {
    fs::remove(root);
    fs::create_symlink(target, root);
  };
  struct Case {
    fs::path opened;
    fs::path next;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The folder holding the store: neither the store nor its longer-named
      // sibling is entered, and nothing of the other folder is read.
      {data, dir / "other", {"file:root/plain"}},
      // A folder beside it: its own "quarantine" is not the store's.
      {dir / "other", data, {"file:root/quarantine/z", "file:root/secret"}},
      // A file is handed over as the file opened, not walked as a folder.
      {dir / "file", data, {"file:root:root"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened.filename().string() + " then " + c.next.filename().string());
    point_root_at(c.opened);
    const AfterRootOpened swap([&] { point_root_at(c.next); });
    WalkLog log{dir.path(), {}};
    std::vector<ino_t> handed;
    ScanWalkOptions options;
    options.sorted = true;
    options.quarantine_text = (data / "quarantine").string();
    walk_scan_root(root.string(), options, log.handlers([&](const fs::path& file, int handle) {
      if (file == root) handed.push_back(inode_of(handle));
    }));
    EXPECT_EQ(log.lines, c.lines);
    EXPECT_EQ(handed, fs::is_regular_file(c.opened) ? std::vector<ino_t>{inode_of(c.opened)}
                                                    : std::vector<ino_t>{});
  }

  // A pseudo file system opened through the name: its folders are not
  // entered, though the name leads to an ordinary folder by then.
  point_root_at("/proc/self");
  const AfterRootOpened swap([&] { point_root_at(dir / "other"); });
  WalkLog log{dir.path(), {}};
  size_t below = 0;
  walk_scan_root(root.string(), ScanWalkOptions{}, log.handlers([&](const fs::path& file, int) {
    if (file.parent_path() != root || file.filename() == "secret") ++below;
  }));
  EXPECT_FALSE(log.lines.empty());
  EXPECT_EQ(below, 0u);
}

TEST(ScanWalk, FolderRemovedDuringTheWalkEndsOnlyItsOwnPart) {
  TempDir dir;
  const fs::path root = dir / "root";
  for (const char* folder : {"a", "b", "c"}) {
    fs::create_directories(root / folder / "inner");
    write_bytes(root / folder / "inner" / "f", folder);
    write_bytes(root / folder / "g", folder);
  }
  WalkLog log{dir.path(), {}};
  // While "a" is walked, "b" and the rest of "a" disappear.
  ScanWalkOptions options;
  options.sorted = true;
  walk_scan_root(root.string(), options, log.handlers([&](const fs::path& file, int) {
    if (file == root / "a" / "g") {
      fs::remove_all(root / "b");
      fs::remove_all(root / "a");
    }
  }));
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "file:root/a/g",
                           "error:root/a/inner:Couldn't inspect path: No such file or directory",
                           "error:root/b:Couldn't inspect path: No such file or directory",
                           "file:root/c/g",
                           "file:root/c/inner/f",
                       }));
}

TEST(ScanWalk, CancelStopsBeforeTheNextEntry) {
  TempDir dir;
  for (char name = '0'; name <= '9'; ++name) write_bytes(dir / std::string{'f', name}, "x");
  std::atomic<bool> cancel{false};
  WalkLog log{dir.path(), {}};
  ScanWalkOptions options;
  options.sorted = true;
  options.cancel = &cancel;
  walk_scan_root(dir.path().string(), options,
                 log.handlers([&](const fs::path&, int) { cancel = true; }));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"file:f0"}));
}

}  // namespace
}  // namespace av::test
