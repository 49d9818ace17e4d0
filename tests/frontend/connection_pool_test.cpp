// The local server's worker pool: the count of connections waiting for a
// worker, which idle connections look at to give way, and its shutdown.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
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
    ConnectionPool pool(1, waiting);
    pool.enqueue([&] {
      first_started.set_value();
      released.wait();
      ++ran;
    });
    ASSERT_EQ(first_started.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.load(), 0u);
    for (int i = 0; i < 3; ++i) pool.enqueue([&] { ++ran; });
    // The one worker is busy: all three wait, and stay counted until taken.
    EXPECT_EQ(waiting.load(), 3u);
    release.set_value();
    pool.shutdown();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_EQ(waiting.load(), 0u);
  }
}

TEST(ConnectionPool, AJobThatThrowsLeavesItsWorkerServing) {
  std::atomic<size_t> waiting{0};
  std::atomic<int> ran{0};
  {
    ConnectionPool pool(1, waiting);
    pool.enqueue([] { throw std::runtime_error("broken connection"); });
    pool.enqueue([&] { ++ran; });
  }  // the destructor shuts down
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace av::internal
