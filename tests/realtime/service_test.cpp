// The queue and the worker of the real-time service driven through `enqueue`,
// `act` and `handle`, with the monitor on inotify without watch folders so that
// nothing outside the test is watched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_state.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "service_fixtures.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The process's data folder is fixed on first use: every test of this suite
/// shares one, set before any test runs, so that no test reaches the user's
/// own; the services under test each have another.
class DataFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    env_ = std::make_unique<ScopedEnv>("AV_DATA_DIR", (dir_->path() / "data").string());
    ASSERT_EQ(path_str(data_dir()), (dir_->path() / "data").string());
  }
  void TearDown() override {
    env_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScopedEnv> env_;
};
const auto* const kDataFolder = ::testing::AddGlobalTestEnvironment(new DataFolder);

TEST(RealtimeQueue, FileRewrittenEveryHalfSecondIsScannedOnceAfterItsLastWrite) {
  TempDir dir;
  const std::string path = (dir / "busy").string();
  write_bytes(path, "x");
  StubService stub;
  ScanLog& scans = stub.scans;
  auto& realtime = stub.realtime;
  ASSERT_TRUE(realtime->start());

  Clock::time_point last_write;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(500ms);
    last_write = Clock::now();
    realtime->enqueue(path);
  }
  EXPECT_EQ(scans.count(path), 0u) << "scanned while it was still being written";
  ASSERT_TRUE(scans.wait_for(path, 3000ms));
  std::this_thread::sleep_for(400ms);
  const auto times = scans.times(path);
  ASSERT_EQ(times.size(), 1u);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(times[0] - last_write);
  EXPECT_GE(delay.count(), 1499) << "scanned before it was quiet (times are whole milliseconds)";
  EXPECT_LT(delay.count(), 2500) << "not scanned soon after it fell due";
}

// A service skips its own data folder (the one its owner gave it), whatever
// the process's data folder is: paths in it, paths whose text merely begins
// with it, and paths in it named with its link resolved.
TEST(RealtimeQueue, PathsInTheServicesDataFolderAreNeverScanned) {
  TempDir dir;
  fs::create_directories(dir / "real-data" / "sub");
  fs::create_directories(dir / "real-data-sibling");
  fs::create_directory_symlink(dir / "real-data", dir / "data");
  const std::string process_data = path_str(data_dir());
  ASSERT_FALSE(process_data.starts_with(dir.path().string()));

  const struct {
    std::string path;
    bool scanned;
  } cases[] = {
      {(dir / "data" / "sub" / "file").string(), false},
      {(dir / "real-data" / "sub" / "file").string(), false},
      {(dir / "real-data-sibling" / "file").string(), false},
      {(dir / "real-datax").string(), false},
      {(dir / "outside").string(), true},
      {process_data + "/file", true},
  };
  for (const auto& c : cases) write_bytes(c.path, "x");

  ScanLog scans;
  EventLog events;
  Realtime realtime(nullptr, nullptr, dir / "data");
  RealtimeTestAccess::scan_with(realtime, scans.scanner());
  RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = events.callback();
  for (const auto& c : cases) {
    EXPECT_EQ(realtime.in_data_folder(c.path), !c.scanned) << c.path;
    scans.answer(c.path, Verdict::Malware);
  }
  EXPECT_FALSE(realtime.in_data_folder(""));

  ASSERT_TRUE(realtime.start());
  for (const auto& c : cases) realtime.enqueue(c.path);
  for (const auto& c : cases) {
    if (c.scanned) {
      EXPECT_TRUE(scans.wait_for(c.path, 3000ms)) << c.path;
    }
  }
  realtime.stop();
  for (const auto& c : cases) EXPECT_EQ(scans.count(c.path), c.scanned ? 1u : 0u) << c.path;
  EXPECT_EQ(events.events().size(), 2u);
  std::error_code ec;
  fs::remove(process_data + "/file", ec);
}

