// Pieces of the monitor that need no kernel interface: the mount table and
// the marks planned from it, the execution verdict cache, the answers and the
// threads that hold events, and the read size fitted to the free descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "realtime/internal/descriptor_budget.hpp"
#include "realtime/internal/event_lane.hpp"
#include "realtime/internal/fanotify_monitor.hpp"
#include "realtime/internal/mount_list.hpp"
#include "realtime/internal/permission_answer.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/internal/verdict_cache.hpp"

namespace av::internal {
namespace {

using namespace std::chrono_literals;

TEST(MountTable, DecodesTheKernelEscapes) {
  const struct {
    const char* field;
    std::string decoded;
  } cases[] = {
      {"/media/My\\040Disk", "/media/My Disk"},
      {"/mnt/tab\\011here", "/mnt/tab\there"},
      {"/mnt/line\\012feed", "/mnt/line\nfeed"},
      {"/mnt/back\\134slash", "/mnt/back\\slash"},
      {"/mnt/plain", "/mnt/plain"},
      {"/mnt/short\\04", "/mnt/short\\04"},      // too few digits
      {"/mnt/not\\08x", "/mnt/not\\08x"},        // 8 is no octal digit
      {"/mnt/big\\777", "/mnt/big\\777"},        // beyond one byte
  };
  for (const auto& c : cases) EXPECT_EQ(decode_mount_field(c.field), c.decoded) << c.field;
}

/// A line of "/proc/self/mountinfo" for mount `id` of device `device` ("8:1").
std::string info_line(int id, const std::string& device, const std::string& root, const std::string& point,
                      const std::string& options, const std::string& type) {
  return std::to_string(id) + " 1 " + device + " " + root + " " + point + " " + options + " shared:1 - " + type +
         " src rw\n";
}

/// The plan as text, one file system a line: "major:minor kind point(kind)...".
std::vector<std::string> plan_text(const std::vector<PlannedFileSystem>& plan) {
  const auto kind_name = [](MarkKind kind) { return kind == MarkKind::Watched ? "watched" : "exec"; };
  std::vector<std::string> lines;
  for (const PlannedFileSystem& system : plan) {
    std::string line = std::to_string(major(system.device)) + ":" + std::to_string(minor(system.device)) + " " +
                       kind_name(system.kind);
    for (const PlannedMount& mount : system.mounts) line += " " + mount.entry.point + "(" + kind_name(mount.kind) + ")";
    lines.push_back(line);
  }
  return lines;
}

TEST(MountTable, ReadsTheKernelsLines) {
  const std::string table = info_line(27, "254:0", "/", "/", "rw,relatime", "ext4") +
                            "28 27 0:5 / /dev/shm rw,nosuid,noexec - tmpfs tmpfs rw\n" +  // no optional field
                            "29 27 0:6 /sub /media/My\\040Disk rw master:3 propagate_from:2 - vfat /dev/sdb1 rw\n" +
                            "broken line\n" + "30 27 x:1 / /bad rw - ext4 src rw\n" + "31 27 0:7 / /cut rw shared:1\n";
  const std::vector<MountEntry> mounts = parse_mount_info(table);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].id, 27u);
  EXPECT_EQ(mounts[0].device, makedev(254, 0));
  EXPECT_EQ(mounts[0].type, "ext4");
  EXPECT_FALSE(mounts[0].noexec);
  EXPECT_EQ(mounts[1].point, "/dev/shm");
  EXPECT_TRUE(mounts[1].noexec);
  EXPECT_EQ(mounts[2].root, "/sub");
  EXPECT_EQ(mounts[2].point, "/media/My Disk");
  EXPECT_EQ(mounts[2].type, "vfat");
}

