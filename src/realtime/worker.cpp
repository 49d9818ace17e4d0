#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "foundation/dir_fd.hpp"
#include "foundation/file_state.hpp"
#include "foundation/paths.hpp"
#include "realtime/internal/clock.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

/// The lanes wake at least this often to test `running`.
constexpr int64_t kLaneWakeMs = 300;

}  // namespace

void Realtime::wait_for_work(std::unique_lock<std::mutex>& lock, std::optional<int64_t> due_in) {
  const int64_t wait = due_in ? std::min(kLaneWakeMs, *due_in) : kLaneWakeMs;
  // Once: a wake-up by `stop` or the timeout both lead to the caller's tests.
  if (wait > 0 && running) queue_cv.wait_for(lock, std::chrono::milliseconds(wait));
}

void Realtime::worker() {
  while (running) {
    std::vector<std::string> paths;
    try {
      std::unique_lock lock(queue_mutex);
      wait_for_work(lock, pending->next_path_due_in(internal::steady_ms()));
      if (!running) break;
      paths = pending->take_due_paths(internal::steady_ms());
    } catch (...) {
      // Out of memory while taking the due paths: what was not taken yet stays
      // queued for the next pass.
      continue;
    }
    for (const std::string& path : paths) {
      if (!running) break;
      scan_waiting(path, Lane::Small);
    }
  }
}

void Realtime::long_scan_worker() {
  while (running) {
    std::optional<std::string> path;
    try {
      std::unique_lock lock(queue_mutex);
      if (pending->waiting_long_scans() == 0) wait_for_work(lock, std::nullopt);
      if (!running) break;
      path = pending->take_long_scan();
    } catch (...) {
      // Out of memory: the file stays queued for the next pass.
      continue;
    }
    if (path) scan_waiting(*path, Lane::Any);
  }
}

UniqueFd Realtime::open_for_scan(const std::string& path, struct stat& st) const {
  if ((!scanner && !scan_override_) || in_data_folder(path)) return UniqueFd();
  // A path that now leads through a link (a folder swapped after the event)
  // names another file than the one that changed: it is dropped, whatever
  // the link points at.
  return open_regular_nofollow(u8path(path), st);
}

std::optional<Threat> Realtime::scan_in_lane(int fd, const struct stat& st, const std::string& path,
                                             Lane lane) const {
  if (scan_override_) {
    // The seam stands in for the scanner's scan; what the scanner would take
    // for a long scan, by the file's status and first bytes, goes on as well.
    const bool long_scan = st.st_size > internal::kLargeFileBytes ||
                           (scanner && scanner->opens_as_archive(fd, st));
    if (lane == Lane::Small && long_scan) return std::nullopt;
    return scan_override_(path);
  }
  // The small lane's scan decides by what it reads itself: a file changed
  // since it was opened (its first bytes, its size) cannot bring a long scan
  // into the lane every user shares.
  if (lane == Lane::Small) {
    return scanner->scan_if_short(fd, path, internal::kLargeFileBytes, &cancel_scans_);
  }
  return scanner->scan_descriptor(fd, path, &cancel_scans_);
}

void Realtime::scan_waiting(const std::string& path, Lane lane) {
  try {
    struct stat st;
    const UniqueFd fd = open_for_scan(path, st);
    if (!fd.valid()) return;
    if (before_lane_scan_) before_lane_scan_(path, lane == Lane::Small);
    const std::optional<Threat> threat = scan_in_lane(fd.get(), st, path, lane);
    if (!threat) {
      {
        std::lock_guard lock(queue_mutex);
        pending->add_long_scan(path, st.st_uid, internal::steady_ms());
      }
      queue_cv.notify_all();
      return;
    }
    if (is_threat(*threat)) {
      const FileState found = FileState::of(st);
      act(path, *threat, false, &found);
    }
  } catch (...) {
    // This path is dropped; the lane goes on with the next.
  }
}

}  // namespace av
