// The local server's worker pool: the count of connections waiting for a
// worker, which idle connections look at to give way, and its shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "frontend/internal/connection_pool.hpp"

namespace av::internal {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionPool, CountsTheJobsNoWorkerHasTakenAndRunsThemAllBeforeItEnds) {
  std::atomic<size_t> waiting{0};
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started;
  {
    const std::unique_ptr<ConnectionPool> pool = ConnectionPool::start(1, waiting, nullptr);
    ASSERT_TRUE(pool);
    pool->enqueue([&] {
      first_started.set_value();
      released.wait();
      ++ran;
    });
    ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.load(), 0u);
    for (int i = 0; i < 3; ++i) pool->enqueue([&] { ++ran; });
    // The one worker is busy: all three wait, and stay counted until taken.
    EXPECT_EQ(waiting.load(), 3u);
    release.set_value();
    pool->shutdown();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(waiting.load(), 0u);
  }
}

TEST(ConnectionPool, AJobThatThrowsLeavesItsWorkerServing) {
  std::atomic<size_t> waiting{0};
  std::atomic<int> ran{0};
  {
    const std::unique_ptr<ConnectionPool> pool = ConnectionPool::start(1, waiting, nullptr);
    ASSERT_TRUE(pool);
    pool->enqueue([] { throw std::runtime_error("broken connection"); });
    pool->enqueue([&] { ++ran; });
  }  // the destructor shuts down
  EXPECT_EQ(ran.load(), 1);
}

/// Starts threads as `std::thread` does, except the `fail_at`-th (from 1),
/// which fails as when the system has no thread left to give; counts the
/// threads whose body is running.
class FailingStarts {
 public:
  explicit FailingStarts(int fail_at) : fail_at_(fail_at) {}

  StartThread starter() {
    return [this](std::function<void()> body) {
      if (++calls_ == fail_at_) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread([this, body = std::move(body)] {
        ++running_;
        body();
        --running_;
      });
    };
  }
  int calls() const { return calls_.load(); }
  int running() const { return running_.load(); }

 private:
  const int fail_at_;
  std::atomic<int> calls_{0};
  std::atomic<int> running_{0};
};

TEST(ConnectionPool, AThreadThatCannotBeStartedFailsThePoolAfterJoiningThoseThatStarted) {
  // Before, the threads already started were destroyed joinable, which ends
  // the process. The first, a middle and the last thread fail in turn.
  for (const int fail_at : {1, 3, 8}) {
    FailingStarts starts(fail_at);
    std::atomic<size_t> waiting{0};
    std::string reason;
    const std::unique_ptr<ConnectionPool> pool =
        ConnectionPool::start(8, waiting, &reason, starts.starter());
    EXPECT_FALSE(pool) << fail_at;
    EXPECT_EQ(starts.calls(), fail_at);
    // Joined, so no body runs any more.
    EXPECT_EQ(starts.running(), 0) << fail_at;
    EXPECT_NE(reason.find("its worker threads could not be started ("), std::string::npos)
        << reason;
  }
  // With every thread started the pool serves.
  FailingStarts none(9);
  std::atomic<size_t> waiting{0};
  const std::unique_ptr<ConnectionPool> pool =
      ConnectionPool::start(8, waiting, nullptr, none.starter());
  ASSERT_TRUE(pool);
  std::promise<void> ran;
  pool->enqueue([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace av::internal
