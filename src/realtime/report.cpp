#include <optional>
#include <thread>

#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/reporter_pool.hpp"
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
  const std::shared_ptr<internal::ReporterPool> pool = reporters_;
  bool start_thread = false;
  // A full waiting list drops the report; the permission answer stands.
  if (!pool->push({std::move(path), std::move(threat), blocked}, start_thread) || !start_thread) {
    return;
  }
  try {
    std::thread([this, pool] {
      while (const std::optional<internal::PendingReport> report = pool->next()) {
        try {
          act(report->path, report->threat, report->blocked);
        } catch (...) {
          // The callback failed; the answer to the kernel was given long ago.
        }
      }
    }).detach();
  } catch (...) {
    // No thread: the report waits for a running one, or for the next report
    // that starts one.
    pool->thread_failed();
  }
}

}  // namespace av
