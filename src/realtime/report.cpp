#include <optional>
#include <thread>

#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/reporter_count.hpp"
#include "realtime/realtime.hpp"

namespace av {

bool is_in_data_dir(const std::string& path) {
  // Computed once: the data folder is fixed for the life of the process.
  static const std::string data_text = [] {
    try {
      return path_str(data_dir());
    } catch (...) {
      return std::string();
    }
  }();
  return !data_text.empty() && path.starts_with(data_text);
}

void Realtime::act(const std::string& path, const Threat& threat, bool blocked) {
  RealtimeEvent event;
  event.path = path;
  event.threat = threat;
  event.blocked = blocked;
  if (auto_quarantine && threat.verdict == Verdict::Malware && quarantine) {
    try {
      event.quarantined = !quarantine->add(u8path(path), threat).empty();
    } catch (...) {
      // A store that fails (a lock it cannot take) is a failed quarantine:
      // the detection is still reported.
    }
  }
  if (on_event) on_event(event);
}

void Realtime::handle(const std::string& path, bool* allow) {
  const std::optional<Threat> threat = detect(path, false);
  if (!threat) return;
  bool blocked = false;
  if (allow) {
    *allow = false;
    blocked = threat->verdict == Verdict::Malware;
  }
  act(path, *threat, blocked);
}

void Realtime::report_detached(std::string path, Threat threat, bool blocked) {
  const std::shared_ptr<internal::ReporterCount> count = reporters_;
  count->enter();
  try {
    std::thread([this, count, path = std::move(path), threat = std::move(threat), blocked] {
      try {
        act(path, threat, blocked);
      } catch (...) {
        // The callback failed; the answer to the kernel was given long ago.
      }
      count->leave();
    }).detach();
  } catch (...) {
    // No thread: this report is lost, the permission answer stands.
    count->leave();
  }
}

}  // namespace av
