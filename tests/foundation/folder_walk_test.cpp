#include "foundation/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <iterator>
#include <string>
#include <vector>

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

TEST(FolderWalk, SortedDepthFirstWithoutEnteringLinkedFolders) {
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
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "entry:root/a", "entry:root/b", "entry:root/b/inner",
                           "entry:root/b/inner/x", "entry:root/c", "entry:root/dangling",
                           "entry:root/link-to-file", "entry:root/link-to-folder"}));
  // Types follow links; a dangling link carries the error of its missing target.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[5].type_error, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(seen[5].is_symlink);
  EXPECT_EQ(seen[6].type, fs::file_type::regular);
  EXPECT_TRUE(seen[6].is_symlink);
  EXPECT_EQ(seen[7].type, fs::file_type::directory);
  EXPECT_TRUE(seen[7].is_symlink);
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
    walk_folder(dir / "root",
                rec.handlers([&](const WalkEntry& e) {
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
  walk_folder(dir / "root",
              skip.handlers([](const WalkEntry& e) {
                return e.path.filename() == "a" ? WalkAction::Skip : WalkAction::Enter;
              }),
              WalkOptions{.sorted = true});
  EXPECT_EQ(skip.lines, (std::vector<std::string>{"entry:root/a", "entry:root/b", "entry:root/b/file"}));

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
  const std::string report = run_in_child([&]() -> std::string {
    const auto open = static_cast<rlim_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
    const rlimit limit{open + kMaxOpenFolders + 16, open + kMaxOpenFolders + 16};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "cannot limit the descriptors";
    Recorder rec{dir.path(), {}};
    walk_folder(dir / "root", rec.handlers());
    std::string problems;
    for (const std::string& line : rec.lines) {
      if (!line.starts_with("entry:")) problems += line + "\n";
    }
    if (rec.lines.size() != 2 * depth) {
      problems += std::to_string(rec.lines.size()) + " reports for " + std::to_string(2 * depth) + " entries";
    }
    return problems;
  });
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace av::test
