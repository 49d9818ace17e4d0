// How soon the real-time service still catches a new EICAR file after a user
// tried to blind it, printed (target: within 10 s each):
//  - a flood past both queue caps written fast by another process (50,050
//    files in 50 folders, then 10,500 one-file folders), which makes the
//    service sweep the folders it could not keep one by one and rescan the
//    watched tree;
//  - eight sparse files of 4 GiB - 1 written and closed, each hashed whole;
//  - the flood again while those sparse files lie in the watched tree, so
//    that the rescan it brings reads them too.
// Each phase runs a fresh service over one watched folder with auto-quarantine
// on and prints the EICAR file's delay from its close to its quarantine, the
// service's counters a few seconds later, and how long `stop` then took (the
// long work the attack caused is still running then).
//
//   realtime_flood_bench       as root: again inside a private mount namespace
//                              on a private tmpfs (the service watches only
//                              its folder there, through inotify); otherwise
//                              in a temporary folder
//   realtime_flood_bench run   the phases in this process as it is

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "foundation/process.hpp"
#include "quarantine/quarantine.hpp"
#include "support/private_mounts.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFloodFolders = 50;
constexpr int kFilesPerFloodFolder = 1'001;
constexpr int kOneFileFolders = 10'500;
/// Processes that write the flood side by side, so that it arrives faster
/// than the quiet period drains it.
constexpr int kFloodWriters = 10;
constexpr int kSparseFiles = 8;
constexpr off_t kSparseBytes = (4ll << 30) - 1;
/// Longest wait for the EICAR file's quarantine.
constexpr auto kEventLimit = std::chrono::seconds(180);
/// How long the service goes on after the EICAR file, so that the long work
/// the attack caused (sweeps, the rescan, hashing) is under way when the
/// counters are read and `stop` has to end it.
constexpr auto kLinger = std::chrono::seconds(5);

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// The time the first event of `path` arrived, with whether it was quarantined.
class Arrivals {
 public:
  void add(const av::RealtimeEvent& event) {
    std::lock_guard lock(mutex_);
    if (event.path == wanted_ && !arrived_) {
      arrived_ = Clock::now();
      quarantined_ = event.quarantined;
      changed_.notify_all();
    }
  }
  void expect(const std::string& path) {
    std::lock_guard lock(mutex_);
    wanted_ = path;
  }
  std::optional<Clock::time_point> wait(bool& quarantined) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventLimit, [&] { return arrived_.has_value(); });
    quarantined = quarantined_;
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string wanted_;
  std::optional<Clock::time_point> arrived_;
  bool quarantined_ = false;
};

/// Runs `attack` in another process, then writes the EICAR file `eicar`
/// there; the time that file was closed, taken by that process.
Clock::time_point attack_then_eicar(const std::function<bool()>& attack, const fs::path& eicar) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!attack() || !write_in_place(eicar, av::test::eicar())) _exit(1);
    const auto end = Clock::now().time_since_epoch().count();
    if (::write(pipe_fds[1], &end, sizeof end) != sizeof end) _exit(1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  Clock::rep end = 0;
  const bool got = ::read(pipe_fds[0], &end, sizeof end) == sizeof end;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("the writing process failed\n");
    std::exit(1);
  }
  return Clock::time_point(Clock::duration(end));
}

/// Runs `share(k)` for every writer `k` in processes side by side; whether
/// all succeeded.
bool in_writers(const std::function<bool(int)>& share) {
  std::vector<pid_t> writers;
  for (int k = 0; k < kFloodWriters; ++k) {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(share(k) ? 0 : 1);
    if (pid < 0) return false;
    writers.push_back(pid);
  }
  bool all = true;
  for (const pid_t pid : writers) {
    int status = 0;
    all = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
  }
  return all;
}

/// The full folders first, then the one-file folders: the files past the
/// path cap then fall into more folders than the folder cap keeps.
bool flood(const fs::path& root) {
  const std::string content = "clean flood file\n";
  return in_writers([&](int k) {
           for (int f = k; f < kFloodFolders; f += kFloodWriters) {
             const fs::path folder = root / ("folder-" + std::to_string(f));
             if (::mkdir(folder.c_str(), 0755) != 0) return false;
             for (int i = 0; i < kFilesPerFloodFolder; ++i) {
               if (!write_in_place(folder / std::to_string(i), content)) return false;
             }
           }
           return true;
         }) &&
         in_writers([&](int k) {
           for (int f = k; f < kOneFileFolders; f += kFloodWriters) {
             const fs::path folder = root / ("single-" + std::to_string(f));
             if (::mkdir(folder.c_str(), 0755) != 0 || !write_in_place(folder / "f", content)) {
               return false;
             }
           }
           return true;
         });
}

