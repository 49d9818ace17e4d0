// Long work of the worker (a rescan after the queue's caps, a huge file, an
// archive bomb) must not hold up a small file written meanwhile, and must
// still scan every path once and end promptly at stop.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "service_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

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

/// The real scanner, allowed to extract an archive bomb's gigabytes, under a
/// service that logs its detections.
struct RealScannerService {
  RealScannerService() {
    scanner->options.max_total_bytes = 4ll << 30;
    RealtimeTestAccess::inotify_only(realtime);
    realtime.on_event = events.callback();
  }
  std::shared_ptr<Scanner> scanner = std::make_shared<Scanner>(nullptr, nullptr);
  EventLog events;
  TempDir data;
  Realtime realtime{scanner, nullptr, data / "data"};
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

// An archive bomb is small, but its scan takes seconds: a plain file queued
// with an archive (before it in the queue's order) must not wait behind it.
TEST(RealtimeLanes, PlainFileIsNotHeldUpByAnArchiveQueuedWithIt) {
  const struct {
    const char* name;
    std::string content;
  } archives[] = {
      {"archive", stored_zip({{"member.txt", "x"}})},
      {"empty archive", ZipBuilder().build()},
  };
  for (const auto& c : archives) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string archive = (dir / "archive.zip").string();
    write_bytes(archive, c.content);
    const std::string plain = (dir / "plain.txt").string();
    write_bytes(plain, "plain text");

    StubService stub(std::make_shared<Scanner>(nullptr, nullptr));
    Gate gate;
    RealtimeTestAccess::scan_with(*stub.realtime,
                                  [&, log = stub.scans.scanner()](const std::string& path) {
                                    Threat threat = log(path);
                                    if (path == archive) gate.wait();
                                    return threat;
                                  });
    ASSERT_TRUE(stub.realtime->start());
    stub.realtime->enqueue(archive);
    stub.realtime->enqueue(plain);
    EXPECT_TRUE(stub.scans.wait_for(plain, kSmallFileBound))
        << "the plain file waited behind the archive";
    EXPECT_TRUE(stub.scans.wait_for(archive, kSmallFileBound)) << "the archive was not scanned";
    gate.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(internal::kQuietMs) + 500ms);
    stub.realtime->stop();
    EXPECT_EQ(stub.scans.count(archive), 1u);
    EXPECT_EQ(stub.scans.count(plain), 1u);
  }
}

// A user who writes archives without end delays another user's archive by at
// most the one being scanned: the long-scan lane takes the files by turns of
// their owners.
TEST(RealtimeLanes, OwnersTakeTurnsInTheLongScanLane) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kBomber = 65534;
  constexpr uid_t kOther = 65533;
  TempDir dir;
  std::vector<std::string> bombs;
  for (int i = 0; i < 4; ++i) {
    bombs.push_back((dir / ("bomb-" + std::to_string(i) + ".zip")).string());
    write_bytes(bombs.back(), stored_zip({{"member.txt", std::to_string(i)}}));
    ASSERT_EQ(::chown(bombs.back().c_str(), kBomber, kBomber), 0);
  }
  const std::string other = (dir / "other.zip").string();
  write_bytes(other, stored_zip({{"member.txt", "other"}}));
  ASSERT_EQ(::chown(other.c_str(), kOther, kOther), 0);

  StubService stub(std::make_shared<Scanner>(nullptr, nullptr));
  Gate gate;
  RealtimeTestAccess::scan_with(*stub.realtime,
                                [&, log = stub.scans.scanner()](const std::string& path) {
                                  Threat threat = log(path);
                                  if (path == bombs[0]) gate.wait();
                                  return threat;
                                });
  ASSERT_TRUE(stub.realtime->start());
  // The first bomb is being scanned (held) when the other files join the lane.
  stub.realtime->enqueue(bombs[0]);
  ASSERT_TRUE(stub.scans.wait_for(bombs[0], kSmallFileBound));
  for (size_t i = 1; i < bombs.size(); ++i) stub.realtime->enqueue(bombs[i]);
  stub.realtime->enqueue(other);
  const auto deadline = Clock::now() + kSmallFileBound;
  while (RealtimeTestAccess::waiting_long_scans(*stub.realtime) < bombs.size() &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(RealtimeTestAccess::waiting_long_scans(*stub.realtime), bombs.size())
      << "the rest of the bombs and the other archive did not join the long-scan lane";
  gate.open();
  ASSERT_TRUE(stub.scans.wait_for_distinct(bombs.size() + 1, kSmallFileBound));
  stub.realtime->stop();
  EXPECT_LT(stub.scans.times(other).at(0), stub.scans.times(bombs[1]).at(0))
      << "the other user's archive waited behind more than the bomb being scanned";
  for (const std::string& path : stub.scans.distinct())
    EXPECT_EQ(stub.scans.count(path), 1u) << path;
}

