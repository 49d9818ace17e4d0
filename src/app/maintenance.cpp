#include "app/app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "app/internal/app_files.hpp"
#include "app/internal/settings_file.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"

namespace av {
namespace {

using internal::file_state;

/// Whether more than `period` has passed from `since` to `now`. A clock set
/// back behind `since` counts as passed: otherwise the heartbeat, the retries
/// and the updates would stop until the clock caught up again.
bool period_passed(int64_t now, int64_t since, int64_t period) {
  return now < since || now - since > period;
}

}  // namespace

/// What the maintenance loop remembers from one tick to the next.
struct App::MaintenanceState {
  int64_t started = 0;
  int64_t last_ownership_retry = 0;
  int64_t last_status_write = 0;
  /// Start of the last automatic update; nothing before the first.
  std::optional<int64_t> last_update;
  std::optional<FileState> settings_state;
  std::optional<FileState> signatures_state;
  /// The last schedule stamp when it could not be saved (0: none): it still
  /// spaces the scheduled scans, which would otherwise run back to back.
  int64_t unsaved_stamp = 0;

  /// The automatic update runs on a thread of its own, so that a download of
  /// up to ten minutes stalls neither the status heartbeat nor the reloads.
  std::thread update_thread;
  std::atomic<bool> update_running{false};
  /// The feed's state once the update thread ended; read after joining it.
  std::optional<FileState> feed_state_after_update;
};

int64_t App::clock_ms() const { return env.timing.clock ? env.timing.clock() : now_ms(); }

void App::note_file_states() {
  settings_state_at_start = file_state(settings_path);
  signatures_state_at_start = file_state(u8path(signatures_path));
}

void App::maintenance() {
  MaintenanceState state;
  state.settings_state = settings_state_at_start;
  state.signatures_state = signatures_state_at_start;
  try {
    state.started = clock_ms();
    while (!stop_requested) {
      {
        std::unique_lock lock(wait_mutex);
        wake.wait_for(lock, env.timing.tick, [this] { return stop_requested.load(); });
      }
      if (stop_requested) break;
      try {
        maintenance_tick(state);
        if (env.timing.after_tick) env.timing.after_tick();
      } catch (...) {
        // One failed tick must not end protection; the next tick tries again.
      }
    }
  } catch (...) {
    // Only the wait itself can get here; the loop cannot go on without it.
  }
  // The download in flight sees `stop_requested` and ends within a second.
  if (state.update_thread.joinable()) state.update_thread.join();
}

void App::maintenance_tick(MaintenanceState& state) {
  const int64_t now = clock_ms();
  const MaintenanceTiming& timing = env.timing;

  if (period_passed(now, state.last_ownership_retry, timing.ownership_retry)) {
    if (!owner) {
      state.last_ownership_retry = now;
      if (acquire_realtime_lock()) {
        owner = true;
        apply_realtime();
      }
    } else if (env.elevated) {
      state.last_ownership_retry = now;
      retry_probe_lock();
    }
  }

  reload_changed_files(state);
  // Adds leave the quarantine's index to be rewritten in batches; a batch
  // that a burst of finds left open is closed here.
  quarantine->flush();
  if (!owner) return;

  if (period_passed(now, state.last_status_write, timing.status_write)) {
    write_status_file();
    state.last_status_write = now;
  }
  run_automatic_update(state, now);
  run_schedule(state, now);
}

void App::reload_changed_files(MaintenanceState& state) {
  if (const auto seen = file_state(settings_path); seen && seen != state.settings_state) {
    // Noted before the read: a change that lands while this one is applied
    // (starting the monitor can take a while) differs from it and is read at
    // the next tick instead of being taken for this one.
    state.settings_state = seen;
    const nlohmann::json file = internal::read_settings_object(settings_path);
    if (env.timing.after_settings_read) env.timing.after_settings_read();
    // The merge writes the file only when it differs. That rewrite of our own
    // is noted as the state of the file it wrote, not read again by name: a
    // file another process puts in its place right after must not pass for
    // ours, or its change would never be merged.
    const SettingsFile read{file, *seen};
    if (file.is_object() && merge_settings(file, &read, &state.settings_state, nullptr)) {
      if (env.timing.after_settings_saved) env.timing.after_settings_saved();
      apply_monitor();
    }
  }

  if (!state.update_running && state.update_thread.joinable()) {
    state.update_thread.join();
    // The update loaded the feed it installed; that is no change to pick up.
    if (state.feed_state_after_update) state.signatures_state = state.feed_state_after_update;
  }
  if (const auto seen = file_state(u8path(signatures_path));
      seen && seen != state.signatures_state) {
    load_signatures();
    state.signatures_state = seen;
  }
}

void App::run_automatic_update(MaintenanceState& state, int64_t now) {
  const bool due = state.last_update
                       ? period_passed(now, *state.last_update, env.timing.update_period)
                       : now - state.started > env.timing.first_update;
  // A thread that ended after this tick's reload looked is joined at the next
  // tick; starting another on it now would end the process.
  if (!due || state.update_thread.joinable()) return;
  if (!json_bool(settings(), internal::kAutoUpdate, true)) return;

  state.last_update = now;
  state.feed_state_after_update.reset();
  state.update_running = true;
  try {
    state.update_thread = std::thread([this, &state] {
      try {
        // The state of the feed this update put in place, not of whatever
        // the name holds by now: another process's feed must still be loaded.
        FileState installed;
        if (update_now(&installed).empty()) state.feed_state_after_update = installed;
        if (env.timing.after_update) env.timing.after_update();
      } catch (...) {
        // A failed update waits for the next period, like one that reports an error.
      }
      state.update_running = false;
    });
  } catch (...) {
    state.update_running = false;
    throw;
  }
}

void App::run_schedule(MaintenanceState& state, int64_t now) {
  const nlohmann::json current = settings();
  const std::string schedule =
      json_string(current, internal::kSchedule, internal::kDefaultSchedule);
  if (schedule == internal::kScheduleOff) return;
  const int64_t period =
      schedule == internal::kScheduleDaily ? env.timing.daily : env.timing.weekly;
  const int64_t last =
      std::max(json_int(current, internal::kLastScheduledScan, 0), state.unsaved_stamp);
  const auto stamp = [&] {
    state.unsaved_stamp = update_settings({{internal::kLastScheduledScan, now}}) ? 0 : now;
  };
  if (last == 0) {
    // The first scheduled scan comes one period after the first stamp.
    stamp();
    return;
  }
  if (last > now - period) return;
  // Stamped only when the job started: a user scan running now only delays it.
  bool started = false;
  start_scan_job("scheduled", {}, &started);
  if (started) stamp();
}

}  // namespace av
