#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/scan_progress.hpp"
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
class App {
 public:
  App();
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
};

}  // namespace av
