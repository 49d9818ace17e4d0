#include "foundation/folder_walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// What a walk reported, as "entry:<relative>", "root:<relative>:<errno>" and
/// "advance:<relative>:<errno>" lines in the order of the reports.
struct Recorder {
  fs::path base;
  std::vector<std::string> lines;

  std::string rel(const fs::path& p) const { return p.lexically_relative(base).string(); }
  WalkHandlers handlers(std::function<WalkAction(const WalkEntry&)> decide = nullptr) {
    WalkHandlers h;
    h.on_entry = [this, decide](const WalkEntry& e) {
      lines.push_back("entry:" + rel(e.path));
      return decide ? decide(e) : WalkAction::Enter;
    };
    h.on_root_error = [this](const fs::path& p, const std::error_code& ec) {
      lines.push_back("root:" + rel(p) + ":" + std::to_string(ec.value()));
    };
    h.on_advance_error = [this](const fs::path& p, const std::error_code& ec) {
      lines.push_back("advance:" + rel(p) + ":" + std::to_string(ec.value()));
    };
    return h;
  }
};

TEST(FolderWalk, SortedDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  fs::create_directories(dir / "root/b/inner");
  fs::create_directories(dir / "outside");
  write_bytes(dir / "root/c", "c");
  write_bytes(dir / "root/a", "a");
  write_bytes(dir / "root/b/inner/x", "x");
  write_bytes(dir / "outside/secret", "s");
  fs::create_directory_symlink(dir / "outside", dir / "root/link-to-folder");
  fs::create_symlink(dir / "root/a", dir / "root/link-to-file");
  fs::create_symlink(dir / "missing", dir / "root/dangling");

  Recorder rec{dir.path(), {}};
  std::vector<WalkEntry> seen;
  walk_folder(dir / "root", rec.handlers([&](const WalkEntry& e) {
    seen.push_back(e);
    return WalkAction::Enter;
  }),
              WalkOptions{.sorted = true});
  EXPECT_EQ(rec.lines,
            (std::vector<std::string>{"entry:root/a", "entry:root/b", "entry:root/b/inner",
                                      "entry:root/b/inner/x", "entry:root/c", "entry:root/dangling",
                                      "entry:root/link-to-file", "entry:root/link-to-folder"}));
  // Types are the entries' own: a link is a link, whatever it points to.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].type, fs::file_type::regular);
  EXPECT_EQ(seen[0].name, "a");
  EXPECT_EQ(seen[1].type, fs::file_type::directory);
  for (size_t i = 5; i < 8; ++i) {
    EXPECT_EQ(seen[i].type, fs::file_type::symlink) << seen[i].path;
    EXPECT_FALSE(seen[i].type_error);
  }
}

/// The inode of the file `name` in the folder a walk handed over.
ino_t inode_at(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another user's folder swapped for a link to a folder they may not read,
// before the walk enters it or while it is inside: nothing behind the link
// is met, and the entries met are reached through the folder that was listed.
TEST(FolderWalk, AFolderSwappedForALinkIsNeverFollowed) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "swapped while inside it" : "swapped before it is entered");
    TempDir dir;
    fs::create_directories(dir / "root/d");
    fs::create_directories(dir / "outside/sub");
    write_bytes(dir / "root/d/f1", "1");
    write_bytes(dir / "root/d/f2", "2");
    write_bytes(dir / "outside/f1", "secret");
    write_bytes(dir / "outside/f2", "secret");
    const auto swap = [&] {
      fs::rename(dir / "root/d", dir / "root/d.away");
      fs::create_directory_symlink(dir / "outside", dir / "root/d");
    };
    Recorder rec{dir.path(), {}};
    std::vector<std::string> reached;
    walk_folder(dir / "root", rec.handlers([&](const WalkEntry& e) {
      if (e.name == (inside ? "f1" : "d") && !fs::is_symlink(dir / "root/d")) swap();
      if (e.type == fs::file_type::regular) {
        // The file the walk's folder holds, not the one behind the path now.
        const bool listed = inode_at(e.folder, e.name) == inode_of(dir / "root/d.away" / e.name);
        reached.push_back(e.name + (listed ? "" : " elsewhere"));
      }
      return WalkAction::Enter;
    }),
                WalkOptions{.sorted = true});
    if (inside) {
      EXPECT_EQ(rec.lines,
                (std::vector<std::string>{"entry:root/d", "entry:root/d/f1", "entry:root/d/f2"}));
      EXPECT_EQ(reached, (std::vector<std::string>{"f1", "f2"}));
    } else {
      // The link is refused as the folder is opened: it is no folder.
      EXPECT_EQ(rec.lines, (std::vector<std::string>{"entry:root/d",
                                                     "advance:root/d:" + std::to_string(ENOTDIR)}));
    }
  }
}