bool sparse_files(const fs::path& root) {
  for (int i = 0; i < kSparseFiles; ++i) {
    const fs::path path = root / ("sparse-" + std::to_string(i));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, kSparseBytes) != 0) return false;
    if (::close(fd) != 0) return false;
  }
  return true;
}

/// One phase: a fresh service over `watched`, the attack, the EICAR file.
void run_phase(const char* name, const fs::path& watched, const fs::path& data,
               const std::function<bool()>& attack, const fs::path& eicar) {
  Arrivals arrivals;
  arrivals.expect(eicar.string());
  auto store = std::make_shared<av::Quarantine>(data / "quarantine");
  av::Realtime realtime(std::make_shared<av::Scanner>(nullptr, nullptr), store, data);
  av::RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = [&](const av::RealtimeEvent& event) { arrivals.add(event); };
  realtime.set_watch_paths({watched.string()});
  realtime.start();

  const auto started = Clock::now();
  const Clock::time_point written = attack_then_eicar(attack, eicar);
  bool quarantined = false;
  const std::optional<Clock::time_point> arrived = arrivals.wait(quarantined);
  std::this_thread::sleep_for(kLinger);
  const av::RealtimeCounters counters = realtime.counters();
  const auto stopping = Clock::now();
  realtime.stop();
  const double stop_s = seconds_between(stopping, Clock::now());
  if (arrived) {
    std::printf(
        "%-36s attack written in %5.1f s; EICAR %s after %5.2f s (target <= 10 s); "
        "%llds later: stop took %.2f s, past the queue cap %llu, rescans %llu, kernel overflows "
        "%llu\n",
        name, seconds_between(started, written),
        quarantined ? "quarantined" : "reported, not quarantined",
        seconds_between(written, *arrived), static_cast<long long>(kLinger.count()), stop_s,
        static_cast<unsigned long long>(counters.paths_past_cap),
        static_cast<unsigned long long>(counters.rescans),
        static_cast<unsigned long long>(counters.kernel_overflows));
  } else {
    std::printf("%-36s EICAR not caught within %lld s; stop took %.2f s\n", name,
                static_cast<long long>(kEventLimit.count()), stop_s);
  }
  std::fflush(stdout);
}

void run_phases() {
  // As root, the private tmpfs on /tmp whatever TMPDIR says.
  const fs::path base = ::geteuid() == 0 ? fs::path("/tmp") : fs::temp_directory_path();
  const fs::path root = base / ("corvelane-rt-flood-" + std::to_string(::getpid()));
  const fs::path watched = root / "watched";
  const fs::path data = root / "data";
  fs::create_directories(watched / "first");
  fs::create_directories(watched / "second");
  fs::create_directories(data);

  std::printf("real-time service as %s (inotify), watched folder on %s\n",
              ::geteuid() == 0 ? "root" : "a user", root.c_str());
  run_phase(
      "flood past both caps", watched, data, [&] { return flood(watched / "first"); },
      watched / "eicar-after-flood.com");
  run_phase(
      "eight sparse files of 4 GiB - 1", watched, data, [&] { return sparse_files(watched); },
      watched / "eicar-after-sparse.com");
  run_phase(
      "flood with the sparse files present", watched, data,
      [&] { return flood(watched / "second"); }, watched / "eicar-after-second-flood.com");
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run") {
    // As root the service must see only its own files.
    if (::geteuid() == 0 && !av::test::has_private_tmp()) {
      std::printf("as root, run only inside a private mount namespace with a tmpfs on /tmp\n");
      return 1;
    }
    run_phases();
    return 0;
  }
  if (::geteuid() != 0) {
    run_phases();
    return 0;
  }
  std::string output;
  const int status =
      av::run_process({"unshare", "-m", "--propagation", "private", "sh", "-c",
                       "mount -t tmpfs -o mode=1777 tmpfs /tmp && exec \"$0\" \"$@\"",
                       fs::read_symlink("/proc/self/exe").string(), "run"},
                      &output, nullptr);
  std::fputs(output.c_str(), stdout);
  if (status != 0) std::printf("the run in a private mount namespace failed (status %d)\n", status);
  return status == 0 ? 0 : 1;
}