TEST(MountTable, WatchesLocalDisksAndTheScratchTmpfsAndChecksExecutionsElsewhere) {
  const std::string table = info_line(1, "0:20", "/", "/proc", "rw", "proc") +
                            info_line(2, "8:1", "/", "/", "rw,relatime", "ext4") +
                            info_line(3, "8:2", "/", "/home", "rw", "xfs") +
                            info_line(4, "0:40", "/", "/tmp", "rw", "tmpfs") +
                            info_line(5, "0:41", "/", "/run", "rw,nosuid,nodev,noexec", "tmpfs") +
                            info_line(6, "0:42", "/", "/dev/shm", "rw", "tmpfs") +
                            info_line(7, "7:0", "/", "/snap/core/1", "ro", "squashfs") +
                            info_line(8, "8:17", "/", "/snap/data", "rw", "ext4") +
                            info_line(9, "8:33", "/", "/procdata", "rw", "ext4") +
                            info_line(10, "8:34", "/", "/system", "rw", "btrfs") +
                            info_line(11, "8:49", "/", "/media/USB\\040Stick", "rw", "vfat") +
                            info_line(12, "8:2", "/u", "/srv/u", "rw", "xfs") +  // a bind mount
                            info_line(13, "0:50", "/", "/var/lib/docker", "rw", "overlay") +
                            info_line(14, "0:51", "/", "/run/user/1000", "rw,nosuid,nodev", "tmpfs") +
                            info_line(15, "0:52", "/", "/home/u/remote", "rw,nosuid,nodev", "fuse.sshfs") +
                            info_line(16, "0:53", "/", "/home/u/fuse", "rw", "fuse") +
                            info_line(17, "0:54", "/", "/boot/efi", "rw", "autofs") +
                            info_line(18, "0:55", "/", "/mnt/data", "rw,noexec", "tmpfs") +
                            info_line(19, "0:40", "/", "/srv/tmp-again", "rw", "tmpfs") +  // /tmp bound elsewhere
                            info_line(20, "0:56", "/", "/mnt/media", "rw,noexec", "ext4");
  EXPECT_EQ(plan_text(plan_marks(parse_mount_info(table), "")),
            (std::vector<std::string>{"8:1 watched /(watched)",
                                      "8:2 watched /home(watched) /srv/u(watched)",
                                      "0:40 watched /tmp(watched) /srv/tmp-again(exec)",
                                      "0:42 watched /dev/shm(watched)",
                                      "7:0 exec /snap/core/1(exec)",
                                      "8:17 exec /snap/data(exec)",
                                      "8:49 watched /media/USB Stick(watched)",
                                      "0:50 exec /var/lib/docker(exec)",
                                      "0:51 exec /run/user/1000(exec)",
                                      "0:56 watched /mnt/media(watched)"}));
}

TEST(MountTable, NothingWatchedMeansTheRootAlone) {
  const std::string table = info_line(1, "0:30", "/", "/", "rw", "overlay") +
                            info_line(2, "0:31", "/", "/run", "rw,noexec", "tmpfs") +
                            info_line(3, "0:32", "/", "/opt", "rw", "overlay");
  EXPECT_EQ(plan_text(plan_marks(parse_mount_info(table), "")),
            (std::vector<std::string>{"0:30 watched /(watched)", "0:32 exec /opt(exec)"}));
  // No table at all (no /proc): the root, reached without a mount id to check.
  const std::vector<PlannedFileSystem> bare = plan_marks({}, "");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].mounts.at(0).entry.point, "/");
  EXPECT_EQ(bare[0].mounts.at(0).entry.id, 0u);
}