TEST(FolderWalk, AFolderThatVanishesBeforeItIsEnteredEndsOnlyItsOwnPart) {
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    TempDir dir;
    for (const char* name : {"one", "two", "three"}) {
      fs::create_directories(dir / "root" / name);
      write_bytes(dir / "root" / name / "file", "x");
    }
    Recorder rec{dir.path(), {}};
    walk_folder(dir / "root", rec.handlers([&](const WalkEntry& e) {
      // Removed between the listing and the descent.
      if (e.path.filename() == "two") fs::remove_all(e.path);
      return WalkAction::Enter;
    }),
                WalkOptions{.sorted = sorted});
    const auto has = [&](const std::string& line) {
      return std::find(rec.lines.begin(), rec.lines.end(), line) != rec.lines.end();
    };
    EXPECT_TRUE(has("advance:root/two:" + std::to_string(ENOENT)));
    EXPECT_TRUE(has("entry:root/one/file"));
    EXPECT_TRUE(has("entry:root/three/file"));
  }
}

TEST(FolderWalk, StopEndsTheWalkAndSkipDoesNotEnter) {
  TempDir dir;
  fs::create_directories(dir / "root/a/deep");
  fs::create_directories(dir / "root/b");
  write_bytes(dir / "root/b/file", "x");
  Recorder skip{dir.path(), {}};
  walk_folder(dir / "root", skip.handlers([](const WalkEntry& e) {
    return e.path.filename() == "a" ? WalkAction::Skip : WalkAction::Enter;
  }),
              WalkOptions{.sorted = true});
  EXPECT_EQ(skip.lines,
            (std::vector<std::string>{"entry:root/a", "entry:root/b", "entry:root/b/file"}));

  Recorder stop{dir.path(), {}};
  walk_folder(dir / "root", stop.handlers([](const WalkEntry&) { return WalkAction::Stop; }),
              WalkOptions{.sorted = true});
  EXPECT_EQ(stop.lines, (std::vector<std::string>{"entry:root/a"}));
}

TEST(FolderWalk, RootErrorsAreReportedOnce) {
  TempDir dir;
  write_bytes(dir / "file", "x");
  struct Case {
    fs::path root;
    int error;
  };
  for (const Case& c : {Case{dir / "missing", ENOENT}, Case{dir / "file", ENOTDIR}}) {
    Recorder rec{dir.path(), {}};
    walk_folder(c.root, rec.handlers());
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"root:" + rec.rel(c.root) + ":" +
                                                   std::to_string(c.error)}));
  }
}

// A walk from a folder already open reads that folder, whatever its name
// leads to by then, and leaves the caller's descriptor as it was.
TEST(FolderWalk, FromAnOpenFolderOnlyThatFolderIsWalked) {
  TempDir dir;
  fs::create_directories(dir / "root/sub");
  fs::create_directories(dir / "outside");
  write_bytes(dir / "root/a", "a");
  write_bytes(dir / "root/sub/b", "b");
  write_bytes(dir / "outside/secret", "s");
  write_bytes(dir / "file", "f");
  const UniqueFd root(::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root.valid());
  fs::rename(dir / "root", dir / "away");
  fs::create_directory_symlink(dir / "outside", dir / "root");
  for (int round = 0; round < 2; ++round) {
    Recorder rec{dir.path(), {}};
    walk_folder(root.get(), dir / "root", rec.handlers(), WalkOptions{.sorted = true});
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"entry:root/a", "entry:root/sub",
                                                   "entry:root/sub/b"}))
        << "round " << round;
  }
  // A descriptor of something else than a folder is the root's error.
  const UniqueFd file(::open((dir / "file").c_str(), O_PATH | O_CLOEXEC));
  Recorder rec{dir.path(), {}};
  walk_folder(file.get(), dir / "file", rec.handlers());
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"root:file:" + std::to_string(ENOTDIR)}));
}

