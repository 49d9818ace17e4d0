#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/private_folders.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// Type and permission bits of `path` itself (a link is not followed); 0
/// when it does not exist.
mode_t entry_mode(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & (S_IFMT | 07777) : 0;
}

void make_open_folder(const fs::path& path) {
  fs::create_directory(path);
  fs::permissions(path, fs::perms(0755));
}

TEST(MakePrivateFolders, MakesOnlyWhatIsMissingAndForTheOwnerAlone) {
  constexpr mode_t kPrivate = S_IFDIR | 0700;
  constexpr mode_t kOpen = S_IFDIR | 0755;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::string path;  // relative to the temporary folder; empty: the empty path
    bool made;
    std::vector<std::pair<std::string, mode_t>> entries;
  };
  const std::vector<Case> cases = {
      {"missing parents",
       [](const fs::path&) {},
       "a/b/c",
       true,
       {{"a", kPrivate}, {"a/b", kPrivate}, {"a/b/c", kPrivate}}},
      {"trailing slash",
       [](const fs::path&) {},
       "a/b/",
       true,
       {{"a", kPrivate}, {"a/b", kPrivate}}},
      {"an existing parent keeps its mode",
       [](const fs::path& dir) { make_open_folder(dir / "open"); },
       "open/new",
       true,
       {{"open", kOpen}, {"open/new", kPrivate}}},
      {"an existing folder keeps its mode",
       [](const fs::path& dir) { make_open_folder(dir / "open"); },
       "open",
       true,
       {{"open", kOpen}}},
      // A home reached through a link (/home -> /var/home) is used as it is.
      {"a link to a folder on the way",
       [](const fs::path& dir) {
         make_open_folder(dir / "target");
         fs::create_directory_symlink("target", dir / "link");
       },
       "link/new",
       true,
       {{"link", S_IFLNK | 0777}, {"target", kOpen}, {"target/new", kPrivate}}},
      {"a file on the way",
       [](const fs::path& dir) { write_bytes(dir / "file", "x"); },
       "file/sub",
       false,
       {{"file", S_IFREG | 0644}}},
      {"the empty path", [](const fs::path&) {}, "", false, {}},
  };
  // The usual mask, under which the default mode would let every user in.
  const mode_t saved_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.lay(dir.path());
    EXPECT_EQ(make_private_folders(c.path.empty() ? fs::path() : dir / c.path), c.made);
    for (const auto& [relative, mode] : c.entries) {
      EXPECT_EQ(entry_mode(dir / relative), mode)
          << relative << " is " << std::oct << entry_mode(dir / relative);
    }
  }
  ::umask(saved_mask);
}

}  // namespace
}  // namespace av::test
