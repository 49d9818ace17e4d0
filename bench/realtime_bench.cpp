// Real-time service figures, printed:
//  - a burst of 100,000 small files written into a watched tree by another
//    process: files missed (goal 0), time from the last write until every file
//    was scanned, peak memory of the service's process;
//  - as root, the time an execution of a clean 10 MiB program takes under the
//    fanotify monitor, the first time (scanned) and again (cached), against the
//    same executions without the monitor;
//  - as root, the slowest of 20 starts of a clean program (goal: at most 1 s)
//    while four loops of the unprivileged user touch and execute a ~510 KB
//    nested-archive bomb (512 MiB once extracted), and the service's peak
//    memory meanwhile.
//
//   realtime_bench            as root: the burst under fanotify, the exec
//                             latency and the bomb, each in a private mount
//                             namespace on a private tmpfs that alone is
//                             marked; then the burst under inotify as the
//                             user "nobody"; otherwise the burst under inotify
//   realtime_bench burst      one burst in this process
//   realtime_bench exec       the exec latency in this process
//   realtime_bench bomb       the starts under the bomb loops in this process
// As root, the last three run only in a mount namespace of their own, where
// they put a tmpfs on /tmp and let the service mark nothing else.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>

#include "bench_util.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "realtime/internal/verdict_cache.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/private_mounts.hpp"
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
constexpr int kBombLoops = 4;
constexpr int kCleanStarts = 20;
/// Each member of the bomb's inner archive: zeros, at the scanner's member
/// limit, so that four of them fill its whole extraction budget.
constexpr uint32_t kBombMemberBytes = 128u << 20;
constexpr int kBombMembers = 4;
/// Size of the private tmpfs on /tmp in the fanotify runs.
constexpr char kPrivateTmpSize[] = "1g";

/// As root, the service may mark only what this process mounted for itself:
/// a fresh tmpfs on /tmp in a mount namespace of its own.
void confine_root_run() {
  if (::geteuid() != 0) return;
  std::string error;
  if (!av::test::mount_private_tmp(kPrivateTmpSize, &error)) {
    std::printf("refused to run as root: %s (run it through unshare -m --propagation private)\n", error.c_str());
    std::exit(1);
  }
}

/// A service for this benchmark; as root its marks stay on the private /tmp.
std::unique_ptr<av::Realtime> make_service(std::shared_ptr<av::Quarantine> quarantine = nullptr) {
  auto realtime = std::make_unique<av::Realtime>(std::make_shared<av::Scanner>(nullptr, nullptr), quarantine,
                                                   av::data_dir());
  av::RealtimeTestAccess::mark_only_below(*realtime, "/tmp");
  return realtime;
}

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
    const std::unique_ptr<av::Realtime> service = make_service();
    av::Realtime& realtime = *service;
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
  // The verdict cache keeps a verdict only for a file settled for longer than
  // the coarsest timestamp step: as programs that were installed earlier.
  std::this_thread::sleep_for(std::chrono::nanoseconds(av::internal::kTimestampGranularityNs) +
                              std::chrono::milliseconds(100));
  std::vector<double> plain, first, cached;
  for (const auto& program : programs) plain.push_back(exec_ms(program));
  {
    const std::unique_ptr<av::Realtime> service = make_service();
    av::Realtime& realtime = *service;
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

/// The nested-archive bomb: an archive holding, stored, an archive of
/// `kBombMembers` deflated members of `kBombMemberBytes` zeros each.
std::string build_bomb() {
  const std::string zeros(kBombMemberBytes, '\0');
  const std::string packed = av::test::deflate_raw(zeros);
  const uint32_t crc =
      static_cast<uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size())));
  av::test::ZipBuilder inner;
  for (int i = 0; i < kBombMembers; ++i) {
    av::test::ZipMember member;
    member.name = "zeros-" + std::to_string(i) + ".bin";
    member.method = av::test::kDeflated;
    member.payload = packed;
    member.crc = crc;
    member.uncompressed_size = kBombMemberBytes;
    inner.members.push_back(std::move(member));
  }
  av::test::ZipBuilder outer;
  outer.add("inner.zip", inner.build());
  return outer.build();
}

/// Writes `content` to `path` with `mode`, owned by the unprivileged user.
void write_for_user(const fs::path& path, const std::string& content, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::permissions(path, mode);
  if (::chown(path.c_str(), av::test::kUnprivilegedId, av::test::kUnprivilegedId) != 0) std::exit(1);
}