// A service under test marks only file systems its test made: none that
// shows anywhere outside the folder, and never the one at "/".
TEST(MountTable, ScopeKeepsToTheFileSystemsBelowItsFolder) {
  const std::string table = info_line(1, "8:1", "/", "/", "rw", "ext4") +
                            info_line(2, "0:40", "/", "/tmp", "rw", "tmpfs") +
                            info_line(3, "0:41", "/", "/tmp/t/m", "rw", "tmpfs") +
                            info_line(4, "0:42", "/", "/mnt", "rw", "tmpfs") +
                            info_line(5, "0:42", "/in", "/tmp/t/bound", "rw", "tmpfs") +
                            info_line(6, "8:1", "/var/tmp", "/tmp/t/root-bound", "rw", "ext4") +
                            info_line(7, "0:43", "/", "/tmpx", "rw", "tmpfs");
  const std::vector<MountEntry> mounts = parse_mount_info(table);
  EXPECT_EQ(plan_text(plan_marks(mounts, "/tmp")),
            (std::vector<std::string>{"0:40 watched /tmp(watched)", "0:41 exec /tmp/t/m(exec)"}));
  EXPECT_EQ(plan_text(plan_marks(mounts, "/tmp/t")), std::vector<std::string>{"0:41 exec /tmp/t/m(exec)"});
  // "/" as the folder still leaves out the file system at "/", and with it
  // everything bound from it.
  EXPECT_EQ(plan_text(plan_marks(mounts, "/")),
            (std::vector<std::string>{"0:40 watched /tmp(watched)", "0:41 exec /tmp/t/m(exec)",
                                      "0:42 exec /mnt(exec) /tmp/t/bound(exec)", "0:43 exec /tmpx(exec)"}));
  EXPECT_TRUE(plan_marks(mounts, "/nothing-here").empty()) << "no fallback to the root";
}

TEST(MountTable, AtOrBelowComparesWholeNames) {
  const struct {
    const char* path;
    const char* folder;
    bool below;
  } cases[] = {
      {"/tmp", "/tmp", true},     {"/tmp/a", "/tmp", true},  {"/tmpx", "/tmp", false},
      {"/tmp/a", "/tmp/", true},  {"/", "/tmp", false},      {"/anything", "/", true},
      {"/tmp", "/tmp/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_at_or_below(c.path, c.folder), c.below) << c.path << " " << c.folder;
}

struct stat file_stat(uint64_t inode, int64_t size, int64_t mtime_s, int64_t ctime_s) {
  struct stat st {};
  st.st_dev = 7;
  st.st_ino = inode;
  st.st_size = size;
  st.st_mtim.tv_sec = mtime_s;
  st.st_ctim.tv_sec = ctime_s;
  return st;
}

constexpr VerdictEpoch kEpoch{3, 9};
/// A read of the file long after every change time these tests give.
constexpr int64_t kLongAfter = 1'000'000 * 1'000'000'000ll;

// Two writes within one timestamp step can leave the file's state as it was:
// a verdict is kept only when the read began more than one step after the
// change, so that no write from the read on can give the state again.
TEST(VerdictCache, KeptOnlyWhenTheFileHadSettledBeforeItsRead) {
  constexpr int64_t kChanged = 1'700'000'000'123'456'789;
  const struct {
    const char* name;
    int64_t read_start;
    bool kept;
  } cases[] = {
      {"read in the very step of the change", kChanged, false},
      {"read within the coarsest step", kChanged + kTimestampGranularityNs - 1, false},
      {"read exactly one step after", kChanged + kTimestampGranularityNs, false},
      {"read just over one step after", kChanged + kTimestampGranularityNs + 1, true},
      {"read long after", kChanged + 3600 * 1'000'000'000ll, true},
      {"wall clock set back behind the change", kChanged - 5'000'000'000ll, false},
  };
  struct stat st = file_stat(5, 68, 0, 0);
  st.st_ctim = {kChanged / 1'000'000'000, kChanged % 1'000'000'000};
  const FileState key = FileState::of(st);
  for (const auto& c : cases) {
    for (const bool deny : {false, true}) {
      VerdictCache cache;
      cache.find(key, kEpoch);
      cache.store(key, deny, kEpoch, c.read_start);
      EXPECT_EQ(cache.find(key, kEpoch), c.kept ? std::optional<bool>(deny) : std::nullopt) << c.name;
      EXPECT_EQ(settled_before(key, c.read_start), c.kept) << c.name;
    }
  }
}

TEST(VerdictCache, ChangeTimeIsPartOfTheKey) {
  VerdictCache cache;
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 100, 1000, 1000)), kEpoch), std::nullopt);
  cache.store(FileState::of(file_stat(5, 100, 1000, 1000)), false, kEpoch, kLongAfter);
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 100, 1000, 1000)), kEpoch), false);
  // Rewritten at the same size with the modification time set back: only the
  // change time tells.
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 100, 1000, 2000)), kEpoch), std::nullopt);
  EXPECT_EQ(cache.find(FileState::of(file_stat(6, 100, 1000, 1000)), kEpoch), std::nullopt);
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 101, 1000, 1000)), kEpoch), std::nullopt);
}

