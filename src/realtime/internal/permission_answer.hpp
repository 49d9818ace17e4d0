#pragma once

#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace av::internal {

/// The answer to one execution-permission event. The program being executed
/// waits until it is written, so it is written on every path: an exception or
/// an early return before the verdict allows the execution. It may move to
/// another thread; only the object it moved to answers.
class PermissionAnswer {
 public:
  PermissionAnswer(int fanotify_fd, int event_fd) : fanotify_fd_(fanotify_fd), event_fd_(event_fd) {}
  ~PermissionAnswer() { send(FAN_ALLOW); }
  PermissionAnswer(PermissionAnswer&& other) noexcept
      : fanotify_fd_(other.fanotify_fd_), event_fd_(other.event_fd_), sent_(std::exchange(other.sent_, true)) {}
  PermissionAnswer& operator=(PermissionAnswer&&) = delete;
  PermissionAnswer(const PermissionAnswer&) = delete;
  PermissionAnswer& operator=(const PermissionAnswer&) = delete;

  /// Writes `response` (FAN_ALLOW or FAN_DENY); only the first call counts.
  void send(uint32_t response) {
    if (sent_) return;
    sent_ = true;
    const fanotify_response record{event_fd_, response};
    while (::write(fanotify_fd_, &record, sizeof record) < 0 && errno == EINTR) {
    }
  }

 private:
  int fanotify_fd_;
  int event_fd_;
  bool sent_ = false;
};

}  // namespace av::internal
