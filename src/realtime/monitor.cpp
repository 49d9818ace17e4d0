#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "foundation/reason.hpp"
#include "realtime/internal/clock.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"

namespace av {
namespace {

/// The monitor looks at its stop conditions at least this often.
constexpr int kPollTimeoutMs = 1000;
/// A monitor whose wait for events failed is set up again after this pause,
/// so that a failure that comes back at once cannot keep a processor busy.
constexpr int kMonitorRestartPauseMs = 1000;
/// A monitor that fails sooner than this after its set-up failed "at once".
constexpr int64_t kSettledMonitorRunMs = 60'000;
/// After this many failures in a row, each at once, the monitor is not set up
/// again before the next start: the cause is not passing, and the mode shows
/// "off" rather than a protection that is not there.
constexpr int kMaxQuickMonitorFailures = 3;

/// The line on standard error when a monitor stopped watching: `again` when it
/// is set up again.
std::string monitor_failure_line(const std::string& reason, bool again) {
  return again ? "Real-time protection: " + reason + "; setting the monitor up again.\n"
               : "Real-time protection is off: " + reason + ".\n";
}

}  // namespace

void Realtime::run_linux() {
  rescan_when_watching_ = false;
  try {
    int quick_failures = 0;
    while (!monitor_should_end()) {
      const int64_t set_up = internal::steady_ms();
      std::string reason;
      MonitorEnd end = MonitorEnd::Unavailable;
      if (::geteuid() == 0 && !inotify_only_) end = run_fanotify(&reason);
      if (end == MonitorEnd::Unavailable) end = run_inotify(&reason);
      if (end == MonitorEnd::Stopped || monitor_should_end()) break;
      quick_failures = internal::steady_ms() - set_up < kSettledMonitorRunMs ? quick_failures + 1 : 1;
      const bool again = end == MonitorEnd::Failed && quick_failures < kMaxQuickMonitorFailures;
      // Written before the mode shows "off", so that whoever sees it can read why.
      std::cerr << monitor_failure_line(reason, again) << std::flush;
      watching_ = false;
      blocking = false;
      if (!again) break;
      rescan_when_watching_ = true;
      // The mode shows "off" until the new set-up; a stop ends the pause.
      struct pollfd wake = {stop_fd.get(), POLLIN, 0};
      ::poll(&wake, 1, kMonitorRestartPauseMs);
    }
  } catch (const std::exception& e) {
    // Nothing here may end the process; the monitor just stops watching.
    std::cerr << monitor_failure_line(std::string("the monitor failed: ") + e.what(), false) << std::flush;
  } catch (...) {
    std::cerr << monitor_failure_line("the monitor failed", false) << std::flush;
  }
  watching_ = false;
  blocking = false;
  // Also when the set-up failed before choosing: `start` must not wait in vain.
  announce_mode();
}

int Realtime::poll_monitor(struct pollfd* fds, size_t count, int timeout_ms) {
  // Test seam: a wait that fails as a broken event descriptor makes it fail.
  if (failing_polls_.load() > 0 && failing_polls_.fetch_sub(1) > 0) {
    for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
    if (polls_fail_on_descriptor_) {
      fds[1].revents = POLLERR;
      return 1;
    }
    errno = EIO;
    return -1;
  }
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

bool Realtime::event_loop(int event_fd, const std::function<void()>& handle_ready, std::string* reason) {
  const int wake_fd = stop_fd.get();
  while (!monitor_should_end()) {
    // A negative descriptor is ignored by poll: no wake-up descriptor (then
    // the timeout brings the stop).
    struct pollfd fds[2] = {{wake_fd, POLLIN, 0}, {event_fd, POLLIN, 0}};
    const int ready = poll_monitor(fds, 2, kPollTimeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(reason, std::string("waiting for inotify events failed: ") + std::strerror(errno));
    }
    if (ready == 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) handle_ready();
    // An event descriptor in error would wake every poll at once for ever.
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      return fail(reason, "the inotify descriptor reported an error");
    }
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

void Realtime::begin_watching() {
  watching_ = true;
  // As after lost events: the watched tree is scanned again.
  if (std::exchange(rescan_when_watching_, false)) enqueue_rescan();
  announce_mode();
}

void Realtime::enqueue_rescan() {
  std::lock_guard lock(queue_mutex);
  pending->request_rescan(internal::steady_ms());
}

}  // namespace av
