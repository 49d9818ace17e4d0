// Root's protection service against a local user (uid 65534) who holds a
// shared flock on everything they can open in the service's data folder, a
// folder of mode 0755 as an administrator may make it: real time still
// quarantines the user's detected files, SIGTERM still ends the service, and
// a new service still starts. Runs as root in a mount namespace of its own
// (the test launcher's), with fresh tmpfs mounts on /var/tmp (the user's
// folder, which root's real time watches) and /run.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/quarantine_index.hpp"
#include "cli/root_program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/lock_holder.hpp"
#include "support/wait_until.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServiceRunning[] = "Corvelane Antivirus protection service running";

class RootServiceStore : public RootProgramTest {
 protected:
  void SetUp() override {
    RootProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The service runs in this namespace, not in one of its own: real time
    // quarantines only files written through its own mounts, and the user
    // writes through these. Its /run is then this one.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    run_mounted_ = true;
    write_settings({{"ai_enabled", false},
                    {"realtime", true},
                    {"auto_quarantine", true},
                    {"auto_update", false}});
    // The data folder as an administrator may make it: every user may open it.
    for (const fs::path& folder : {root.path(), data}) {
      fs::permissions(folder, static_cast<fs::perms>(0755));
    }
    fs::create_directories(user);
    ASSERT_TRUE(give_to_unprivileged(user));
  }

  void TearDown() override {
    if (run_mounted_) ::umount2("/run", MNT_DETACH);
    RootProgramTest::TearDown();
  }

  /// Starts root's service; null when it did not say it runs.
  std::unique_ptr<CapturedProcess> start_service() {
    ProcessOptions options = program_run({"--service"});
    options.private_run = false;
    auto service = std::make_unique<CapturedProcess>(options);
    if (!service->wait_for_output(kServiceRunning, 10s)) {
      ADD_FAILURE() << "the service did not start: " << service->err();
      return nullptr;
    }
    return service;
  }

  /// The user writes a detected file named `name` in their folder; whether
  /// root's real time has quarantined it within 10 s (gone from its place,
  /// listed in the quarantine's index).
  bool user_file_quarantined(const std::string& name) {
    const fs::path file = user / name;
    const CapturedResult written =
        run_captured(user_script(user, "printf %s \"$1\" > \"$2\"", {eicar(), file.string()}));
    EXPECT_EQ(written.status, 0) << written.err;
    return wait_until(
        [&] {
          if (fs::exists(fs::symlink_status(file))) return false;
          const std::vector<std::string> paths = quarantined_paths(data);
          return std::find(paths.begin(), paths.end(), file.string()) != paths.end();
        },
        10s, 100ms);
  }

  const fs::path user = "/var/tmp/u";

 private:
  bool run_mounted_ = false;
};

TEST_F(RootServiceStore, UsersLocksInTheDataFolderHoldNothingUp) {
  std::unique_ptr<CapturedProcess> service = start_service();
  ASSERT_TRUE(service);
  ASSERT_TRUE(user_file_quarantined("first.com"));

  const LockHolder holder(data);

  EXPECT_TRUE(user_file_quarantined("second.com"));
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0) << service->err();

  service = start_service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(user_file_quarantined("third.com"));
  service->send_signal(SIGTERM);
  EXPECT_EQ(service->wait(10s), 0) << service->err();
}

}  // namespace
}  // namespace av::test
