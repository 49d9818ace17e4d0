/*
 * Checks the condition before the deadline, so one that already holds returns true even with a
 * zero timeout, on the calling thread.
 */
#include "support/wait_until.hpp"

#include <thread>

namespace av::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace av::test
