#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "realtime/realtime_event.hpp"
#include "scan/threat.hpp"

namespace av {

class Quarantine;
class Scanner;

/// Whether `path` lies in the data folder (its text begins with the data
/// folder's text).
bool is_in_data_dir(const std::string& path);

/// Real-time protection: a monitor thread that watches the file system
/// (fanotify with execution blocking as root, inotify on the watch folders
/// otherwise) and a worker thread that scans changed files once they have been
/// quiet for 1.5 s. Every detection goes through `act`. No thread of this
/// object ever takes a lock of the application: it reports through `on_event`.
class Realtime {
 public:
  Realtime(std::shared_ptr<Scanner> scanner, std::shared_ptr<Quarantine> quarantine);
  ~Realtime();
  Realtime(const Realtime&) = delete;
  Realtime& operator=(const Realtime&) = delete;

  /// Starts both threads unless running; always true, `error` never written.
  bool start(std::string* error = nullptr);
  /// Stops and joins both threads and drops waiting paths; nothing when stopped.
  void stop();
  /// "off" when stopped, "block" while execution-permission marks are active,
  /// else "watch".
  std::string mode() const;
  /// The folders watched without root.
  void set_watch_paths(const std::vector<std::string>& paths);
  /// Records a change of `path` for a scan after the quiet period.
  void enqueue(const std::string& path);
  /// Reports one detection: quarantines malware when `auto_quarantine` is on,
  /// then calls `on_event`.
  void act(const std::string& path, const Threat& threat, bool blocked);
  /// Scans one path and reports a detection; `allow` (when given) becomes
  /// false for a threat.
  void handle(const std::string& path, bool* allow);

  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<Quarantine> quarantine;
  /// The application's event callback; set before the first start.
  std::function<void(const RealtimeEvent&)> on_event;
  std::atomic<bool> running{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> auto_quarantine{true};
};

}  // namespace av
