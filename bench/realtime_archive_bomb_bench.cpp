// How soon the real-time service, as root, still catches an EICAR file while
// a user writes archive bombs, printed (target for the plain file: within 10 s):
//  - uid 65534 writes an EICAR file (the control), then 40 copies of a
//    ~510 KB ZIP archive of 4 members, each 128 MiB of zeros deflated (every
//    copy well under the 4 MiB of a large file, and each a full archive
//    budget to extract and hash), and one second later another EICAR file;
//  - uid 65533 writes a ZIP archive holding an EICAR file, deflated, while the
//    bombs are written: a file that waits with the bombs for the lane that
//    opens archives.
// Each delay is measured from the file's close to its quarantine; then the
// service is stopped while bombs still wait, and the time `stop` took is
// printed. The service uses fanotify as the program's `--service` does, with
// the scanner's defaults (archives opened, no models, no signature feed).
//
//   realtime_archive_bomb_bench       as root: again inside a private mount
//                                     namespace with a tmpfs of its own on
//                                     /run and on /var/tmp, where the service
//                                     marks only /var/tmp
//   realtime_archive_bomb_bench run   the run in this process (only there)

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "foundation/process.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/private_mounts.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kBomber = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr int kBombs = 40;
constexpr int kBombMembers = 4;
/// Each member at the scanner's member limit: four fill its extraction budget.
constexpr uint32_t kBombMemberBytes = 128u << 20;
/// The other user writes its archive once this many bombs are written.
constexpr int kBombsBeforeOtherUser = kBombs / 2;
constexpr auto kPauseBeforeEicar = std::chrono::seconds(1);
/// Longest wait for every expected quarantine.
constexpr auto kEventLimit = std::chrono::seconds(180);
/// The only folder whose file system the service marks.
constexpr char kWatched[] = "/var/tmp";

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// When each expected path was first reported, with whether it was quarantined.
class Arrivals {
 public:
  struct Arrival {
    Clock::time_point when;
    bool quarantined = false;
  };
  explicit Arrivals(std::vector<std::string> wanted) : wanted_(std::move(wanted)) {}
  void add(const av::RealtimeEvent& event) {
    std::lock_guard lock(mutex_);
    if (std::find(wanted_.begin(), wanted_.end(), event.path) == wanted_.end()) return;
    if (arrived_.count(event.path)) return;
    arrived_[event.path] = Arrival{Clock::now(), event.quarantined};
    changed_.notify_all();
  }
  /// Waits until every wanted path arrived or the limit passed.
  void wait_all() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventLimit, [&] { return arrived_.size() == wanted_.size(); });
  }
  std::optional<Arrival> of(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto found = arrived_.find(path);
    if (found == arrived_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::vector<std::string> wanted_;
  std::map<std::string, Arrival> arrived_;
};

bool become(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

/// A folder below the watched one that only `uid` writes to.
fs::path folder_for(const fs::path& root, uid_t uid) {
  const fs::path folder = root / ("user-" + std::to_string(uid));
  fs::create_directories(folder);
  if (::chown(folder.c_str(), uid, uid) != 0) {
    std::printf("cannot hand %s to uid %u\n", folder.c_str(), static_cast<unsigned>(uid));
    std::exit(1);
  }
  return folder;
}

/// Runs `body` as `uid` in a child process; `body` writes close times (steady
/// clock, which all processes share) to `times`. The child's pid.
pid_t run_as(uid_t uid, int times, const std::function<bool(int)>& body) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  _exit(become(uid) && body(times) ? 0 : 1);
}

bool send_time(int fd) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  return ::write(fd, &now, sizeof now) == sizeof now;
}

