// Root's scans with quarantine over a local user's folders (uid 65534) while
// the user swaps a folder the walk has listed for a link to a folder of
// root's: the walk never follows it, and nothing of root's is quarantined.
// A large harmless file holds the walk, and the user swaps while the program
// reads it. Runs as root in the test launcher's mount namespace, with a
// fresh tmpfs on /var/tmp and, for the program, on /run.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/quarantine_index.hpp"
#include "cli/root_program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/long_scan_file.hpp"
#include "support/open_files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Seconds of hashing: the user's swap lands well within them.
constexpr uint64_t kHoldingMebibytes = 2048;
/// Bounds for a loaded 2-core machine; only a hang should reach them.
constexpr auto kHangTimeout = 60s;

class SwappedFolders : public RootProgramTest {
 protected:
  void SetUp() override {
    // Out of /tmp, which the scheduled scan walks before HOME's folders.
    home = "/var/tmp/home";
    RootProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
    fs::create_directories(root_folder);
    fs::permissions(root_folder, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  }

  /// Root's detected file t.com holding `content`, in root's folder that the
  /// user may read but not change.
  fs::path root_file(const std::string& content) {
    const fs::path file = root_folder / "t.com";
    write_bytes(file, content);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    return file;
  }

  /// The user's folder `folder` with a detected file, d/t.com.
  static void user_folder(const fs::path& folder) {
    fs::create_directories(folder / "d");
    write_bytes(folder / "d" / "t.com", eicar());
    ASSERT_TRUE(give_to_unprivileged(folder));
  }

  /// As soon as `program` reads `holding`, the user puts a link to root's
  /// folder where `folder`/d was; fails unless the program still reads it
  /// afterwards, when what it met next came after the swap.
  void swap_while_reading(const CapturedProcess& program, const fs::path& holding,
                          const fs::path& folder) {
    struct stat held;
    ASSERT_EQ(::stat(holding.c_str(), &held), 0) << holding;
    // Polled often: the swap must land while the program still reads.
    ASSERT_TRUE(wait_until([&] { return holds_open(program.pid(), held); }, kHangTimeout, 2ms))
        << "the program never read " << holding << "\n"
        << program.out();
    ASSERT_NO_FATAL_FAILURE(as_user(folder, swap_for_link("d", root_folder)));
    ASSERT_TRUE(holds_open(program.pid(), held))
        << "the program read all of " << holding << " before the user's swap was done";
  }

  const fs::path root_folder = "/var/tmp/rk";
};

TEST_F(SwappedFolders, CommandLineQuarantineTakesNothingThroughALink) {
  // Detected, yet not the user's bytes.
  const std::string root_content = eicar() + "\nroot's own\n";
  const fs::path kept = root_file(root_content);
  const fs::path user = "/var/tmp/h";
  ASSERT_NO_FATAL_FAILURE(user_folder(user));
  // Read before t.com by the sorted walk.
  const fs::path holding = long_scan_file(user / "d", kHoldingMebibytes);

  CapturedProcess scan(program_run({"--scan", user.string(), "--quarantine"}));
  ASSERT_NO_FATAL_FAILURE(swap_while_reading(scan, holding, user));
  ASSERT_NE(scan.wait(kHangTimeout), -1) << "the scan did not end\n" << scan.out();

  EXPECT_EQ(read_file(kept), root_content) << scan.out();
  EXPECT_EQ(quarantined_paths(data), std::vector<std::string>{});
  EXPECT_EQ(read_file(user / "d.away" / "t.com"), eicar());
  // The path now leads to root's file: reported or not, it is not taken.
  const std::string found = "MALWARE  " + (user / "d" / "t.com").string() + kEicarLine;
  if (const size_t at = scan.out().find(found); at != std::string::npos) {
    EXPECT_EQ(scan.out().substr(at + found.size()).rfind("  (could not quarantine)\n", 0), 0u)
        << scan.out();
  }
}

TEST_F(SwappedFolders, ScheduledScanQuarantinesNothingThroughALink) {
  // The same bytes as the user's find: only the path tells them apart.
  const fs::path kept = root_file(eicar());
  // The user's folder in /tmp, the root walked first; gone with the test.
  const TempDir user_tmp;
  const fs::path user = user_tmp.path();
  ASSERT_NO_FATAL_FAILURE(user_folder(user));
  // The roots are walked in the order /tmp, HOME/.local/share, HOME/Downloads.
  fs::create_directories(home / ".local" / "share");
  const fs::path holding = long_scan_file(home / ".local" / "share", kHoldingMebibytes);
  fs::create_directories(home / "Downloads");
  const fs::path last = home / "Downloads" / "last.com";
  write_bytes(last, eicar());
  write_scheduled_scan_due();

  CapturedProcess service(program_run({"--service"}));
  ASSERT_NO_FATAL_FAILURE(swap_while_reading(service, holding, user));
  // The finds are quarantined in the order found: the last one gone, the
  // user's has been dealt with too.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(fs::symlink_status(last)); }, kHangTimeout))
      << "the scheduled scan did not quarantine " << last;

  EXPECT_EQ(read_file(kept), eicar());
  EXPECT_EQ(quarantined_paths(data), std::vector<std::string>{last.string()});
  service.send_signal(SIGTERM);
  EXPECT_EQ(service.wait(kHangTimeout), 0) << service.err();
}

// The usual case: a folder named through a link, as a Downloads kept on
// another disk, holding a detected file whose name is not UTF-8.
TEST_F(SwappedFolders, ScanQuarantineOfAFolderNamedThroughALink) {
  const fs::path disk = "/var/tmp/disk/dl";
  const std::string name = "bad\xff.com";
  fs::create_directories(disk);
  write_bytes(disk / name, eicar());
  fs::create_symlink(disk, home / "Downloads");

  const std::string link = (home / "Downloads").string();
  const CapturedResult result = run({"--scan", link, "--quarantine"});
  EXPECT_EQ(result.out, "MALWARE  " + link + "/" + name + kEicarLine +
                            "  quarantined\n"
                            "1 threat(s) found, 0 scan error(s).\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(disk / name)));
  const nlohmann::json index = quarantine_index(data);
  ASSERT_EQ(index.size(), 1u) << json_text(index);
  EXPECT_EQ(index[0].value("original_path", ""), disk.string() + "/bad" + kFffd + ".com");
  EXPECT_EQ(index[0].value("original_path_hex", ""), hex_of((disk / name).string()));
}

}  // namespace
}  // namespace av::test
