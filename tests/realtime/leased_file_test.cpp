// A file that another user's lease keeps from being opened without waiting is
// not waited for, nor forgotten: real time reads it again once the lease is
// gone (the kernel takes it away after the lease-break time).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "quarantine/quarantine.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "service_fixtures.hpp"
#include "support/lease_holder.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"
#include "support/wait_until.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealtimeLeases, AFileALeaseKeptFromItsScanIsReadOnceTheLeaseIsGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the lease is another user's";
  constexpr auto kRetry = 3s;
  TempDir dir;
  fs::permissions(dir.path(), static_cast<fs::perms>(0755));
  const fs::path file = dir / "user" / "leased.com";
  fs::create_directories(file.parent_path());
  write_bytes(file, eicar());
  ASSERT_TRUE(give_to_unprivileged(file.parent_path()));

  EventLog events;
  Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr),
                    std::make_shared<Quarantine>(dir / "data" / "quarantine"), dir / "data");
  RealtimeTestAccess::inotify_only(realtime);
  RealtimeTestAccess::retry_leased_files_after(realtime, kRetry);
  realtime.on_event = events.callback();
  ASSERT_TRUE(realtime.start());
  {
    const LeaseHolder holder({file});
    ASSERT_EQ(holder.error(), "");
    realtime.enqueue(file.string());
    // The lane met the lease and put the file back for its retry, which
    // falls due later than a fresh event would.
    ASSERT_TRUE(wait_until(
        [&] {
          const std::optional<int64_t> due = RealtimeTestAccess::next_path_due_in(realtime);
          return due && *due > internal::kQuietMs;
        },
        std::chrono::milliseconds(internal::kQuietMs) + 5s, 10ms))
        << "the leased file was not put back for a later read";
    EXPECT_TRUE(events.events().empty());
  }
  ASSERT_TRUE(events.wait_for_count(1, kRetry + 5s)) << "the file was forgotten";
  EXPECT_EQ(events.events()[0].path, file.string());
  EXPECT_TRUE(events.events()[0].quarantined);
  EXPECT_FALSE(fs::exists(file));
  realtime.stop();
}

}  // namespace
}  // namespace av::test
