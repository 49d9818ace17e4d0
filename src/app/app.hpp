#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_environment.hpp"
#include "app/scan_progress.hpp"
#include "foundation/file_state.hpp"
#include "foundation/unique_fd.hpp"
#include "realtime/realtime_event.hpp"
#include "scan/threat.hpp"

namespace ai {
class Detector;
}

namespace av {

class Quarantine;
class Realtime;
class Scanner;
class SignatureDB;

/// The application core: one per process. It owns every engine and service,
/// keeps the settings, the scan job and the recent real-time events, holds the
/// real-time ownership lock and runs the maintenance thread. Front ends reach
/// the engines only through it; its public operations may be called from any
/// thread once `start` has returned.
///
/// Lock order: `state_mutex` first; while it is held a settings update takes
/// the scanner's mutex and whatever `Realtime::start` and `Realtime::stop`
/// take. No thread of the real-time monitor ever takes `state_mutex`.
/// `events_mutex` guards only `recent`; nothing else is taken while it is held.
/// `scan_start_mutex` is taken before `state_mutex`, `update_mutex` before
/// nothing of the object, `ownership_mutex` before nothing at all.
class App {
 public:
  /// An application on this process's data folder, program folder and user.
  App();
  /// An application on the folders and user rules of `environment`.
  explicit App(AppEnvironment environment);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Loads settings, models and signatures and configures the scanner and the
  /// monitor; unless `oneshot`, takes part in real-time ownership and starts
  /// the maintenance thread. Called once, on the main thread.
  void start(bool background, bool oneshot);
  /// Stops the maintenance thread, the scan job and the monitor; the owner
  /// writes a last status file. May be called more than once.
  void shutdown();
  /// The first step of `shutdown` on its own: ends the maintenance loop at its
  /// next check and cancels a signature download in flight, so that a front
  /// end waiting for its request handlers to finish is not held up for the
  /// download's whole time limit.
  void request_stop();
  /// The program version, "1.0.7".
  static std::string version();

  // Settings.
  nlohmann::json settings() const;
  void update_settings(const nlohmann::json& update);
  void set_realtime(bool on);

  // Real-time ownership and status.
  bool acquire_realtime_lock();
  void apply_realtime();
  nlohmann::json protection_status() const;
  nlohmann::json read_status_file() const;
  void write_status_file() const;
  /// Puts a copy of `event` at the front of the recent list (at most 100).
  void emit_realtime(const RealtimeEvent& event);

  // Scan jobs.
  std::vector<std::string> default_scan_roots(const std::string& type,
                                              const std::vector<std::string>& paths) const;
  /// Starts a job; the id of the new job, or of the job already running.
  std::string start_scan(const std::string& type, const std::vector<std::string>& paths);
  void cancel_scan();
  nlohmann::json scan_status() const;

  // Threat and quarantine actions.
  Threat scan_one(const std::string& path);
  std::string quarantine_path(const std::string& path);
  nlohmann::json act_on_threat(const std::string& path, const std::string& action);
  nlohmann::json quarantine_list() const;
  nlohmann::json quarantine_action(const std::string& id, const std::string& action);

  // Signatures.
  void load_signatures();
  /// Empty on success, else one sentence for the user.
  std::string update_now();
  nlohmann::json update_status() const;

  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<SignatureDB> sigdb;
  std::shared_ptr<ai::Detector> detector;
  std::shared_ptr<Quarantine> quarantine;
  std::shared_ptr<Realtime> realtime;

  /// This process holds the real-time ownership lock.
  std::atomic<bool> owner{false};

  /// The folders and rules this object was made with.
  const AppEnvironment& environment() const { return env; }

 private:
  // Settings (settings.cpp).
  void load_settings();
  void set_default(const std::string& key, nlohmann::json value);
  /// Writes `settings_json`; `state_mutex` held.
  void save_settings();
  /// Merges `update` into the settings; saves them unless `unchanged_file`
  /// already holds the merged object; pushes them into the services. Answers
  /// whether it saved.
  bool merge_settings(const nlohmann::json& update, const nlohmann::json* unchanged_file);
  /// Pushes the scan options, auto-quarantine and watch folders; `state_mutex` held.
  void push_settings_locked();
  /// Starts or stops the monitor by ownership and "realtime"; `state_mutex` held.
  void start_or_stop_monitor_locked();
  void forward_event(const RealtimeEvent& event);

  // Real-time ownership (ownership.cpp).
  /// Root: the private lock, then the world-readable one when it is free.
  bool acquire_root_locks();
  /// Root owner without the world-readable lock: tries it again.
  void retry_probe_lock();
  std::filesystem::path status_file_path() const;

  // Scan jobs (scan_jobs.cpp).
  /// `start_scan`, telling whether a new job was started.
  std::string start_scan_job(const std::string& type, const std::vector<std::string>& paths,
                             bool* started);
  void scan_worker(std::string id, std::string type, std::vector<std::string> roots);
  void walk_roots(const std::string& type, const std::vector<std::string>& roots);
  void report_scheduled_finds();
  void record_error(const std::string& path, const std::string& message);
  void record_result(const Threat& threat);

  // Maintenance (maintenance.cpp).
  struct MaintenanceState;
  /// Notes the states of the settings file and the feed before `start` loads
  /// them, so that a change made meanwhile is picked up at the first tick.
  void note_file_states();
  void maintenance();
  void maintenance_tick(MaintenanceState& state);
  void reload_changed_files(MaintenanceState& state);
  void run_automatic_update(MaintenanceState& state, int64_t now);
  void run_schedule(int64_t now);
  int64_t clock_ms() const;

  const AppEnvironment env;
  /// env.data_dir / "settings.json".
  const std::filesystem::path settings_path;
  /// env.data_dir / "signatures.avsg" as text: the feed an update replaces.
  const std::string signatures_path;

  /// Guards `settings_json` and `progress`; held through a whole settings update.
  mutable std::mutex state_mutex;
  nlohmann::json settings_json;
  ScanProgress progress;

  /// Serialises `start_scan` with itself and with the join in `shutdown`.
  std::mutex scan_start_mutex;
  std::atomic<bool> cancel{false};
  std::thread scan_thread;

  mutable std::mutex events_mutex;
  /// Newest first, at most 100.
  std::deque<RealtimeEvent> recent;

  bool background = false;
  /// Serialises the lock steps; guards the two descriptors.
  mutable std::mutex ownership_mutex;
  /// The ownership lock: the data folder's "realtime.lock", or root's private lock.
  UniqueFd lock_handle;
  /// Root only: the world-readable lock that user processes probe.
  UniqueFd probe_lock_handle;

  std::thread maintenance_thread;
  /// Ends the maintenance loop and cancels a download in flight.
  std::atomic<bool> stop_requested{false};
  std::mutex wait_mutex;
  std::condition_variable wake;
  std::mutex update_mutex;
  /// What `note_file_states` read; the maintenance loop's first comparison.
  std::optional<FileState> settings_state_at_start;
  std::optional<FileState> signatures_state_at_start;
};

}  // namespace av
