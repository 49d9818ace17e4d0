// What the fanotify monitor reaches as root: file systems rather than mounts
// (so also the mount copies of a user's own namespace, and file systems
// mounted after start), programs whose path is too long to read or was chosen
// in another namespace, and nothing outside the file systems of the test that
// runs it. The probe runs the service in a private mount namespace, as in
// monitor_test.cpp; the records tests hand kernel records to the monitor in
// this process.

#include <fcntl.h>
#include <stdlib.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/file_state.hpp"
#include "foundation/unique_fd.hpp"
#include "realtime/internal/mount_identity.hpp"
#include "realtime/internal/verdict_cache.hpp"
#include "realtime/probe_runs.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "support/probe_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

/// A folder on the machine's root file system outside /tmp (which the probe
/// hides behind its own tmpfs), removed with its content afterwards.
class OutsideFolder {
 public:
  OutsideFolder() {
    std::string pattern = "/var/tmp/corvelane-outside-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OutsideFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ReachCase {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> expected;
  /// The script's user makes a user namespace of its own.
  bool user_namespace = false;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

/// `text` with "{outside}" replaced by `outside`.
std::string with_outside(std::string text, const std::string& outside) {
  for (size_t at = text.find("{outside}"); at != std::string::npos; at = text.find("{outside}")) {
    text.replace(at, 9, outside);
  }
  return text;
}

class FanotifyReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(FanotifyReach, AsTheKernelRunsPrograms) {
  const std::string reason = test::fanotify_unavailable();
  if (!reason.empty()) {
    std::printf("skipped: %s\n", reason.c_str());
    GTEST_SKIP() << reason;
  }
  const ReachCase& c = GetParam();
  if (const std::string missing = c.user_namespace ? test::user_namespaces_unavailable() : "";
      !missing.empty()) {
    std::printf("skipped: %s\n", missing.c_str());
    GTEST_SKIP() << missing;
  }
  const OutsideFolder outside;
  ASSERT_FALSE(outside.path().empty());
  std::vector<std::string> script;
  for (const std::string& command : c.script) script.push_back(with_outside(command, outside.path()));
  test::ProbeFolder folder(AV_REALTIME_PROBE);
  const test::ProbeRun run = test::run_in_namespace(folder, script);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.lines, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FanotifyReach,
    ::testing::Values(
        // The path is longer than the kernel hands out: the check reads the
        // file being executed through its descriptor all the same, and the
        // write is scanned through its descriptor at once. Neither can be
        // quarantined without a path.
        ReachCase{"ProgramAtAPathTooLongToReadIsRefusedAndItsWriteReported",
                  {"start", "deepwrite /tmp/t exe-eicar", "deepexec /tmp/t", "unnamed 2 8"},
                  {"mode block", "exec error EPERM", "event blocked=0 quarantined=0 verdict=1",
                   "event blocked=1 quarantined=0 verdict=1"}},
        // A user's own user and mount namespace holds copies of every mount:
        // a mark on the file system covers them, a mark on the mount did not.
        // A path seen there names nothing here, so the refused program is
        // reported without one; written here, it is quarantined by its path.
        ReachCase{"ExecutionInsideANewUserNamespaceIsRefused",
                  {"start", "write /tmp/t/e exe-eicar", "nsexec /tmp/t/e", "unnamed 1 8", "wait /tmp/t/e 8",
                   "exists /tmp/t/e"},
                  {"mode block", "exec error EPERM", "event blocked=1 quarantined=0 verdict=1",
                   "event blocked=0 quarantined=1 verdict=1", "exists no"},
                  true},
        // There the user may mount anything anywhere, the data folder's path
        // included: a path from another namespace never lets a program pass.
        ReachCase{"PathChosenInAnotherNamespaceIsNotTrusted",
                  {"start", "write /tmp/t/e exe-eicar", "nsexec /tmp/data/e /tmp/t /tmp/data", "unnamed 1 8"},
                  {"mode block", "exec error EPERM", "event blocked=1 quarantined=0 verdict=1"},
                  true},
        ReachCase{"ExecutionFromATmpfsMountedAfterStartIsRefused",
                  {"start", "mount /tmp/t/m", "write /tmp/t/m/e exe-eicar", "exec /tmp/t/m/e", "wait /tmp/t/m/e 8",
                   "exists /tmp/t/m/e"},
                  {"mode block", "exec error EPERM", "event blocked=1 quarantined=1 verdict=1", "exists no"}},
        // The kernel runs the archive itself, never its members: the check
        // leaves archives closed, and the write's scan opens them.
        ReachCase{"ArchiveIsOpenedOnceWrittenNotBeforeItRuns",
                  {"start", "write /tmp/t/z exe-zip-eicar", "exec /tmp/t/z", "wait /tmp/t/z 8", "exists /tmp/t/z"},
                  {"mode block", "exec error ENOEXEC", "event blocked=0 quarantined=1 verdict=1", "exists no"}},
        // The service under test sees only the file systems its test made:
        // not the machine's root (a folder in /var/tmp), not a tmpfs outside
        // /tmp, not even a watched one (a tmpfs of its own on /dev/shm) that
        // is also bound into /tmp. Neither writes nor executions there.
        ReachCase{"OtherFileSystemsStayUnseen",
                  {"mount /dev/shm", "mkdir /dev/shm/in /tmp/t/bound", "bind /dev/shm/in /tmp/t/bound", "mount /mnt",
                   "start", "write {outside}/e eicar", "write /dev/shm/e eicar", "write /dev/shm/in/e eicar",
                   "write /mnt/e eicar", "write /mnt/p exe-eicar", "write /dev/shm/in/p exe-eicar",
                   "exec /mnt/p", "exec /dev/shm/in/p", "write /tmp/t/seen eicar", "wait /tmp/t/seen 8",
                   "wait {outside}/e 2", "wait /dev/shm/e 0", "wait /dev/shm/in/e 0", "wait /tmp/t/bound/e 0",
                   "wait /mnt/e 0", "exists {outside}/e", "exists /dev/shm/e", "exists /dev/shm/in/e"},
                  {"mode block", "exec error ENOEXEC", "exec error ENOEXEC", "event blocked=0 quarantined=1 verdict=1",
                   "no event", "no event", "no event", "no event", "no event", "exists yes", "exists yes",
                   "exists yes"}}),
    [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

/// One kernel record: `mask` for the descriptor `fd` of process `pid`.
std::string record(uint64_t mask, int fd, int pid) {
  fanotify_event_metadata event{};
  event.event_len = sizeof event;
  event.vers = FANOTIFY_METADATA_VERSION;
  event.metadata_len = sizeof event;
  event.mask = mask;
  event.fd = fd;
  event.pid = pid;
  return std::string(reinterpret_cast<const char*>(&event), sizeof event);
}

/// A pipe that stands in for the fanotify descriptor: the answers written to it.
class AnswerPipe {
 public:
  AnswerPipe() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0); }
  ~AnswerPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  std::vector<fanotify_response> answers() const {
    std::vector<fanotify_response> out;
    fanotify_response answer;
    while (::read(fds_[0], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer)) out.push_back(answer);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The kernel's queue has no limit, yet should an overflow record come, the
// events it lost are found again by a rescan of the watched file systems.
TEST(FanotifyRecords, OverflowBringsARescan) {
  test::TempDir dir;
  Realtime realtime(nullptr, nullptr, dir / "data");
  AnswerPipe pipe;
  ASSERT_FALSE(RealtimeTestAccess::rescan_waiting(realtime));
  RealtimeTestAccess::handle_fanotify_records(realtime, pipe.write_end(), record(FAN_Q_OVERFLOW, FAN_NOFD, 1));
  EXPECT_TRUE(RealtimeTestAccess::rescan_waiting(realtime));
  EXPECT_EQ(realtime.counters().kernel_overflows, 1u);
  EXPECT_TRUE(pipe.answers().empty());
}

// More executions at once than the check threads hold: every one is answered
// exactly once, those over the bound by the monitor itself, and a detected
// program is refused however many wait beside it.
TEST(FanotifyRecords, EveryExecutionIsAnsweredOnce) {
  test::TempDir dir;
  test::write_bytes(dir / "clean", "#!/bin/sh\nexit 0\n");
  test::write_bytes(dir / "eicar", test::eicar());
  auto scanner = std::make_shared<Scanner>(nullptr, nullptr);
  Realtime realtime(scanner, nullptr, dir / "data");
  AnswerPipe pipe;
  ASSERT_EQ(::fcntl(pipe.write_end(), F_SETPIPE_SZ, 1 << 20) > 0, true);

  constexpr size_t kExecutions = internal::kMaxHeldExecutions + 50;
  std::string records;
  std::set<int> clean_fds;
  int eicar_fd = -1;
  for (size_t i = 0; i < kExecutions; ++i) {
    const bool detected = i == kExecutions / 2;
    const int fd = ::open((dir / (detected ? "eicar" : "clean")).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (detected) {
      eicar_fd = fd;
    } else {
      clean_fds.insert(fd);
    }
    // Another process's execution (pid 1 is never this test).
    records += record(FAN_OPEN_EXEC_PERM, fd, 1);
  }
  RealtimeTestAccess::handle_fanotify_records(realtime, pipe.write_end(), records);

  const std::vector<fanotify_response> answers = pipe.answers();
  ASSERT_EQ(answers.size(), kExecutions);
  std::set<int> answered;
  for (const fanotify_response& answer : answers) {
    EXPECT_TRUE(answered.insert(answer.fd).second) << "answered twice: " << answer.fd;
    EXPECT_EQ(answer.response, answer.fd == eicar_fd ? FAN_DENY : FAN_ALLOW) << answer.fd;
  }
  EXPECT_EQ(answered.count(eicar_fd), 1u);
  // Each descriptor was closed once its answer was written.
  for (int fd : clean_fds) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << fd;
}

/// Executions of the file at `path` by another process, one after the other,
/// answered by `monitor` on `pipe`; the answers.
std::vector<fanotify_response> execute_in_turn(internal::FanotifyMonitor& monitor, const AnswerPipe& pipe,
                                               const fs::path& path, int times) {
  for (int run = 0; run < times; ++run) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::string one = record(FAN_OPEN_EXEC_PERM, fd, 1);
    monitor.handle_records(one.data(), one.size());
    monitor.wait_idle();
  }
  return pipe.answers();
}

// Two writes within one timestamp step can leave a file's state as it was, so
// a verdict reached before the file had settled for a full step is not kept:
// the next execution is scanned (and reported) again. The clock of the check
// is the test's, a set distance after the file's change time.
TEST(FanotifyRecords, VerdictOnAFileNotYetSettledIsNotKept) {
  test::TempDir dir;
  const fs::path program = dir / "program";
  test::write_bytes(program, test::eicar());
  struct stat st;
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  const int64_t changed = FileState::of(st).ctime;
  const struct {
    const char* name;
    int64_t read_after_change;
    size_t scans;
  } cases[] = {
      {"read in the step of its change", 1'000'000, 2},
      {"read exactly one step after", internal::kTimestampGranularityNs, 2},
      {"read more than one step after", internal::kTimestampGranularityNs + 1, 1},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> reports{0};
    std::vector<fanotify_response> answers;
    {
      Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), nullptr, dir / "data");
      realtime.on_event = [&](const RealtimeEvent&) { ++reports; };
      AnswerPipe pipe;
      internal::FanotifyMonitor monitor(realtime, pipe.write_end(), [&] { return changed + c.read_after_change; });
      answers = execute_in_turn(monitor, pipe, program, 2);
    }  // the service waits for its reports
    ASSERT_EQ(answers.size(), 2u) << c.name;
    for (const fanotify_response& answer : answers) EXPECT_EQ(answer.response, FAN_DENY) << c.name;
    EXPECT_EQ(reports.load(), c.scans) << c.name;
  }
}

// The data folder's path is no pass: any user may place a program where its
// text leads (its own data folder, or a link in its place). A detected program
// there is refused like any other, and the clean one runs.
TEST(FanotifyRecords, ProgramInTheDataFolderIsChecked) {
  test::TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "sub");
  test::write_bytes(data / "sub" / "program", test::eicar());
  test::write_bytes(data / "clean", "#!/bin/sh\nexit 0\n");
  std::vector<RealtimeEvent> events;
  std::mutex events_mutex;
  std::vector<fanotify_response> refused;
  std::vector<fanotify_response> allowed;
  // Out of a running monitor, only the kernel's unique mount ids (Linux 6.8)
  // tell that the file lies in this namespace and so name it.
  const bool named = [&] {
    const UniqueFd fd(::open(data.c_str(), O_RDONLY | O_CLOEXEC));
    return internal::reached_through_own_mount(fd.get()).value_or(false);
  }();
  {
    Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), nullptr, data);
    ASSERT_TRUE(realtime.in_data_folder((data / "sub" / "program").string()));
    realtime.on_event = [&](const RealtimeEvent& event) {
      std::lock_guard lock(events_mutex);
      events.push_back(event);
    };
    AnswerPipe pipe;
    internal::FanotifyMonitor monitor(realtime, pipe.write_end());
    refused = execute_in_turn(monitor, pipe, data / "sub" / "program", 1);
    allowed = execute_in_turn(monitor, pipe, data / "clean", 1);
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].response, FAN_DENY);
  ASSERT_EQ(allowed.size(), 1u);
  EXPECT_EQ(allowed[0].response, FAN_ALLOW);
  ASSERT_EQ(events.size(), 1u);
  if (named) {
    EXPECT_EQ(events[0].path, (data / "sub" / "program").string());
  }
  EXPECT_TRUE(events[0].blocked);
}

