#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>

namespace av::internal {

/// Milliseconds of the steady clock: quiet periods must not move when the
/// wall clock is set.
inline int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/// Nanoseconds since the Unix epoch on the wall clock, the clock the kernel
/// stamps file times from.
inline int64_t wall_ns() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// A source of `wall_ns` readings; tests hand in their own times.
using WallClock = std::function<int64_t()>;

}  // namespace av::internal
