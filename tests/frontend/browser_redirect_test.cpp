// The private redirect page handed to the desktop opener in place of the
// address with its token.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/files.hpp"
#include "frontend/browser_redirect.hpp"
#include "support/temp_dir.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

// Each test builds a BrowserRedirect over a temporary data folder and checks what it leaves on
// disk. One follows a page from creation to removal, with its folder absent or already there with
// wider permissions. The other puts a link or a plain file where the folder belongs and expects a
// refusal with a reason.
constexpr char kAddress[] = "http://127.0.0.1:4242/?t=0123456789abcdef";

// Uses lstat, so a link reports its own mode rather than its target's. A failed call gives 0,
// which matches neither expected mode, so a missing path fails the check.
mode_t mode_of(const fs::path& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(BrowserRedirect, PrivatePageThatLeadsToTheAddressAndGoesAway) {
  const struct {
    const char* name;
    /// Prepares the data folder's "browser" entry; null leaves none.
    void (*prepare)(const fs::path& folder);
  } cases[] = {
      {"FreshFolder", nullptr},
      {"OpenFolderIsMadePrivate",
       [](const fs::path& folder) {
         fs::create_directory(folder);
         // Adds up to 0775, set explicitly because the umask can narrow what create_directory
         // gives.
         fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all |
                                     fs::perms::others_read | fs::perms::others_exec);
       }},
  };
  for (const auto& c : cases) {
    test::TempDir data;
    if (c.prepare) c.prepare(data / kBrowserFolderName);
    fs::path page;
    {
      // The inner scope ends the redirect's life; the path is copied out so its removal can be
      // checked afterwards.
      const BrowserRedirect redirect(data.path(), kAddress);
      ASSERT_TRUE(redirect.ok()) << c.name << ": " << redirect.reason();
      page = redirect.path();
      EXPECT_EQ(page.parent_path(), data / kBrowserFolderName) << c.name;
      EXPECT_EQ(mode_of(page.parent_path()), 0700u) << c.name;
      EXPECT_EQ(mode_of(page), 0600u) << c.name;
      const std::string content = read_file(page);
      EXPECT_NE(content.find(std::string("content=\"0;url=") + kAddress + "\""), std::string::npos)
          << content;
      EXPECT_NE(content.find(std::string("href=\"") + kAddress + "\""), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(page)) << c.name;
  }
}

TEST(BrowserRedirect, PlantedLinkOrFileIsNotFollowed) {
  for (const bool link : {true, false}) {
    test::TempDir data;
    test::TempDir elsewhere;
    if (link) {
      fs::create_directory_symlink(elsewhere.path(), data / kBrowserFolderName);
    } else {
      test::write_bytes(data / kBrowserFolderName, "a file");
    }
    const BrowserRedirect redirect(data.path(), kAddress);
    EXPECT_FALSE(redirect.ok());
    EXPECT_FALSE(redirect.reason().empty());
    EXPECT_TRUE(redirect.path().empty());
    // A followed link would have left the page here.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

}  // namespace
}  // namespace av
