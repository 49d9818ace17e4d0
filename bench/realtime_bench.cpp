// Real-time service figures, printed:
//  - a burst of 100,000 small files written into a watched tree by another
//    process: files missed (goal 0), time from the last write until every file
//    was scanned, peak memory of the service's process;
//  - as root, the time an execution of a clean 10 MiB program takes under the
//    fanotify monitor, the first time (scanned) and again (cached), against the
//    same executions without the monitor.
//
//   realtime_bench            as root: the burst under fanotify and the exec
//                             latency in a private mount namespace, then the
//                             burst under inotify as the user "nobody";
//                             otherwise the burst under inotify
//   realtime_bench burst      one burst in this process as it is
//   realtime_bench exec       the exec latency in this process as it is

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"
#include "support/unprivileged_user.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 10'000;
constexpr int kBurstFiles = kFolders * kFilesPerFolder;
/// Longest wait for the burst to be scanned completely.
constexpr auto kDrainLimit = std::chrono::seconds(120);
constexpr int kExecPrograms = 10;
constexpr size_t kProgramPadding = 10u << 20;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

/// Distinct paths reported so far.
class Reported {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (paths_.insert(path).second && paths_.size() == wanted_) last_ = Clock::now();
    changed_.notify_all();
  }
  /// Waits until `wanted` paths were reported or the limit passed; the time
  /// of the last new report.
  Clock::time_point wait(size_t wanted) {
    std::unique_lock lock(mutex_);
    wanted_ = wanted;
    changed_.wait_for(lock, kDrainLimit, [&] { return paths_.size() >= wanted; });
    return paths_.size() >= wanted && last_ != Clock::time_point{} ? last_ : Clock::now();
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> paths_;
  size_t wanted_ = 0;
  Clock::time_point last_{};
};

/// Writes the burst from a child process (the service passes over writes of
/// its own process); the time the last write ended, taken by the child.
Clock::time_point write_burst(const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string eicar = av::test::eicar();
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const fs::path path = root / std::to_string(f) / std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, eicar.data(), eicar.size()) < 0) _exit(1);
        ::close(fd);
      }
    }
    const auto end = Clock::now().time_since_epoch().count();
    if (::write(pipe_fds[1], &end, sizeof end) != sizeof end) _exit(1);
    _exit(0);
  }
  ::close(pipe_fds[1]);
  Clock::rep end = 0;
  if (::read(pipe_fds[0], &end, sizeof end) != sizeof end) std::exit(1);
  ::close(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return Clock::time_point(Clock::duration(end));
}

void run_burst() {
  const fs::path root = fs::temp_directory_path() / ("corvelane-rt-burst-" + std::to_string(::getpid()));
  for (int f = 0; f < kFolders; ++f) fs::create_directories(root / std::to_string(f));
  ::setenv("AV_DATA_DIR", (root.string() + ".data").c_str(), 1);

  Reported reported;
  {
    av::Realtime realtime(std::make_shared<av::Scanner>(nullptr, nullptr), nullptr, av::data_dir());
    realtime.auto_quarantine = false;
    realtime.on_event = [&](const av::RealtimeEvent& event) { reported.add(event.path); };
    realtime.set_watch_paths({root.string()});
    realtime.start();
    const std::string mode = realtime.mode();
    const double rss_before = peak_rss_mib();

    const Clock::time_point last_write = write_burst(root);
    const Clock::time_point all_scanned = reported.wait(kBurstFiles);
    const size_t seen = reported.count();
    const av::RealtimeCounters counters = realtime.counters();
    std::printf("burst (%s, monitor %s): %d files, missed %zu, last write to all scanned %.0f ms, "
                "peak memory %.1f MiB (%.1f MiB before the burst), past the queue cap %llu, kernel overflows %llu\n",
                ::geteuid() == 0 ? "root" : "user", mode.c_str(), kBurstFiles, kBurstFiles - seen,
                ms_between(last_write, all_scanned), peak_rss_mib(), rss_before,
                static_cast<unsigned long long>(counters.paths_past_cap),
                static_cast<unsigned long long>(counters.kernel_overflows));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::remove_all(root.string() + ".data", ec);
}

/// Runs `path` and waits for it; its wall time.
double exec_ms(const std::string& path) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    char* const envp[] = {nullptr};
    ::execve(path.c_str(), argv, envp);
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  %s did not run cleanly\n", path.c_str());
  return ms_between(start, Clock::now());
}

double average(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

void run_exec_latency() {
  const fs::path root = fs::temp_directory_path() / ("corvelane-rt-exec-" + std::to_string(::getpid()));
  fs::create_directories(root);
  ::setenv("AV_DATA_DIR", (root / "data").c_str(), 1);
  std::vector<std::string> programs;
  for (int i = 0; i < kExecPrograms; ++i) {
    // /bin/true with 10 MiB after its end still runs: the loader maps only its segments.
    const fs::path program = root / ("true-" + std::to_string(i));
    fs::copy_file("/bin/true", program);
    fs::resize_file(program, fs::file_size(program) + kProgramPadding);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    programs.push_back(program.string());
  }
  std::vector<double> plain, first, cached;
  for (const auto& program : programs) plain.push_back(exec_ms(program));
  {
    av::Realtime realtime(std::make_shared<av::Scanner>(nullptr, nullptr), nullptr, av::data_dir());
    realtime.start();
    const std::string mode = realtime.mode();
    for (const auto& program : programs) first.push_back(exec_ms(program));
    for (const auto& program : programs) cached.push_back(exec_ms(program));
    std::printf("exec of a clean %zu MiB program (monitor %s), average of %d: without monitor %.2f ms, "
                "first %.2f ms, cached %.2f ms\n",
                kProgramPadding >> 20, mode.c_str(), kExecPrograms, average(plain), average(first), average(cached));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

/// Runs this program again with `prefix` before it and `mode` after it.
void rerun(const std::vector<std::string>& prefix, const std::string& mode) {
  std::vector<std::string> argv = prefix;
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back(mode);
  std::string output;
  const int status = av::run_process(argv, &output, nullptr);
  std::fputs(output.c_str(), stdout);
  if (status != 0) std::printf("%s run failed (status %d)\n", mode.c_str(), status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "burst") {
    run_burst();
  } else if (mode == "exec") {
    run_exec_latency();
  } else if (::geteuid() != 0) {
    run_burst();
  } else {
    // No fanotify mark may reach the rest of the machine.
    const std::vector<std::string> private_mounts = {"unshare", "-m", "--propagation", "private"};
    rerun(private_mounts, "burst");
    rerun(private_mounts, "exec");
    // The copy in the temporary folder is one that "nobody" may run.
    const fs::path copy = fs::temp_directory_path() / ("corvelane-rt-bench-" + std::to_string(::getpid()));
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string output;
    av::run_process(av::test::as_unprivileged({copy.string(), "burst"}), &output, nullptr);
    std::fputs(output.c_str(), stdout);
    fs::remove(copy);
  }
  return 0;
}
