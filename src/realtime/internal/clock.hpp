#pragma once

#include <chrono>
#include <cstdint>

namespace av::internal {

/// Milliseconds of the steady clock: quiet periods must not move when the
/// wall clock is set.
inline int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace av::internal
