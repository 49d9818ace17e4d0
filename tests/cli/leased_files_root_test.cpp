// Root's scans over a local user's folder (uid 65534) in which the user keeps
// a write lease on each of many harmless files, and never gives one up: an
// open that waited on a lease would hold the scan for the kernel's
// lease-break time (45 s) per file. The scans report those files as not
// opened, go on, and quarantine the user's detected file at once. Runs as
// root in the test launcher's mount namespace, with a fresh tmpfs on /var/tmp
// and, for the program, on /run.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/quarantine_index.hpp"
#include "cli/root_program_fixture.hpp"
#include "support/lease_holder.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Harmless files under a lease; a scan that waited on them would take
/// 40 × 45 s.
constexpr int kLeasedFiles = 40;
/// Less than the wait on one lease; only a scan that waits reaches it.
constexpr auto kWithinOneLeaseBreak = 30s;

class LeasedFiles : public RootProgramTest {
 protected:
  void SetUp() override {
    // Out of /tmp, which the scheduled scan walks.
    home = "/var/tmp/home";
    RootProgramTest::SetUp();
  }

  /// The user's folder `folder` with the detected file t.com and the leased
  /// files leased-00 to leased-39 (named so that a sorted walk meets them
  /// first), held from now on until `leases` goes.
  void user_folder(const fs::path& folder, std::unique_ptr<LeaseHolder>& leases) {
    fs::create_directories(folder);
    write_bytes(folder / "t.com", eicar());
    for (int i = 0; i < kLeasedFiles; ++i) {
      leased.push_back(folder / ("leased-" + std::string(i < 10 ? "0" : "") + std::to_string(i)));
      write_bytes(leased.back(), "harmless " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(give_to_unprivileged(folder));
    leases = std::make_unique<LeaseHolder>(leased);
    ASSERT_EQ(leases->error(), "");
  }

  std::vector<fs::path> leased;
};

TEST_F(LeasedFiles, CommandLineScanReportsThemAndQuarantinesTheFind) {
  write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
  const fs::path user = "/var/tmp/u";
  std::unique_ptr<LeaseHolder> leases;
  ASSERT_NO_FATAL_FAILURE(user_folder(user, leases));

  const CapturedResult result =
      run_captured(program_run({"--scan", user.string(), "--quarantine"}), kWithinOneLeaseBreak);
  std::string expected;
  for (const fs::path& file : leased)
    expected += "ERROR  " + file.string() + "  Couldn't open the file\n";
  expected += "MALWARE  " + (user / "t.com").string() + kEicarLine + "  quarantined\n" +
              "1 threat(s) found, 40 scan error(s).\n"
              "Scan incomplete: some files could not be fully scanned.\n";
  EXPECT_EQ(result.out, expected) << result.err;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(quarantined_paths(data), std::vector<std::string>{(user / "t.com").string()});
}

TEST_F(LeasedFiles, ScheduledScanQuarantinesTheFindAndStops) {
  // The user's folder in /tmp, the first root of a scheduled scan.
  const TempDir user_tmp;
  const fs::path user = user_tmp.path();
  std::unique_ptr<LeaseHolder> leases;
  ASSERT_NO_FATAL_FAILURE(user_folder(user, leases));
  write_scheduled_scan_due();

  CapturedProcess service(program_run({"--service"}));
  const fs::path found = user / "t.com";
  EXPECT_TRUE(wait_until(
      [&] {
        return !fs::exists(fs::symlink_status(found)) &&
               quarantined_paths(data) == std::vector<std::string>{found.string()};
      },
      kWithinOneLeaseBreak))
      << "the scheduled scan did not quarantine " << found << "\n"
      << service.err();
  for (const fs::path& file : leased) EXPECT_TRUE(fs::exists(fs::symlink_status(file))) << file;
  service.send_signal(SIGTERM);
  EXPECT_EQ(service.wait(5s), 0) << service.err();
}

}  // namespace
}  // namespace av::test