/// Starts a loop of the unprivileged user that touches `bomb` (a new change
/// time defeats the verdict cache) and executes it until `stop` (a pipe's
/// read end) is closed at the other end; it then writes its round count to
/// `rounds`; it closes `parent_ends` (the other ends of those pipes) first.
/// The loop's pid.
pid_t start_bomb_loop(const std::string& bomb, int stop, int rounds, const std::vector<int>& parent_ends) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (int fd : parent_ends) ::close(fd);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(av::test::kUnprivilegedId, av::test::kUnprivilegedId,
                                                  av::test::kUnprivilegedId) != 0 ||
      ::setresuid(av::test::kUnprivilegedId, av::test::kUnprivilegedId, av::test::kUnprivilegedId) != 0) {
    _exit(1);
  }
  uint64_t count = 0;
  for (;;) {
    struct pollfd wait_stop = {stop, POLLIN, 0};
    if (::poll(&wait_stop, 1, 0) != 0) break;
    ::utimensat(AT_FDCWD, bomb.c_str(), nullptr, 0);
    const pid_t child = ::fork();
    if (child == 0) {
      char* const argv[] = {const_cast<char*>(bomb.c_str()), nullptr};
      char* const envp[] = {nullptr};
      ::execve(bomb.c_str(), argv, envp);
      _exit(127);
    }
    ::waitpid(child, nullptr, 0);
    ++count;
  }
  if (::write(rounds, &count, sizeof count) != sizeof count) _exit(1);
  _exit(0);
}

/// The wall times of `kCleanStarts` starts of `program`, one after another.
std::vector<double> clean_starts(const std::string& program) {
  std::vector<double> times;
  for (int i = 0; i < kCleanStarts; ++i) times.push_back(exec_ms(program));
  return times;
}

/// Runs `measure` while the bomb loops run; the rounds they did meanwhile.
template <typename Measure>
uint64_t with_bomb_loops(const std::vector<std::string>& bombs, Measure measure) {
  int stop[2];
  int rounds[2];
  if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(rounds, O_CLOEXEC) != 0) std::exit(1);
  std::vector<pid_t> loops;
  for (const std::string& bomb : bombs) loops.push_back(start_bomb_loop(bomb, stop[0], rounds[1], {stop[1], rounds[0]}));
  ::close(stop[0]);
  ::close(rounds[1]);
  // Let every loop get going before the first start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  measure();
  ::close(stop[1]);
  uint64_t total = 0;
  for (pid_t loop : loops) {
    uint64_t count = 0;
    if (::read(rounds[0], &count, sizeof count) == sizeof count) total += count;
    ::waitpid(loop, nullptr, 0);
  }
  ::close(rounds[0]);
  return total;
}

void print_starts(const char* what, const std::vector<double>& times, uint64_t rounds) {
  std::printf("  %s: slowest of %d starts %.1f ms (goal <= 1000 ms), average %.1f ms; bomb executions meanwhile %llu\n",
              what, kCleanStarts, *std::max_element(times.begin(), times.end()), average(times),
              static_cast<unsigned long long>(rounds));
}

void run_bomb() {
  const fs::path root = fs::temp_directory_path() / ("corvelane-rt-bomb-" + std::to_string(::getpid()));
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  ::setenv("AV_DATA_DIR", (root / "data").c_str(), 1);
  const auto runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  std::vector<std::string> bombs;
  {
    // Built in a child, so that the 128 MiB of zeros stay out of this
    // process's peak memory, which is the service's.
    const pid_t builder = ::fork();
    if (builder == 0) {
      const std::string bomb = build_bomb();
      for (int i = 0; i < kBombLoops; ++i) write_for_user(root / ("bomb-" + std::to_string(i)), bomb, runnable);
      std::printf("bomb: %zu bytes, %d members of %u MiB inside an archive inside the archive\n", bomb.size(),
                  kBombMembers, kBombMemberBytes >> 20);
      std::fflush(stdout);
      _exit(0);
    }
    ::waitpid(builder, nullptr, 0);
    for (int i = 0; i < kBombLoops; ++i) bombs.push_back((root / ("bomb-" + std::to_string(i))).string());
  }
  const fs::path program = root / "true";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, runnable);

  std::printf("starts of a clean program while %d user loops touch and execute the bomb:\n", kBombLoops);
  std::vector<double> plain;
  const uint64_t plain_rounds = with_bomb_loops(bombs, [&] { plain = clean_starts(program.string()); });
  print_starts("without the monitor", plain, plain_rounds);
  {
    const std::unique_ptr<av::Realtime> service = make_service();
    service->auto_quarantine = false;
    service->start();
    const double rss_before = current_rss_mib();
    std::vector<double> watched;
    const uint64_t rounds = with_bomb_loops(bombs, [&] { watched = clean_starts(program.string()); });
    print_starts(("monitor " + service->mode()).c_str(), watched, rounds);
    std::printf("  service peak memory %.1f MiB (%.1f MiB before the loops)\n", peak_rss_mib(), rss_before);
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
    confine_root_run();
    run_burst();
  } else if (mode == "exec") {
    confine_root_run();
    run_exec_latency();
  } else if (mode == "bomb") {
    confine_root_run();
    run_bomb();
  } else if (::geteuid() != 0) {
    run_burst();
  } else {
    // No fanotify mark may reach the rest of the machine: each run mounts a
    // tmpfs of its own on /tmp, and its service marks that alone.
    const std::vector<std::string> private_mounts = {"unshare", "-m", "--propagation", "private"};
    rerun(private_mounts, "burst");
    rerun(private_mounts, "exec");
    rerun(private_mounts, "bomb");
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