TEST(RealtimeQueue, OnlyExistingRegularFilesAreScannedAndThreatsReported) {
  TempDir dir;
  fs::create_directories(dir / "folder");
  const std::string malware = (dir / "malware").string();
  const std::string suspicious = (dir / "suspicious").string();
  const std::string clean = (dir / "clean").string();
  const std::string failing = (dir / "failing").string();
  for (const auto& path : {malware, suspicious, clean, failing}) write_bytes(path, "x");
  // A queued path that is a link names no file that changed: the target's
  // own events bring it.
  fs::create_symlink(malware, dir / "link");

  StubService stub;
  ScanLog& scans = stub.scans;
  EventLog& events = stub.events;
  auto& realtime = stub.realtime;
  scans.answer(malware, Verdict::Malware);
  scans.answer((dir / "link").string(), Verdict::Malware);
  scans.answer(suspicious, Verdict::Suspicious);
  scans.answer(failing, Verdict::Error);  // the scan throws
  ASSERT_TRUE(realtime->start());
  for (const auto& path : {failing, (dir / "folder").string(), (dir / "missing").string(), malware, suspicious,
                           clean, (dir / "link").string()}) {
    realtime->enqueue(path);
  }
  ASSERT_TRUE(events.wait_for_count(2, 3000ms));
  ASSERT_TRUE(scans.wait_for(clean, 1000ms));
  realtime->stop();

  EXPECT_EQ(scans.distinct(), (std::set<std::string>{malware, suspicious, clean, failing}));
  std::map<std::string, RealtimeEvent> by_path;
  for (const auto& event : events.events()) by_path[event.path] = event;
  ASSERT_EQ(by_path.size(), 2u);
  EXPECT_EQ(by_path[malware].threat.verdict, Verdict::Malware);
  EXPECT_EQ(by_path[suspicious].threat.verdict, Verdict::Suspicious);
  for (const auto& [path, event] : by_path) {
    EXPECT_FALSE(event.blocked) << path;
    EXPECT_FALSE(event.quarantined) << path << ": no store";
  }
}

TEST(RealtimeQueue, StopDropsWaitingPathsAndRepeatedCallsChangeNothing) {
  TempDir dir;
  const std::string path = (dir / "file").string();
  write_bytes(path, "x");
  StubService stub;
  ScanLog& scans = stub.scans;
  auto& realtime = stub.realtime;
  EXPECT_EQ(realtime->mode(), "off");
  ASSERT_TRUE(realtime->start());
  EXPECT_TRUE(realtime->running);
  EXPECT_EQ(realtime->mode(), "watch");
  ASSERT_TRUE(realtime->start());
  EXPECT_EQ(realtime->mode(), "watch");

  realtime->enqueue(path);
  realtime->stop();
  EXPECT_FALSE(realtime->running);
  EXPECT_EQ(realtime->mode(), "off");
  realtime->stop();

  ASSERT_TRUE(realtime->start());
  const std::string later = (dir / "later").string();
  write_bytes(later, "x");
  realtime->enqueue(later);
  ASSERT_TRUE(scans.wait_for(later, 3000ms));
  EXPECT_EQ(scans.count(path), 0u) << "a path dropped by stop came back";
}

