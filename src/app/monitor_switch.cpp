#include "app/app.hpp"
#include "app/internal/settings_file.hpp"
#include "foundation/json.hpp"
#include "realtime/realtime.hpp"

namespace av {

App::MonitorWish App::monitor_wish_locked() const {
  MonitorWish wish;
  wish.run = !monitor_closed && owner && json_bool(settings_json, internal::kRealtime, true);
  wish.watch_paths = json_strings(settings_json, internal::kWatchPaths, {});
  return wish;
}

void App::apply_monitor() {
  std::unique_lock lock(state_mutex);
  const uint64_t request = ++monitor_requests;
  if (monitor_switch_busy) {
    // The thread at work decides again after its switch and so covers this
    // request; waiting here holds no lock.
    monitor_switched.wait(lock, [&] { return monitor_requests_done >= request; });
    return;
  }
  monitor_switch_busy = true;
  try {
    while (monitor_requests_done < monitor_requests) {
      const uint64_t covered = monitor_requests;
      const MonitorWish wish = monitor_wish_locked();
      lock.unlock();
      switch_monitor(wish);
      lock.lock();
      monitor_requests_done = covered;
      monitor_switched.notify_all();
    }
  } catch (...) {
    // No thread may wait for ever on a switch that failed: its requests count
    // as done, and the next request decides afresh.
    if (!lock.owns_lock()) lock.lock();
    monitor_requests_done = monitor_requests;
    monitor_switch_busy = false;
    monitor_switched.notify_all();
    throw;
  }
  monitor_switch_busy = false;
}

void App::switch_monitor(const MonitorWish& wish) {
  // Changed folders restart a running inotify monitor: they are handed over
  // before a start, and after a stop, never to a monitor about to end.
  if (wish.run) {
    // A monitor that failed for good shows "off": asking for protection
    // again starts it afresh.
    if (realtime->running && realtime->mode() == "off") realtime->stop();
    realtime->set_watch_paths(wish.watch_paths);
    if (!realtime->running) realtime->start();
  } else {
    if (realtime->running) realtime->stop();
    realtime->set_watch_paths(wish.watch_paths);
  }
}

}  // namespace av
