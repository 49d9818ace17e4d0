#include <optional>
#include <thread>

#include "foundation/file_state.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/realtime.hpp"

namespace av {

void Realtime::act(const std::string& path, const Threat& threat, bool blocked,
                   const FileState* found, bool named) {
  RealtimeEvent event;
  event.path = path;
  event.threat = threat;
  // A check of bytes in memory names no file; the event then names the one
  // the bytes came from, so that an action on it later takes only that file.
  if (!event.threat.file && found) event.threat.file = *found;
  event.blocked = blocked;
  // Never by the path alone: a folder on it may have been swapped for a link
  // since the scan, and only the file that was scanned may be moved.
  if (found && named && auto_quarantine && threat.verdict == Verdict::Malware && quarantine) {
    try {
      // `stop` ends the copy of a large file: the file then stays.
      const std::string id =
          quarantine->add_found(u8path(path), threat, *found, nullptr, &cancel_scans_);
      event.quarantined = !id.empty();
    } catch (...) {
      // A store that fails (a lock it cannot take) is a failed quarantine:
      // the detection is still reported.
    }
  }
  if (on_event) on_event(event);
}

void Realtime::handle(const std::string& path, bool* allow) {
  struct stat st;
  const UniqueFd fd = open_for_scan(path, st);
  if (!fd.valid()) return;
  const std::optional<Threat> threat = scan_in_lane(fd.get(), st, path, Lane::Any);
  if (!threat || !is_threat(*threat)) return;
  bool blocked = false;
  if (allow) {
    *allow = false;
    blocked = threat->verdict == Verdict::Malware;
  }
  const FileState found = FileState::of(st);
  act(path, *threat, blocked, &found);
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
          act(report->path, report->threat, report->blocked, report->found ? &*report->found : nullptr,
              report->named);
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