// Twice the cap within one burst: what does not fit as a path is scanned
// through its folder, so every file is scanned.
TEST(RealtimeQueue, BurstPastTheCapLosesNoPath) {
  TempDir dir;
  constexpr int kFolders = 50;
  constexpr int kPerFolder = 2000;
  std::vector<std::string> paths;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = dir / std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < kPerFolder; ++i) {
      paths.push_back((folder / std::to_string(i)).string());
      const int fd = ::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  StubService stub;
  ScanLog& scans = stub.scans;
  auto& realtime = stub.realtime;
  ASSERT_TRUE(realtime->start());
  for (const auto& path : paths) realtime->enqueue(path);
  EXPECT_GT(realtime->counters().paths_past_cap, 0u);
  ASSERT_TRUE(scans.wait_for_distinct(paths.size(), 20'000ms));
  const std::set<std::string> scanned = scans.distinct();
  for (const auto& path : paths) ASSERT_TRUE(scanned.count(path)) << path;
}

// Past both caps (paths, then folders) a change is kept only as a rescan of
// the watch folders: once quiet, every regular file below them is scanned,
// except in the folders the watches leave out.
TEST(RealtimeQueue, BurstPastEveryCapRescansTheWatchFolders) {
  TempDir dir;
  const fs::path watched = dir / "watched";
  fs::create_directories(watched / "sub");
  fs::create_directories(watched / ".git");
  const std::vector<std::string> real = {(watched / "a").string(), (watched / "sub" / "b").string()};
  for (const auto& path : real) write_bytes(path, "x");
  const std::string skipped = (watched / ".git" / "c").string();
  write_bytes(skipped, "x");

  StubService stub;
  stub.realtime->set_watch_paths({watched.string()});
  ASSERT_TRUE(stub.realtime->start());
  // Paths and folders that exist nowhere fill both caps.
  for (size_t i = 0; i < internal::kMaxWaitingPaths; ++i) stub.realtime->enqueue("/nowhere/" + std::to_string(i));
  for (size_t i = 0; i < internal::kMaxWaitingFolders; ++i) {
    stub.realtime->enqueue("/nowhere-" + std::to_string(i) + "/f");
  }
  // This change can no longer be kept by its path or its folder.
  stub.realtime->enqueue(real[0]);
  // After the sweeps of 10,000 folders, which a loaded machine makes slow.
  for (const auto& path : real) EXPECT_TRUE(stub.scans.wait_for(path, 15'000ms)) << path;
  EXPECT_FALSE(stub.scans.wait_for(skipped, 300ms));
}

TEST(RealtimeQueue, StopEndsALongScanEarly) {
  TempDir dir;
  const fs::path big = dir / "big";
  {
    // A sparse file: reading it is fast for the kernel, hashing it is not.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 3ll << 30), 0);  // below the size that is refused unread
    ::close(fd);
  }
  // Above the content-scan limit: hashed in chunks that look at the cancel flag.
  Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), nullptr, dir / "data");
  RealtimeTestAccess::inotify_only(realtime);
  ASSERT_TRUE(realtime.start());
  realtime.enqueue(big.string());
  std::this_thread::sleep_for(2200ms);  // the scan is running
  const auto before = Clock::now();
  realtime.stop();
  EXPECT_LT(Clock::now() - before, 1500ms);
}

TEST(RealtimeAct, QuarantinesOnlyMalwareAndOnlyWhenAutoQuarantineIsOn) {
  const struct {
    Verdict verdict;
    bool auto_quarantine;
    bool blocked;
    bool quarantined;
  } cases[] = {
      {Verdict::Malware, true, false, true},
      {Verdict::Malware, true, true, true},
      {Verdict::Malware, false, false, false},
      {Verdict::Suspicious, true, false, false},
      {Verdict::Suspicious, false, true, false},
  };
  for (const auto& c : cases) {
    StoreFixture fixture;
    const std::string path = fixture.write_eicar("found");
    EventLog events;
    Realtime realtime(nullptr, fixture.store, fixture.data());
    realtime.on_event = events.callback();
    realtime.auto_quarantine = c.auto_quarantine;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const FileState found = FileState::of(st);
    realtime.act(path, verdict_for(path, c.verdict), c.blocked, &found);

    const auto got = events.events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, path);
    EXPECT_EQ(got[0].threat.verdict, c.verdict);
    EXPECT_EQ(got[0].blocked, c.blocked);
    EXPECT_EQ(got[0].quarantined, c.quarantined);
    EXPECT_EQ(fs::exists(path), !c.quarantined);
    EXPECT_EQ(fixture.store->list().size(), c.quarantined ? 1u : 0u);
  }
}

TEST(RealtimeAct, FailedQuarantineIsStillReported) {
  StoreFixture fixture;
  EventLog events;
  Realtime realtime(nullptr, fixture.store, fixture.data());
  realtime.on_event = events.callback();
  // Found, then removed before the report.
  const std::string missing = fixture.write_eicar("gone");
  struct stat st;
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  const FileState found = FileState::of(st);
  ASSERT_TRUE(fs::remove(missing));
  realtime.act(missing, verdict_for(missing, Verdict::Malware), false, &found);
  Realtime without_store(nullptr, nullptr, fixture.data());
  // No callback: nothing to call.
  without_store.act(missing, verdict_for(missing, Verdict::Malware), false, &found);
  const auto got = events.events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].quarantined);
}

// Only the file that was scanned is ever moved: a report that does not say
// which file it found, or that has no path leading to it, quarantines
// nothing, whatever its path names now.
TEST(RealtimeAct, NothingIsQuarantinedWithoutTheFileFound) {
  StoreFixture fixture;
  const std::string path = fixture.write_eicar("named");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileState found = FileState::of(st);
  const struct {
    const char* name;
    const FileState* found;
    bool named;
  } cases[] = {
      {"no file found", nullptr, true},
      {"no path to it", &found, false},
  };
  for (const auto& c : cases) {
    EventLog events;
    Realtime realtime(nullptr, fixture.store, fixture.data());
    realtime.on_event = events.callback();
    realtime.act(path, verdict_for(path, Verdict::Malware), true, c.found, c.named);
    const auto got = events.events();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_FALSE(got[0].quarantined) << c.name;
    EXPECT_TRUE(got[0].blocked) << c.name;
    EXPECT_TRUE(fs::exists(path)) << c.name;
    EXPECT_TRUE(fixture.store->list().empty()) << c.name;
  }
}

TEST(RealtimeWorker, RealScanOfEicarIsQuarantinedAndReported) {
  StoreFixture fixture;
  const std::string path = fixture.write_eicar("eicar.com");
  EventLog events;
  Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), fixture.store, fixture.data());
  RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = events.callback();
  ASSERT_TRUE(realtime.start());
  realtime.enqueue(path);
  ASSERT_TRUE(events.wait_for_count(1, 4000ms));
  const RealtimeEvent event = events.events()[0];
  EXPECT_EQ(event.path, path);
  EXPECT_EQ(event.threat.verdict, Verdict::Malware);
  EXPECT_TRUE(event.quarantined);
  EXPECT_FALSE(fs::exists(path));
}