TEST(VerdictCache, NewOptionsOrSignaturesEmptyIt) {
  const FileState key = FileState::of(file_stat(5, 100, 1000, 1000));
  VerdictCache cache;
  cache.find(key, kEpoch);
  cache.store(key, true, kEpoch, kLongAfter);
  EXPECT_EQ(cache.find(key, kEpoch), true);
  EXPECT_EQ(cache.find(key, {4, 9}), std::nullopt);
  cache.store(key, true, {4, 9}, kLongAfter);
  EXPECT_EQ(cache.find(key, {4, 10}), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

// A check that began before the options changed finishes after another check
// moved the cache on: its verdict must not be kept for the new options.
TEST(VerdictCache, VerdictOfAnOlderEpochIsDropped) {
  const FileState key = FileState::of(file_stat(5, 100, 1000, 1000));
  VerdictCache cache;
  cache.find(key, kEpoch);
  cache.find(FileState::of(file_stat(6, 1, 0, 0)), {4, 9});
  cache.store(key, true, kEpoch, kLongAfter);
  EXPECT_EQ(cache.find(key, {4, 9}), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

// Shared by the check threads; ThreadSanitizer watches this one.
TEST(VerdictCache, ServesSeveralThreadsAtOnce) {
  VerdictCache cache;
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint64_t i = 0; i < 2000; ++i) {
        const FileState key = FileState::of(file_stat(t * 10'000 + i, 1, 0, 0));
        if (!cache.find(key, kEpoch)) cache.store(key, i % 2 == 0, kEpoch, kLongAfter);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(cache.size(), 8000u);
  EXPECT_EQ(cache.find(FileState::of(file_stat(30'000 + 6, 1, 0, 0)), kEpoch), true);
  EXPECT_EQ(cache.find(FileState::of(file_stat(30'000 + 7, 1, 0, 0)), kEpoch), false);
}

/// The response records written to `fd` so far (a pipe standing in for the
/// fanotify descriptor).
std::vector<fanotify_response> responses(int fd) {
  std::vector<fanotify_response> out;
  fanotify_response record;
  while (::read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) out.push_back(record);
  return out;
}

/// A pipe that stands in for the fanotify descriptor: answers go to `write_end`.
struct AnswerPipe {
  AnswerPipe() { EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~AnswerPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int write_end() const { return fds[1]; }
  std::vector<fanotify_response> answers() const { return responses(fds[0]); }
  int fds[2] = {-1, -1};
};

// An execution waits for its answer: every way out of the check answers once,
// allowing unless a verdict was given.
TEST(PermissionAnswer, AnswersExactlyOnceOnEveryPath) {
  AnswerPipe pipe;
  { PermissionAnswer unanswered(pipe.write_end(), 11); }
  try {
    PermissionAnswer interrupted(pipe.write_end(), 12);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  {
    PermissionAnswer denied(pipe.write_end(), 13);
    denied.send(FAN_DENY);
    denied.send(FAN_ALLOW);
  }
  {
    // Handed to another owner (a check thread): only that one answers.
    std::optional<PermissionAnswer> first(std::in_place, pipe.write_end(), 14);
    PermissionAnswer moved(std::move(*first));
    first.reset();
    moved.send(FAN_DENY);
  }
  const auto got = pipe.answers();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].fd, 11);
  EXPECT_EQ(got[0].response, FAN_ALLOW);
  EXPECT_EQ(got[1].fd, 12);
  EXPECT_EQ(got[1].response, FAN_ALLOW);
  EXPECT_EQ(got[2].fd, 13);
  EXPECT_EQ(got[2].response, FAN_DENY);
  EXPECT_EQ(got[3].fd, 14);
  EXPECT_EQ(got[3].response, FAN_DENY);
}

HeldEvent execution_event(int answer_fd, int event_fd) {
  HeldEvent event;
  event.answer.emplace(answer_fd, event_fd);
  return event;
}

// A slow check must not hold up the others: while one waits, the next is
// handled on another thread.
TEST(EventLane, SlowCheckHoldsUpNoOther) {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool second_done = false;
  bool first_gave_up = false;
  {
    EventLane lane(2, 4, [&](HeldEvent&) {
      std::unique_lock lock(mutex);
      if (calls++ == 0) {
        first_gave_up = !changed.wait_for(lock, std::chrono::seconds(10), [&] { return second_done; });
        return;
      }
      second_done = true;
      changed.notify_all();
    });
    HeldEvent first;
    HeldEvent second;
    ASSERT_TRUE(lane.push(first));
    ASSERT_TRUE(lane.push(second));
    lane.wait_idle();
  }
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(first_gave_up) << "the second event waited behind the first";
}

TEST(EventLane, HoldsNoMoreThanItsCapacityAndAnswersWhatItDrops) {
  AnswerPipe pipe;
  std::mutex mutex;
  std::condition_variable release;
  bool released = false;
  bool entered = false;
  size_t handled = 0;
  {
    EventLane lane(1, 3, [&](HeldEvent& event) {
      std::unique_lock lock(mutex);
      entered = true;
      release.notify_all();
      release.wait(lock, [&] { return released; });
      ++handled;
      event.answer->send(FAN_DENY);
    });
    EXPECT_EQ(lane.threads(), 1u);
    for (int fd = 1; fd <= 3; ++fd) {
      HeldEvent event = execution_event(pipe.write_end(), fd);
      ASSERT_TRUE(lane.push(event)) << fd;
    }
    {
      std::unique_lock lock(mutex);
      release.wait(lock, [&] { return entered; });
    }
    EXPECT_EQ(lane.room(), 0u);
    EXPECT_EQ(lane.held(), 3u) << "one handled, two waiting";
    HeldEvent refused = execution_event(pipe.write_end(), 4);
    EXPECT_FALSE(lane.push(refused));
    // A refused event stays with the caller, who answers it.
    refused.answer->send(FAN_DENY);
    // Stopping now: the one being handled finishes, the waiting ones are dropped.
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    release.notify_all();
  }
  const auto got = pipe.answers();
  ASSERT_EQ(got.size(), 4u) << "every event answered once";
  size_t denied = 0;
  for (const auto& answer : got) {
    denied += answer.response == FAN_DENY;
    if (answer.fd == 4) {
      EXPECT_EQ(answer.response, FAN_DENY) << "the caller's answer to the refused event";
    }
  }
  // Handled ones are denied by the handler, dropped ones allowed on the way out.
  EXPECT_EQ(denied, handled + 1);
  EXPECT_GE(handled, 1u);
}

TEST(DescriptorBudget, ReadSizeFitsHalfTheFreeDescriptors) {
  constexpr size_t kEvent = 24;
  const struct {
    size_t free_descriptors;
    size_t held_events;
    size_t bytes;
  } cases[] = {
      {0, 0, kEvent},  // nothing held: one event, so the monitor never waits for nothing
      {1, 0, kEvent},
      {0, 3, 0},       // held events free descriptors when done: wait for them
      {1, 3, 0},
      {2, 3, kEvent},
      {50, 0, 25 * kEvent},  // a limit of 64 with 14 in use
      {50, 40, 25 * kEvent},
      {1'000'000, 0, (kMaxEventReadBytes / kEvent) * kEvent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_read_size_for(c.free_descriptors, c.held_events, kEvent), c.bytes)
        << c.free_descriptors << " free, " << c.held_events << " held";
  }
  const size_t now = event_read_size(kEvent, 0);
  EXPECT_GE(now, kEvent);
  EXPECT_LE(now, kMaxEventReadBytes);
  EXPECT_EQ(now % kEvent, 0u);
}

TEST(ReporterPool, StartsFewThreadsAndBoundsWhatWaits) {
  ReporterPool pool;
  const auto report = [](size_t i) { return PendingReport{"/r/" + std::to_string(i), {}, true, std::nullopt, true}; };
  size_t started = 0;
  for (size_t i = 0; i < kMaxWaitingReports; ++i) {
    bool start = false;
    ASSERT_TRUE(pool.push(report(i), start)) << i;
    started += start;
  }
  EXPECT_EQ(started, kMaxReporters);
  bool start = true;
  EXPECT_FALSE(pool.push(report(kMaxWaitingReports), start)) << "the waiting list is full";
  EXPECT_FALSE(start);

  // The threads take the reports in order, and end once none waits.
  for (size_t i = 0; i < kMaxWaitingReports; ++i) {
    const std::optional<PendingReport> next = pool.next();
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(next->path, report(i).path);
  }
  for (size_t i = 0; i < kMaxReporters; ++i) EXPECT_FALSE(pool.next());

  // No thread runs any more: the next report starts one, which may fail.
  ASSERT_TRUE(pool.push(report(0), start));
  EXPECT_TRUE(start);
  pool.thread_failed();
  ASSERT_TRUE(pool.push(report(1), start));
  EXPECT_TRUE(start) << "the failed thread is not counted";
  EXPECT_EQ(pool.next()->path, report(0).path) << "the report of the failed thread still waits";
}

// The limits as documented, as numbers: a test against the code's own
// constant cannot see the constant change.
TEST(RealtimeLimits, AreTheDocumentedNumbers) {
  const struct {
    const char* name;
    uint64_t value;
    uint64_t documented;
  } cases[] = {
      {"verdict cache emptying point", kMaxVerdictEntries, 100'000},
      {"change-time step a cached verdict waits out (FAT's)", static_cast<uint64_t>(kTimestampGranularityNs),
       2'000'000'000},
      {"reporting threads", kMaxReporters, 4},
      {"reports waiting for a thread", kMaxWaitingReports, 1000},
      {"execution check threads", kExecCheckThreads, 4},
      {"executions held for a check", kMaxHeldExecutions, 256},
      {"threads for unnamed written files", kUnnamedWriteThreads, 1},
      {"unnamed written files waiting", kMaxWaitingUnnamedWrites, 64},
      {"largest program scanned before it runs", static_cast<uint64_t>(kMaxExecScanBytes), 100'663'296},
      {"bytes of events read at once", kMaxEventReadBytes, 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.documented) << c.name;
}

TEST(VerdictCache, EmptiedWholeWhenItHoldsMoreThanOneHundredThousand) {
  VerdictCache cache;
  cache.find(FileState::of(file_stat(0, 1, 0, 0)), kEpoch);
  for (uint64_t i = 0; i < 100'001; ++i) {
    cache.store(FileState::of(file_stat(i, 1, 0, 0)), false, kEpoch, kLongAfter);
  }
  EXPECT_EQ(cache.size(), 100'001u) << "100,000 entries do not empty it, 100,001 are held";
  cache.store(FileState::of(file_stat(100'001, 1, 0, 0)), true, kEpoch, kLongAfter);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.find(FileState::of(file_stat(100'001, 1, 0, 0)), kEpoch), true);
}

}  // namespace
}  // namespace av::internal

