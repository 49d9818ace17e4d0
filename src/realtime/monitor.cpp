#include <poll.h>

#include <cerrno>
#include <mutex>

#include "realtime/internal/clock.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"

namespace av {
namespace {

/// The monitor looks at its stop conditions at least this often.
constexpr int kPollTimeoutMs = 1000;

}  // namespace

void Realtime::run_linux() {
  try {
    if (::geteuid() != 0 || inotify_only_ || !run_fanotify()) run_inotify();
  } catch (...) {
    // Nothing here may end the process; the monitor just stops watching.
  }
  blocking = false;
  // Also when the set-up failed before choosing: `start` must not wait in vain.
  announce_mode();
}

bool Realtime::event_loop(int event_fd, const std::function<void()>& handle_ready) {
  const int wake_fd = stop_fd.get();
  while (!monitor_should_end()) {
    // A negative descriptor is ignored by poll: no event descriptor, or no
    // wake-up descriptor (then the timeout brings the stop).
    struct pollfd fds[2] = {{wake_fd, POLLIN, 0}, {event_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kPollTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) handle_ready();
    // An event descriptor in error would wake every poll at once for ever.
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

void Realtime::enqueue(const std::string& path) {
  if (in_data_folder(path)) return;
  std::lock_guard lock(queue_mutex);
  // No wake-up: the path is due only after the quiet period, and the worker
  // plans its next wake-up from the queue.
  pending->add(path, internal::steady_ms());
}

void Realtime::enqueue_rescan() {
  std::lock_guard lock(queue_mutex);
  pending->request_rescan(internal::steady_ms());
}

}  // namespace av