// A file reached through a mount of another mount namespace (here a child's,
// through its root in /proc) is not this namespace's: its path text may name
// anything here. Told by the mount's unique id where the kernel has one.
TEST(MountIdentity, MountOfAnotherNamespaceIsNotOwn) {
  test::TempDir dir;
  test::write_bytes(dir / "own", "x");
  const UniqueFd own(::open((dir / "own").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(own.valid());
  const std::optional<bool> own_answer = internal::reached_through_own_mount(own.get());
  EXPECT_TRUE(internal::reusable_mount_id(own.get()).has_value());
  if (!own_answer) {
    std::printf("skipped: the kernel has no unique mount ids (before Linux 6.8)\n");
    GTEST_SKIP() << "no unique mount ids";
  }
  EXPECT_TRUE(*own_answer);
  if (::geteuid() != 0) {
    std::printf("skipped: a mount namespace of its own needs root\n");
    GTEST_SKIP() << "needs root";
  }

  const fs::path mounted = dir / "mounted";
  fs::create_directories(mounted);
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    // Only in the child's namespace: a tmpfs with one file.
    const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") == 0;
    const int fd = made ? ::open((mounted / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    const char answer = fd >= 0 ? 'y' : 'n';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &answer, 1);
    char done;
    [[maybe_unused]] const ssize_t got = ::read(release[0], &done, 1);
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 'n';
  const bool told = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  const std::string through_child = "/proc/" + std::to_string(child) + "/root" + (mounted / "f").string();
  const UniqueFd foreign(::open(through_child.c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<bool> foreign_answer =
      foreign.valid() ? internal::reached_through_own_mount(foreign.get()) : std::nullopt;
  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(told) << "the child could not mount";
  ASSERT_TRUE(foreign.valid()) << through_child;
  EXPECT_EQ(foreign_answer, false);
}

}  // namespace
}  // namespace av