std::optional<Clock::time_point> receive_time(int fd) {
  Clock::rep at = 0;
  if (::read(fd, &at, sizeof at) != sizeof at) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

bool child_succeeded(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print_delay(const char* what, Arrivals& arrivals, const std::string& path,
                 std::optional<Clock::time_point> written, const char* target) {
  const std::optional<Arrivals::Arrival> arrival = arrivals.of(path);
  if (!written || !arrival) {
    std::printf("  %-52s not caught within %lld s\n", what,
                static_cast<long long>(kEventLimit.count()));
    return;
  }
  std::printf("  %-52s %s after %6.2f s%s\n", what,
              arrival->quarantined ? "quarantined" : "reported (not quarantined)",
              seconds_between(*written, arrival->when), target);
}

void run_bench() {
  const fs::path root = fs::path(kWatched) / ("corvelane-bomb-" + std::to_string(::getpid()));
  const fs::path data =
      fs::path("/run") / ("corvelane-bomb-" + std::to_string(::getpid())) / "data";
  fs::create_directories(data);
  const fs::path bomber_folder = folder_for(root, kBomber);
  const fs::path other_folder = folder_for(root, kOtherUser);
  const std::string control = (bomber_folder / "control-eicar.com").string();
  const std::string eicar = (bomber_folder / "eicar-after-bombs.com").string();
  const std::string other_zip = (other_folder / "eicar-inside.zip").string();

  const std::string bomb = av::test::zero_bomb(kBombMembers, kBombMemberBytes).build();
  av::test::ZipBuilder other;
  other.add("eicar.com", av::test::eicar(), av::test::kDeflated);
  const std::string other_content = other.build();

  Arrivals arrivals({control, eicar, other_zip});
  auto store = std::make_shared<av::Quarantine>(data / "quarantine");
  av::Realtime service(std::make_shared<av::Scanner>(nullptr, nullptr), store, data);
  av::RealtimeTestAccess::mark_only_below(service, kWatched);
  service.on_event = [&](const av::RealtimeEvent& event) { arrivals.add(event); };
  std::string error;
  if (!service.start(&error)) {
    std::printf("the service did not start: %s\n", error.c_str());
    std::exit(1);
  }
  std::printf("real-time service as root (%s), files on a private tmpfs at %s\n",
              service.mode().c_str(), kWatched);
  std::printf("%d archive bombs of %zu bytes by uid %u (%d members of %u MiB of zeros each)\n",
              kBombs, bomb.size(), static_cast<unsigned>(kBomber), kBombMembers,
              kBombMemberBytes >> 20);

  // The bomber reports its control's close, the halfway point of the bombs,
  // the last bomb's close and the EICAR file's close.
  int bomber_times[2];
  int other_times[2];
  if (::pipe2(bomber_times, O_CLOEXEC) != 0 || ::pipe2(other_times, O_CLOEXEC) != 0) std::exit(1);
  const pid_t bomber = run_as(kBomber, bomber_times[1], [&](int times) {
    if (!write_in_place(control, av::test::eicar()) || !send_time(times)) return false;
    for (int i = 0; i < kBombs; ++i) {
      if (!write_in_place(bomber_folder / ("bomb-" + std::to_string(i) + ".zip"), bomb)) return false;
      if (i + 1 == kBombsBeforeOtherUser && !send_time(times)) return false;
    }
    if (!send_time(times)) return false;
    std::this_thread::sleep_for(kPauseBeforeEicar);
    return write_in_place(eicar, av::test::eicar()) && send_time(times);
  });
  ::close(bomber_times[1]);
  const std::optional<Clock::time_point> control_written = receive_time(bomber_times[0]);
  const std::optional<Clock::time_point> halfway = receive_time(bomber_times[0]);
  pid_t writer = -1;
  if (halfway) {
    writer = run_as(kOtherUser, other_times[1], [&](int times) {
      return write_in_place(other_zip, other_content) && send_time(times);
    });
  }
  ::close(other_times[1]);
  const std::optional<Clock::time_point> bombs_written = receive_time(bomber_times[0]);
  const std::optional<Clock::time_point> eicar_written = receive_time(bomber_times[0]);
  const std::optional<Clock::time_point> other_written = receive_time(other_times[0]);
  ::close(bomber_times[0]);
  ::close(other_times[0]);
  if (!child_succeeded(bomber) || (writer > 0 && !child_succeeded(writer))) {
    std::printf("a writing process failed\n");
    std::exit(1);
  }

  arrivals.wait_all();
  print_delay("control EICAR file, written before the bombs:", arrivals, control, control_written,
              "");
  print_delay("EICAR file by the same user 1 s after the bombs:", arrivals, eicar, eicar_written,
              " (target <= 10 s)");
  print_delay("EICAR inside a ZIP by another user amid the bombs:", arrivals, other_zip,
              other_written, "");
  if (control_written && bombs_written) {
    std::printf("  (the bombs were written %.2f s after the control file)\n",
                seconds_between(*control_written, *bombs_written));
  }

  // Bombs still wait, and one is most likely being extracted.
  const auto stopping = Clock::now();
  service.stop();
  std::printf("  stop with bombs still waiting took %.2f s (target < 1 s)\n",
              seconds_between(stopping, Clock::now()));
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(data.parent_path(), ec);
}

/// In a mount namespace of this process's own: every mount private, and a
/// fresh tmpfs on /run and on /var/tmp; false with the reason otherwise.
bool mount_private_folders(std::string& error) {
  if (!av::test::in_own_mount_namespace()) {
    error = "needs a mount namespace of its own";
    return false;
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = "cannot make the mounts private";
    return false;
  }
  for (const char* folder : {"/run", kWatched}) {
    if (::mount("tmpfs", folder, "tmpfs", 0, "size=256m,mode=1777") != 0) {
      error = std::string("cannot mount a tmpfs on ") + folder;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf(
        "run as root: the bench writes files as two other users and watches them through "
        "fanotify\n");
    return 1;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") {
    std::string error;
    if (!mount_private_folders(error)) {
      std::printf("refused to run: %s (run it without arguments)\n", error.c_str());
      return 1;
    }
    run_bench();
    return 0;
  }
  // No fanotify mark may reach the rest of the machine.
  std::string output;
  const int status = av::run_process({"unshare", "-m", "--propagation", "private",
                                      fs::read_symlink("/proc/self/exe").string(), "run"},
                                     &output, nullptr);
  std::fputs(output.c_str(), stdout);
  if (status != 0) std::printf("the run in a private mount namespace failed (status %d)\n", status);
  return status == 0 ? 0 : 1;
}
