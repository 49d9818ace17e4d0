#pragma once

// Test seams of the real-time service and the data folder the suite's
// processes share.

#include <functional>
#include <string>
#include <utility>

#include "realtime/realtime.hpp"

namespace av {

struct RealtimeTestAccess {
  /// The worker and `handle` call `scan` instead of the scanner.
  static void scan_with(Realtime& realtime, std::function<Threat(const std::string&)> scan) {
    realtime.scan_override_ = std::move(scan);
  }
  /// The monitor uses inotify on the watch folders also as root.
  static void inotify_only(Realtime& realtime) { realtime.inotify_only_ = true; }
  static void report_detached(Realtime& realtime, std::string path, Threat threat, bool blocked) {
    realtime.report_detached(std::move(path), std::move(threat), blocked);
  }
};

}  // namespace av
