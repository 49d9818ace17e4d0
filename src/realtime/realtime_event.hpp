#pragma once

#include <string>

#include "scan/threat.hpp"

namespace av {

/// One detection handed by the real-time monitor or a scheduled scan to the
/// application.
struct RealtimeEvent {
  /// The path as queued or reported.
  std::string path;
  Threat threat;
  /// Execution was refused.
  bool blocked = false;
  /// The file went into the quarantine.
  bool quarantined = false;
};

}  // namespace av
