// Long work of the worker (a rescan after the queue's caps, a huge file)
// must not hold up a small file written meanwhile, and must still scan every
// path once and end promptly at stop.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "service_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Time for a small file queued now to be scanned when nothing holds it up:
/// the quiet period, a worker pass and ample slack (a loaded machine, the
/// thread sanitizer); far less than the long work below takes.
constexpr auto kSmallFileBound = std::chrono::milliseconds(internal::kQuietMs) + 4500ms;

/// Holds scans until opened (or for at most a long while).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 30s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(RealtimeLanes, SmallFileIsScannedWhileARescanRuns) {
  constexpr int kTreeFiles = 300;
  constexpr auto kPerFile = 40ms;  // the rescan takes 12 s
  TempDir dir;
  const fs::path watched = dir / "watched";
  fs::create_directories(watched);
  for (int i = 0; i < kTreeFiles; ++i) write_bytes(watched / std::to_string(i), "x");
  const std::string fresh = (dir / "fresh").string();
  write_bytes(fresh, "x");

  StubService stub;
  RealtimeTestAccess::scan_with(*stub.realtime,
                                [&, log = stub.scans.scanner()](const std::string& path) {
                                  if (path.starts_with(watched.string()))
                                    std::this_thread::sleep_for(kPerFile);
                                  return log(path);
                                });
  stub.realtime->set_watch_paths({watched.string()});
  ASSERT_TRUE(stub.realtime->start());
  // Paths and folders that exist nowhere fill both caps; one more change can
  // be kept only as a rescan of the watch folder.
  for (size_t i = 0; i < internal::kMaxWaitingPaths; ++i)
    stub.realtime->enqueue("/nowhere/" + std::to_string(i));
  for (size_t i = 0; i < internal::kMaxWaitingFolders; ++i) {
    stub.realtime->enqueue("/nowhere-" + std::to_string(i) + "/f");
  }
  stub.realtime->enqueue((watched / "0").string());
  ASSERT_TRUE(stub.scans.wait_for_distinct(1, 20'000ms)) << "the rescan never began";
  EXPECT_EQ(stub.realtime->counters().rescans, 1u);

  stub.realtime->enqueue(fresh);
  EXPECT_TRUE(stub.scans.wait_for(fresh, kSmallFileBound))
      << "the small file waited for the rescan";
  EXPECT_LT(stub.scans.distinct().size(), static_cast<size_t>(kTreeFiles))
      << "the rescan was over too soon to tell";

  // Stop ends the rescan between two files; what it scanned, it scanned once.
  const auto before = Clock::now();
  stub.realtime->stop();
  EXPECT_LT(Clock::now() - before, 1000ms);
  for (const std::string& path : stub.scans.distinct())
    EXPECT_EQ(stub.scans.count(path), 1u) << path;
}

TEST(RealtimeLanes, SmallFileIsScannedWhileAHugeFileIsScanned) {
  TempDir dir;
  const std::string huge = (dir / "huge").string();
  {
    // Sparse: large by its size, free to make.
    const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1ll << 30), 0);
    ::close(fd);
  }
  const std::string small = (dir / "small").string();
  write_bytes(small, "x");

  StubService stub;
  Gate gate;
  RealtimeTestAccess::scan_with(*stub.realtime,
                                [&, log = stub.scans.scanner()](const std::string& path) {
                                  Threat threat = log(path);
                                  if (path == huge) gate.wait();
                                  return threat;
                                });
  ASSERT_TRUE(stub.realtime->start());
  stub.realtime->enqueue(huge);
  ASSERT_TRUE(stub.scans.wait_for(huge, kSmallFileBound));

  stub.realtime->enqueue(small);
  EXPECT_TRUE(stub.scans.wait_for(small, kSmallFileBound))
      << "the small file waited for the huge one";
  gate.open();
  std::this_thread::sleep_for(std::chrono::milliseconds(internal::kQuietMs) + 500ms);
  stub.realtime->stop();
  EXPECT_EQ(stub.scans.count(huge), 1u);
  EXPECT_EQ(stub.scans.count(small), 1u);
}

}  // namespace
}  // namespace av::test
