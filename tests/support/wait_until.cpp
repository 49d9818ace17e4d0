#include "support/wait_until.hpp"

#include <thread>

namespace av::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Short: some waits race a step of the other process that lasts a second.
  constexpr auto kPollInterval = std::chrono::milliseconds(2);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace av::test
