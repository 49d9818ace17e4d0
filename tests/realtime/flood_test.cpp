// One user's flood of detected files against real time with a real store on
// disk: another owner's find is quarantined by turns, not after the flood.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "quarantine/quarantine.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "service_fixtures.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A fresh folder below the working folder, which lies on the build's disk
/// rather than on the test's tmpfs: the store's syncs there cost what they
/// cost users. Nothing detectable goes there: other tests' root services
/// watch that disk.
class DiskFolder {
 public:
  DiskFolder() {
    std::string name = (fs::current_path() / "disk-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~DiskFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  DiskFolder(const DiskFolder&) = delete;
  DiskFolder& operator=(const DiskFolder&) = delete;
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

/// Writes the EICAR file `path` and gives it to `owner`.
void write_owned_eicar(const fs::path& path, uid_t owner) {
  write_bytes(path, eicar());
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

TEST(RealtimeFlood, AnotherOwnersFindGoesAheadOfAFloodOfQuarantines) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  constexpr uid_t kFlooder = 65534;
  constexpr uid_t kOther = 65533;
  constexpr int kFlood = 1000;
  // The store on disk; the detected files on the test's own tmpfs, where no
  // other test's real time sees them.
  const DiskFolder disk;
  const TempDir users;
  fs::create_directories(users / "flood");
  fs::create_directories(users / "other");
  std::vector<std::string> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back((users / "flood" / numbered("f", static_cast<uint64_t>(i))).string());
    write_owned_eicar(flood.back(), kFlooder);
  }
  const std::string find = (users / "other" / "find.com").string();
  write_owned_eicar(find, kOther);

  auto store = std::make_shared<Quarantine>(disk / "data" / "quarantine");
  EventLog events;
  Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), store, disk / "data");
  RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = events.callback();
  // Each flood file also takes a little time of its own, so that the flood
  // outlasts a quiet period on any disk.
  RealtimeTestAccess::before_lane_scan(realtime, [&](const std::string& path, bool) {
    if (path != find) std::this_thread::sleep_for(3ms);
  });
  ASSERT_TRUE(realtime.start());
  for (const std::string& path : flood) realtime.enqueue(path);
  ASSERT_TRUE(events.wait_for_count(1, std::chrono::milliseconds(internal::kQuietMs) + 10s));

  realtime.enqueue(find);
  std::this_thread::sleep_for(std::chrono::milliseconds(internal::kQuietMs));
  const size_t reported_when_due = events.events().size();
  ASSERT_TRUE(wait_until(
      [&] {
        for (const RealtimeEvent& event : events.events())
          if (event.path == find) return true;
        return false;
      },
      10s, 10ms))
      << "the find was not reported";
  const std::vector<RealtimeEvent> seen = events.events();
  size_t position = 0;
  while (seen[position].path != find) ++position;
  ASSERT_LT(position, static_cast<size_t>(kFlood)) << "the flood was over before the find was due";
  EXPECT_LE(position, reported_when_due + 3) << "the find waited behind the flood";
  EXPECT_TRUE(seen[position].quarantined);
  EXPECT_FALSE(fs::exists(find));

  ASSERT_TRUE(events.wait_for_count(kFlood + 1, 120s));
  realtime.stop();
  for (const RealtimeEvent& event : events.events()) EXPECT_TRUE(event.quarantined) << event.path;
  EXPECT_EQ(store->list().size(), static_cast<size_t>(kFlood + 1));
}

}  // namespace
}  // namespace av::test