// The real scanner, no seam: a small archive bomb that takes many seconds to
// extract holds up no EICAR file queued after it, and `stop` ends its scan.
TEST(RealtimeLanes, ArchiveBombHoldsUpNoPlainFileAndStopEndsItsScan) {
  TempDir dir;
  const std::string bomb = (dir / "bomb.zip").string();
  write_bytes(bomb, zero_bomb(96, 32u << 20).build());  // 3 GiB once extracted, 3 MiB packed
  ASSERT_LT(static_cast<int64_t>(fs::file_size(bomb)), internal::kLargeFileBytes)
      << "the bomb must be small, so that only its kind sends it to the long-scan lane";
  const std::string eicar_file = (dir / "eicar.com").string();
  write_bytes(eicar_file, eicar());

  RealScannerService service;
  Realtime& realtime = service.realtime;
  ASSERT_TRUE(realtime.start());
  realtime.enqueue(bomb);
  realtime.enqueue(eicar_file);
  ASSERT_TRUE(service.events.wait_for_count(1, kSmallFileBound))
      << "the EICAR file waited behind the bomb";
  EXPECT_EQ(service.events.events().at(0).path, eicar_file);

  // The bomb's extraction is well under way (it takes tens of seconds).
  std::this_thread::sleep_for(500ms);
  const auto before = Clock::now();
  realtime.stop();
  // A stop still waits for the member in hand: up to one step of inflating
  // and the hash of one 32 MiB member, over a second under ThreadSanitizer,
  // against the tens of seconds of the whole extraction.
  EXPECT_LT(Clock::now() - before, 4000ms) << "stop waited for the bomb's extraction";
  EXPECT_EQ(service.events.events().size(), 1u);
}

// The small lane goes by what its scan reads, not by an earlier look: a file
// that its owner changes through a descriptor held open, between the lane's
// opening it and its scan, still goes on to the long-scan lane, and an
// archive bomb made so holds up no EICAR file queued after it.
TEST(RealtimeLanes, AFileChangedBeforeItsScanInTheSmallLaneStillGoesToTheLongScanLane) {
  std::string bomb = zero_bomb(96, 32u << 20).build();  // 3 GiB once extracted
  bomb[0] = 'X';  // no archive to look at, until the owner puts the 'P' back
  const struct {
    const char* name;
    std::string content;
    void (*change)(int fd);
  } cases[] = {
      {"an archive bomb's first byte put back", bomb,
       [](int fd) { ASSERT_EQ(::pwrite(fd, "P", 1, 0), 1); }},
      {"grown past the small lane's bound",
       "plain text",
       [](int fd) { ASSERT_EQ(::ftruncate(fd, internal::kLargeFileBytes + 1), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Due together with the EICAR file, and taken before it (by name).
    const std::string changed = (dir / "a-changed").string();
    write_bytes(changed, c.content);
    const int held = ::open(changed.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string eicar_file = (dir / "z-eicar.com").string();
    write_bytes(eicar_file, eicar());

    RealScannerService service;
    Realtime& realtime = service.realtime;
    EventLog& events = service.events;
    std::mutex mutex;
    std::vector<bool> lanes;  // of the changed file's scans: small lane or not
    RealtimeTestAccess::before_lane_scan(realtime, [&](const std::string& path, bool small) {
      if (path != changed) return;
      std::lock_guard lock(mutex);
      if (lanes.empty()) c.change(held);
      lanes.push_back(small);
    });
    ASSERT_TRUE(realtime.start());
    realtime.enqueue(changed);
    realtime.enqueue(eicar_file);
    if (events.wait_for_count(1, kSmallFileBound)) {
      EXPECT_EQ(events.events().at(0).path, eicar_file);
    } else {
      ADD_FAILURE() << "the EICAR file was held up";
    }
    const auto deadline = Clock::now() + kSmallFileBound;
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (lanes.size() >= 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto before = Clock::now();
    realtime.stop();
    EXPECT_LT(Clock::now() - before, 1000ms) << "stop waited for a scan";
    std::lock_guard lock(mutex);
    EXPECT_EQ(lanes, (std::vector<bool>{true, false})) << "scanned in the small lane";
    ::close(held);
  }
}

}  // namespace
}  // namespace av::test
