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
/// Lock order: `state_mutex` first; while it is held only the scanner's mutex
/// is taken (to push the scan options). `state_mutex` is never held while the
/// monitor starts, stops or changes its folders, nor while a thread is joined,
/// a folder walked, a file scanned or copied, or a download waits: a switch of
/// the monitor is decided under it and carried out after releasing it
/// (`apply_monitor`), so the page's state and scan polls never wait for one.
/// `Realtime` serialises its own starts and stops. No thread of the real-time
/// monitor ever takes `state_mutex`. `events_mutex` guards only `recent`;
/// nothing else is taken while it is held. `scan_start_mutex` is taken before
/// `state_mutex`, `update_mutex` before nothing of the object,
/// `ownership_mutex` before nothing at all.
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
  /// Merges `update` into the settings, saves and applies them. False, with a
  /// sentence for the user in `error` (when not null) and nothing changed in
  /// memory, on disk or in the services, when the settings cannot be saved
  /// (the file cannot be written, or would be larger than the settings reader
  /// accepts): settings in force but not saved would be lost at the next start.
  bool update_settings(const nlohmann::json& update, std::string* error = nullptr);
  /// `update_settings` with {"realtime": on}.
  bool set_realtime(bool on, std::string* error = nullptr);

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
  /// Scans the file that `handle` refers to (an O_PATH descriptor a folder
  /// walk opened), found at `path`; only that very file is read.
  Threat scan_one(int handle, const std::string& path);
  /// Quarantines the file that the scan result `found` was read from, with
  /// that result: only while `found.path` still leads (links in its folders
  /// followed, never one at its end) to the file of the same device and inode,
  /// size and content; a result of no threat, or that names no file, is
  /// quarantined never. The new item's id, or empty (the file then stays where
  /// it is).
  std::string quarantine_path(const Threat& found);
  /// Ignores, deletes or quarantines the threat that a front end names by
  /// `path`, the text it was shown: a found path that is not valid UTF-8
  /// reaches it with U+FFFD in place of the odd bytes, so the text is first
  /// mapped back to the path of the known threat (the scan's found list and
  /// the recent real-time events) that shows as it. A text that names no
  /// known threat is taken as it is; one that two different found paths show
  /// as is refused. Delete and quarantine take only a regular file, reached
  /// through its folder without following a link at its end: for a known
  /// threat the file that was found (device, inode and content), quarantined
  /// with the result it was found with; for any other text the file there now,
  /// only when a scan of it now finds a threat. Otherwise nothing is touched
  /// and the reply says so.
  nlohmann::json act_on_threat(const std::string& path, const std::string& action);
  nlohmann::json quarantine_list() const;
  nlohmann::json quarantine_action(const std::string& id, const std::string& action);

  // Signatures.
  void load_signatures();
  /// Empty on success, else one sentence for the user. On success `installed`
  /// (when given) gets the state of the feed file this update put in place.
  std::string update_now(FileState* installed = nullptr);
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
  /// The quarantine store's folder, which scans do not enter.
  std::filesystem::path quarantine_folder() const;

 private:
  // Settings (settings.cpp).
  void load_settings();
  void set_default(const std::string& key, nlohmann::json value);
  /// The settings file's object as the maintenance loop read it, with the
  /// file's state before the read.
  struct SettingsFile {
    const nlohmann::json& object;
    FileState state;
  };
  /// Merges `update` into the settings; saves them unless they came from
  /// `file` and it already holds the merged object; pushes the scan options.
  /// When it saves and `saved` is not null, `saved` receives the state of the
  /// file it wrote. False, with nothing changed, when the file cannot be
  /// written or would grow past what is read back (with the sentence in
  /// `error`), or when `file` was rewritten since it was read (by an update of
  /// this process, whose content the stale read must not undo: the next
  /// reload reads it again). The caller then brings the monitor in line.
  bool merge_settings(const nlohmann::json& update, const SettingsFile* file,
                      std::optional<FileState>* saved, std::string* error);
  /// Pushes the scan options and auto-quarantine; `state_mutex` held.
  void push_scan_options_locked();
  void forward_event(const RealtimeEvent& event);

  // The monitor's switch (monitor_switch.cpp).
  /// What ownership, the settings and shutdown ask of the monitor.
  struct MonitorWish {
    bool run = false;
    std::vector<std::string> watch_paths;
  };
  /// `state_mutex` held.
  MonitorWish monitor_wish_locked() const;
  /// Brings the monitor to what is asked of it now: decided under
  /// `state_mutex`, carried out without it. While one thread carries out a
  /// switch, the others only leave their request and wait (holding nothing)
  /// until it is carried out; the working thread decides again after each
  /// switch until no request is left, so concurrent updates end in the state
  /// the last one asks for.
  void apply_monitor();
  /// Starts or stops the monitor and hands it its folders; no lock of this
  /// object held.
  void switch_monitor(const MonitorWish& wish);

  // Threat actions (actions.cpp).
  /// The paths of the threats this process knows: the scan's found list and
  /// the recent real-time events.
  std::vector<std::string> known_threat_paths() const;
  /// The known threats found under `path` exactly, each with its file.
  std::vector<Threat> known_threats_at(const std::string& path) const;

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
  void run_schedule(MaintenanceState& state, int64_t now);
  /// Milliseconds since the Unix epoch by `env.timing.clock` (`now_ms` when
  /// unset): the clock of the maintenance periods and of the status file's
  /// freshness.
  int64_t clock_ms() const;

  const AppEnvironment env;
  /// env.data_dir / "settings.json".
  const std::filesystem::path settings_path;
  /// env.data_dir / "signatures.avsg" as text: the feed an update replaces.
  const std::string signatures_path;

  /// Guards `settings_json`, `progress` and the monitor requests below.
  mutable std::mutex state_mutex;
  nlohmann::json settings_json;
  ScanProgress progress;

  /// Requests to bring the monitor in line, and how many of them the last
  /// finished switch covered; a thread is carrying one out while `busy`.
  uint64_t monitor_requests = 0;
  uint64_t monitor_requests_done = 0;
  bool monitor_switch_busy = false;
  /// Set by `shutdown`: from then on the monitor stays off.
  bool monitor_closed = false;
  /// Paired with `state_mutex`: a switch was carried out.
  std::condition_variable monitor_switched;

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
