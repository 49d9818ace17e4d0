#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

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
    std::vector<std::string> due;
    std::optional<std::string> next;
    try {
      std::unique_lock lock(queue_mutex);
      if (pending->waiting_due() == 0) {
        wait_for_work(lock, pending->next_path_due_in(internal::steady_ms()));
      }
      if (!running) break;
      due = pending->take_due_paths(internal::steady_ms());
    } catch (...) {
      // Out of memory while taking the due paths: what was not taken yet stays
      // queued for the next pass.
      continue;
    }
    try {
      if (!due.empty()) wait_by_owner(due);
      std::lock_guard lock(queue_mutex);
      next = pending->take_next_due();
    } catch (...) {
      // Out of memory: the paths not handed back are dropped.
      continue;
    }
    // One file a pass: the paths that fell due meanwhile join the turns
    // before the next one is taken.
    if (next) scan_waiting(*next, Lane::Small);
  }
}

void Realtime::wait_by_owner(const std::vector<std::string>& due) {
  std::vector<std::pair<const std::string*, uint32_t>> owned;
  owned.reserve(due.size());
  for (const std::string& path : due) {
    struct stat st;
    // Gone (or out of reach) already: its scan would find nothing to open.
    if (::lstat(path.c_str(), &st) == 0) owned.emplace_back(&path, st.st_uid);
  }
  std::lock_guard lock(queue_mutex);
  const int64_t now = internal::steady_ms();
  for (const auto& [path, owner] : owned) pending->add_due(*path, owner, now);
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

UniqueFd Realtime::open_for_scan(const std::string& path, struct stat& st,
                                 std::error_code* error) const {
  if ((!scanner && !scan_override_) || in_data_folder(path)) return UniqueFd();
  // A path that now leads through a link (a folder swapped after the event)
  // names another file than the one that changed: it is dropped, whatever
  // the link points at.
  return open_regular_nofollow(u8path(path), st, error);
}

void Realtime::retry_after_lease(const std::string& path) {
  {
    std::lock_guard lock(queue_mutex);
    pending->retry_at(path, internal::steady_ms() + lease_retry_ms_);
  }
  queue_cv.notify_all();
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
    std::error_code error;
    const UniqueFd fd = open_for_scan(path, st, &error);
    if (!fd.valid()) {
      // Another process holds a lease on the file: the open did not wait for
      // it, but began its break, and the file is read once the kernel has
      // taken the lease.
      if (error == std::errc::operation_would_block) retry_after_lease(path);
      return;
    }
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
