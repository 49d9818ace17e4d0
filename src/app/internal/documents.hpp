#pragma once

#include <nlohmann/json.hpp>

#include "app/scan_progress.hpp"
#include "realtime/realtime_event.hpp"

namespace av::internal {

/// The event object: the threat object plus "blocked" and "quarantined".
nlohmann::json event_to_json(const RealtimeEvent& event);

/// The scan-status object of `progress`.
nlohmann::json progress_to_json(const ScanProgress& progress);

}  // namespace av::internal
