#include "realtime/internal/lease_break.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "foundation/files.hpp"

namespace av::internal {
namespace {

/// An administrator's setting longer than this is read as this: a file
/// would otherwise wait for its scan for as long as anyone likes.
constexpr int64_t kMaxLeaseBreakSeconds = 3'600;

}  // namespace

int64_t lease_retry_ms() {
  const std::string text = read_file("/proc/sys/fs/lease-break-time", 64);
  int64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end == text.data() || seconds < 0) {
    return kDefaultLeaseBreakMs + kLeaseRetryMarginMs;
  }
  return std::min(seconds, kMaxLeaseBreakSeconds) * 1000 + kLeaseRetryMarginMs;
}

}  // namespace av::internal