// A tree far deeper than the folders a walk keeps open, walked where the
// process may open only a few more descriptors than that: every entry is met
// and nothing fails, so a deep tree cannot starve the rest of the process.
TEST(FolderWalk, DeepTreeKeepsFewFoldersOpen) {
  TempDir dir;
  const size_t depth = 3 * kMaxOpenFolders;
  fs::path folder = dir / "root";
  for (size_t level = 0; level < depth; ++level) {
    folder /= "d";
    fs::create_directories(folder);
    write_bytes(folder / "f", "x");
  }
  for (const bool sorted : {false, true}) {
    SCOPED_TRACE(sorted);
    const std::string report = run_in_child([&]() -> std::string {
      const auto open = static_cast<rlim_t>(
          std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
      const rlimit limit{open + kMaxOpenFolders + 16, open + kMaxOpenFolders + 16};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot limit the descriptors";
      Recorder rec{dir.path(), {}};
      walk_folder(dir / "root", rec.handlers(), WalkOptions{.sorted = sorted});
      std::string problems;
      for (const std::string& line : rec.lines) {
        if (!line.starts_with("entry:")) problems += line + "\n";
      }
      if (rec.lines.size() != 2 * depth) {
        problems += std::to_string(rec.lines.size()) + " reports for " + std::to_string(2 * depth) +
                    " entries";
      }
      return problems;
    });
    EXPECT_EQ(report, "");
  }
}

// A tree deeper than any path can name (made through descriptors) is walked
// as far as a path reaches: the folder that a path can't name is not entered.
TEST(FolderWalk, FoldersPastThePathLengthAreNotEntered) {
  TempDir dir;
  fs::create_directories(dir / "root");
  const std::string name(200, 'n');
  UniqueFd folder(::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::path deepest = dir / "root";
  while (deepest.native().size() <= 2 * PATH_MAX) {
    ASSERT_EQ(::mkdirat(folder.get(), name.c_str(), 0700), 0);
    folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    deepest /= name;
  }
  Recorder rec{dir.path(), {}};
  walk_folder(dir / "root", rec.handlers());
  ASSERT_FALSE(rec.lines.empty());
  const std::string refused = rec.lines.back();
  rec.lines.pop_back();
  for (const std::string& line : rec.lines) EXPECT_TRUE(line.starts_with("entry:")) << line;
  EXPECT_TRUE(refused.starts_with("advance:")) << refused;
  EXPECT_TRUE(refused.ends_with(":" + std::to_string(ENAMETOOLONG))) << refused;
  // The last folder entered had a path shorter than PATH_MAX, the refused one not.
  const size_t refused_length =
      (dir.path() / refused.substr(8, refused.rfind(':') - 8)).native().size();
  EXPECT_GE(refused_length, static_cast<size_t>(PATH_MAX));
  EXPECT_LT(refused_length - name.size() - 1, static_cast<size_t>(PATH_MAX));
}

// Deep in the tree the walk closes the folders above the one it reads and
// opens them again when it comes back. A folder on the way that is swapped
// meanwhile, for a link or for another folder, ends that part of the walk
// and nothing of what took its place is met.
TEST(FolderWalk, DeepFoldersOpenedAgainOnlyAsTheyWere) {
  struct Case {
    const char* name;
    bool link;
    int error;
  };
  for (const Case& c : {Case{"swapped for a link", true, ELOOP},
                        Case{"swapped for another folder", false, ESTALE}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // root/d/d/.../d (past the open folders), then x holding a/f and z/f.
    fs::path chain;
    for (size_t level = 0; level < kMaxOpenFolders + 3; ++level) chain /= "d";
    const fs::path x = dir / "root" / chain / "x";
    fs::create_directories(x / "a");
    fs::create_directories(x / "z");
    write_bytes(x / "a" / "f", "a");
    write_bytes(x / "z" / "f", "z");
    // Below the open folders: the folder to swap, and a copy of it.
    fs::path swapped = dir / "root";
    for (size_t level = 0; level < kMaxOpenFolders + 1; ++level) swapped /= "d";
    const fs::path copy = dir / "copy";
    fs::copy(swapped, copy, fs::copy_options::recursive);
    write_bytes(copy / x.lexically_relative(swapped) / "z" / "elsewhere", "s");

    Recorder rec{dir.path(), {}};
    walk_folder(dir / "root", rec.handlers([&](const WalkEntry& e) {
      if (e.path == x / "a" / "f") {
        fs::rename(swapped, dir / "away");
        if (c.link) {
          fs::create_directory_symlink(copy, swapped);
        } else {
          fs::rename(copy, swapped);
        }
      }
      return WalkAction::Enter;
    }),
                WalkOptions{.sorted = true});
    ASSERT_GE(rec.lines.size(), 3u);
    const std::vector<std::string> last(rec.lines.end() - 3, rec.lines.end());
    EXPECT_EQ(last, (std::vector<std::string>{
                        "entry:" + rec.rel(x / "a"), "entry:" + rec.rel(x / "a" / "f"),
                        "advance:" + rec.rel(x) + ":" + std::to_string(c.error)}));
  }
}

}  // namespace
}  // namespace av::test