// The worker's scan must read afresh: a write through a shared mapping can
// leave everything that the result cache compares unchanged.
TEST(RealtimeWorker, ScansBypassTheResultCache) {
  StoreFixture fixture;
  const std::string path = fixture.write_eicar("mapped");
  auto scanner = std::make_shared<Scanner>(nullptr, nullptr);
  // What the cache would hold had the content changed unseen: a clean result
  // for the file's present state.
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const FileState state = FileState::of(st);
  ScanCacheEntry stale;
  stale.size = state.size;
  stale.mtime = state.mtime;
  stale.ctime = state.ctime;
  stale.device = state.device;
  stale.inode = state.inode;
  stale.threat = verdict_for(path, Verdict::Clean);
  scanner->cache.store(path, stale);
  ASSERT_EQ(scanner->scan_file(path).verdict, Verdict::Clean) << "the planted result does not answer";

  EventLog events;
  Realtime realtime(scanner, fixture.store, fixture.data());
  RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = events.callback();
  ASSERT_TRUE(realtime.start());
  realtime.enqueue(path);
  ASSERT_TRUE(events.wait_for_count(1, 4000ms));
  EXPECT_EQ(events.events()[0].threat.verdict, Verdict::Malware);
}

TEST(RealtimeHandle, ScansOnePathAndReportsWhetherToAllow) {
  TempDir dir;
  const std::string malware = (dir / "m").string();
  const std::string suspicious = (dir / "s").string();
  const std::string clean = (dir / "c").string();
  for (const auto& path : {malware, suspicious, clean}) write_bytes(path, "x");
  StubService stub;
  stub.scans.answer(malware, Verdict::Malware);
  stub.scans.answer(suspicious, Verdict::Suspicious);
  EventLog& events = stub.events;
  auto& realtime = stub.realtime;

  const struct {
    std::string path;
    bool with_allow;
    bool allowed;
    size_t events;
    bool blocked;
  } cases[] = {
      {clean, true, true, 0, false},
      {malware, true, false, 1, true},
      {malware, false, true, 2, false},
      {suspicious, true, false, 3, false},
      {(dir / "missing").string(), true, true, 3, false},
  };
  for (const auto& c : cases) {
    bool allow = true;
    realtime->handle(c.path, c.with_allow ? &allow : nullptr);
    EXPECT_EQ(allow, c.allowed) << c.path;
    const auto got = events.events();
    ASSERT_EQ(got.size(), c.events) << c.path;
    if (c.events > 0) {
      EXPECT_EQ(got.back().blocked, c.blocked) << c.path;
    }
  }
}

// A report of the execution check runs on a detached thread that uses the
// service: stop and the destructor wait for it.
TEST(RealtimeReports, StopAndDestructorWaitForReportingThreads) {
  for (const bool by_stop : {true, false}) {
    std::atomic<bool> finished{false};
    {
      Realtime realtime(nullptr, nullptr, "/nonexistent-data");
      RealtimeTestAccess::inotify_only(realtime);
      realtime.on_event = [&](const RealtimeEvent&) {
        std::this_thread::sleep_for(300ms);
        finished = true;
        throw std::runtime_error("a callback that fails ends nothing");
      };
      ASSERT_TRUE(realtime.start());
      RealtimeTestAccess::report_detached(realtime, "/x", verdict_for("/x", Verdict::Malware), true);
      if (by_stop) {
        realtime.stop();
        EXPECT_TRUE(finished) << "stop returned while a report was running";
      }
    }
    EXPECT_TRUE(finished);
  }
}

// Every execution of another malware file brings a report: a flood of them is
// delivered whole by a few threads, not by a thread each.
TEST(RealtimeReports, AFloodIsReportedByFewThreads) {
  constexpr int kReports = 24;
  std::atomic<int> reporting{0};
  std::atomic<int> most{0};
  EventLog events;
  Realtime realtime(nullptr, nullptr, "/nonexistent-data");
  realtime.on_event = [&, log = events.callback()](const RealtimeEvent& event) {
    const int now = ++reporting;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --reporting;
    log(event);
  };
  for (int i = 0; i < kReports; ++i) {
    const std::string path = "/flood/" + std::to_string(i);
    RealtimeTestAccess::report_detached(realtime, path, verdict_for(path, Verdict::Malware), true);
  }
  ASSERT_TRUE(events.wait_for_count(kReports, 5000ms));
  EXPECT_LE(most.load(), static_cast<int>(internal::kMaxReporters));
  std::set<std::string> paths;
  for (const auto& event : events.events()) paths.insert(event.path);
  EXPECT_EQ(paths.size(), static_cast<size_t>(kReports)) << "every report arrives once";
}

}  // namespace
}  // namespace av::test
