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

void Realtime::act_found(const std::string& path, const Threat& threat, bool blocked, const FileState& found,
                         bool named) {
  RealtimeEvent event;
  event.path = path;
  event.threat = threat;
  event.blocked = blocked;
  if (named && auto_quarantine && threat.verdict == Verdict::Malware && quarantine) {
    try {
      event.quarantined = !quarantine->add_found(u8path(path), threat, found).empty();
    } catch (...) {
      // As in `act`: the detection is still reported.
    }
  }
  if (on_event) on_event(event);
}

void Realtime::report_detached(std::string path, Threat threat, bool blocked) {
  report_detached(internal::PendingReport{std::move(path), std::move(threat), blocked, std::nullopt, true});
}

void Realtime::report_detached(internal::PendingReport report) {
  const std::shared_ptr<internal::ReporterPool> pool = reporters_;
  bool start_thread = false;
  // A full waiting list drops the report; the permission answer stands.
  if (!pool->push(std::move(report), start_thread) || !start_thread) {
    return;
  }
  try {
    std::thread([this, pool] {
      while (const std::optional<internal::PendingReport> report = pool->next()) {
        try {
          if (report->found) {
            act_found(report->path, report->threat, report->blocked, *report->found, report->named);
          } else {
            act(report->path, report->threat, report->blocked);
          }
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
