// Pieces of the monitor that need no kernel interface: the mount table, the
// execution verdict cache and the read size fitted to the free descriptors.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "realtime/internal/descriptor_budget.hpp"
#include "realtime/internal/mount_list.hpp"
#include "realtime/internal/permission_answer.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/internal/verdict_cache.hpp"

namespace av::internal {
namespace {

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

TEST(MountTable, MarksLocalDisksAndTheScratchTmpfs) {
  const std::string table =
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sda2 /home xfs rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "tmpfs /dev/shm tmpfs rw 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "/dev/sdb1 /snap/data ext4 rw 0 0\n"
      "/dev/sdc1 /procdata ext4 rw 0 0\n"
      "/dev/sdc2 /system btrfs rw 0 0\n"
      "/dev/sdd1 /media/USB\\040Stick vfat rw 0 0\n"
      "/dev/sda2 /home xfs rw 0 0\n"
      "overlay /var/lib/docker overlay rw 0 0\n"
      "broken-line\n"
      "\n"
      "/dev/sde1\t/mnt/tabbed\text4 rw 0 0\n";
  EXPECT_EQ(select_mount_points(table),
            (std::vector<std::string>{"/", "/home", "/tmp", "/dev/shm", "/media/USB Stick", "/mnt/tabbed"}));
}

TEST(MountTable, NothingSuitableMeansTheRootAlone) {
  EXPECT_EQ(select_mount_points("overlay / overlay rw 0 0\ntmpfs /run tmpfs rw 0 0\n"),
            std::vector<std::string>{"/"});
  EXPECT_EQ(select_mount_points(""), std::vector<std::string>{"/"});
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

TEST(VerdictCache, ChangeTimeIsPartOfTheKey) {
  VerdictCache cache;
  cache.sync(1, 1);
  cache.store(FileState::of(file_stat(5, 100, 1000, 1000)), false);
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 100, 1000, 1000))), false);
  // Rewritten at the same size with the modification time set back: only the
  // change time tells.
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 100, 1000, 2000))), std::nullopt);
  EXPECT_EQ(cache.find(FileState::of(file_stat(6, 100, 1000, 1000))), std::nullopt);
  EXPECT_EQ(cache.find(FileState::of(file_stat(5, 101, 1000, 1000))), std::nullopt);
}

TEST(VerdictCache, NewOptionsOrSignaturesEmptyIt) {
  const FileState key = FileState::of(file_stat(5, 100, 1000, 1000));
  VerdictCache cache;
  cache.sync(3, 9);
  cache.store(key, true);
  cache.sync(3, 9);
  EXPECT_EQ(cache.find(key), true);
  cache.sync(4, 9);
  EXPECT_EQ(cache.find(key), std::nullopt);
  cache.store(key, true);
  cache.sync(4, 10);
  EXPECT_EQ(cache.find(key), std::nullopt);
}

TEST(VerdictCache, EmptiedWholePastItsBound) {
  VerdictCache cache;
  for (uint64_t i = 0; i <= kMaxVerdictEntries; ++i) cache.store(FileState::of(file_stat(i, 1, 0, 0)), false);
  EXPECT_EQ(cache.size(), kMaxVerdictEntries + 1);
  cache.store(FileState::of(file_stat(kMaxVerdictEntries + 1, 1, 0, 0)), true);
  EXPECT_EQ(cache.size(), 1u);
}

/// The response records written to `fd` so far (a pipe standing in for the
/// fanotify descriptor).
std::vector<fanotify_response> responses(int fd) {
  std::vector<fanotify_response> out;
  fanotify_response record;
  while (::read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) out.push_back(record);
  return out;
}

// An execution waits for its answer: every way out of the check answers once,
// allowing unless a verdict was given.
TEST(PermissionAnswer, AnswersExactlyOnceOnEveryPath) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  { PermissionAnswer unanswered(pipe_fds[1], 11); }
  try {
    PermissionAnswer interrupted(pipe_fds[1], 12);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  {
    PermissionAnswer denied(pipe_fds[1], 13);
    denied.send(FAN_DENY);
    denied.send(FAN_ALLOW);
  }
  const auto got = responses(pipe_fds[0]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].fd, 11);
  EXPECT_EQ(got[0].response, FAN_ALLOW);
  EXPECT_EQ(got[1].fd, 12);
  EXPECT_EQ(got[1].response, FAN_ALLOW);
  EXPECT_EQ(got[2].fd, 13);
  EXPECT_EQ(got[2].response, FAN_DENY);
}

TEST(DescriptorBudget, ReadSizeFitsHalfTheFreeDescriptors) {
  constexpr size_t kEvent = 24;
  const struct {
    size_t free_descriptors;
    size_t bytes;
  } cases[] = {
      {0, kEvent},                                   // always room for one event
      {1, kEvent},
      {50, 25 * kEvent},                             // a limit of 64 with 14 in use
      {1'000'000, (kMaxEventReadBytes / kEvent) * kEvent},
  };
  for (const auto& c : cases) EXPECT_EQ(event_read_size_for(c.free_descriptors, kEvent), c.bytes) << c.free_descriptors;
  const size_t now = event_read_size(kEvent);
  EXPECT_GE(now, kEvent);
  EXPECT_LE(now, kMaxEventReadBytes);
  EXPECT_EQ(now % kEvent, 0u);
}

TEST(ReporterPool, StartsFewThreadsAndBoundsWhatWaits) {
  ReporterPool pool;
  const auto report = [](size_t i) { return PendingReport{"/r/" + std::to_string(i), {}, true}; };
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

}  // namespace
}  // namespace av::internal
