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

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cli/program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/private_mounts.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kServiceRunning[] = "Corvelane Antivirus protection service running";

/// Run as the user with the folder to hold: a shared flock on the folder and
/// on every folder and file below it that can be opened, kept until killed.
constexpr char kHoldEverything[] =
    "import fcntl, os, sys, time\n"
    "held = []\n"
    "def hold(path):\n"
    "    try: fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)\n"
    "    except OSError: return\n"
    "    try: fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
    "    except OSError: return\n"
    "    held.append(fd)\n"
    "hold(sys.argv[1])\n"
    "for folder, folders, files in os.walk(sys.argv[1]):\n"
    "    for name in folders + files: hold(os.path.join(folder, name))\n"
    "print('holding', flush=True)\n"
    "time.sleep(3600)\n";

class RootServiceStore : public ProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's service against another user";
    // The mounts below must stay in this test's namespace.
    if (!has_private_tmp()) GTEST_SKIP() << "needs the test launcher's mount namespace";
    ASSERT_EQ(::mount("tmpfs", "/var/tmp", "tmpfs", 0, "mode=1777,size=64m"), 0);
    // The service runs in this namespace, not in one of its own: real time
    // quarantines only files written through its own mounts, and the user
    // writes through these. Its /run is then this one.
    ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0);
    ProgramTest::SetUp();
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
    if (::geteuid() != 0 || !has_private_tmp()) return;
    for (const char* point : {"/run", "/var/tmp"}) ::umount2(point, MNT_DETACH);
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
    const CapturedResult written = run_captured(
        user_process({"sh", "-c", "printf %s \"$1\" > \"$2\"", "sh", eicar(), file.string()}));
    EXPECT_EQ(written.status, 0) << written.err;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      if (fs::exists(fs::symlink_status(file))) continue;
      const nlohmann::json index = parse_json(read_file(data / "quarantine" / "index.json"));
      for (const nlohmann::json& item : index.is_array() ? index : nlohmann::json::array()) {
        if (item["original_path"] == file.string()) return true;
      }
    }
    return false;
  }

  ProcessOptions user_process(std::vector<std::string> argv) const {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.cwd = user;
    options.unprivileged = true;
    return options;
  }

  const fs::path user = "/var/tmp/u";
};

TEST_F(RootServiceStore, UsersLocksInTheDataFolderHoldNothingUp) {
  std::unique_ptr<CapturedProcess> service = start_service();
  ASSERT_TRUE(service);
  ASSERT_TRUE(user_file_quarantined("first.com"));

  // Debian's python3: the one first on root's PATH may be out of the user's reach.
  CapturedProcess holder(user_process({"/usr/bin/python3", "-c", kHoldEverything, data.string()}));
  ASSERT_TRUE(holder.wait_for_output("holding\n", 10s)) << holder.err();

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
