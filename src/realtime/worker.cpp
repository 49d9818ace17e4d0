#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "foundation/folder_walk.hpp"
#include "foundation/paths.hpp"
#include "realtime/internal/clock.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/watch_names.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

/// The worker wakes at least this often to test `running`.
constexpr int64_t kWorkerWakeMs = 300;

}  // namespace

void Realtime::worker() {
  while (running) {
    internal::DueWork work;
    try {
      std::unique_lock lock(queue_mutex);
      int64_t wait = kWorkerWakeMs;
      if (const auto due_in = pending->next_due_in(internal::steady_ms())) wait = std::min(wait, *due_in);
      // Once: a wake-up by `stop` or the timeout both lead to the tests below.
      if (wait > 0 && running) queue_cv.wait_for(lock, std::chrono::milliseconds(wait));
      if (!running) break;
      work = pending->take_due(internal::steady_ms());
    } catch (...) {
      // Out of memory while taking the due paths: what was not taken yet stays
      // queued for the next pass.
      continue;
    }
    for (const std::string& path : work.paths) {
      if (!running) break;
      scan_waiting(path);
    }
    for (const std::string& folder : work.folders) {
      if (!running) break;
      scan_folder(folder);
    }
    if (work.rescan && running) rescan_tree(*work.rescan);
  }
}

std::optional<Threat> Realtime::detect(const std::string& path, bool changed) const {
  if ((!scanner && !scan_override_) || is_in_data_dir(path)) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // An event says the content changed, while a write through a shared mapping
  // leaves size and times alone: the cache must not answer then.
  Threat threat;
  if (scan_override_) {
    threat = scan_override_(path);
  } else if (changed) {
    threat = scanner->scan_file(u8path(path), &cancel_scans_, Scanner::CacheUse::Refresh);
  } else {
    threat = scanner->scan_file(u8path(path));
  }
  if (threat.verdict != Verdict::Malware && threat.verdict != Verdict::Suspicious) {
    return std::nullopt;
  }
  return threat;
}

void Realtime::scan_waiting(const std::string& path) {
  try {
    if (const std::optional<Threat> threat = detect(path, true)) act(path, *threat, false);
  } catch (...) {
    // This path is dropped; the worker goes on with the next.
  }
}

void Realtime::scan_folder(const std::string& folder) {
  try {
    WalkHandlers handlers;
    handlers.on_entry = [&](const WalkEntry& entry) {
      if (!running) return WalkAction::Stop;
      if (entry.type == std::filesystem::file_type::regular) scan_waiting(path_str(entry.path));
      return WalkAction::Skip;
    };
    walk_folder(u8path(folder), handlers);
  } catch (...) {
    // A folder that cannot be listed any more is passed over.
  }
}

void Realtime::rescan_tree(const internal::RescanRoots& roots) {
  for (const std::string& root : roots.roots) {
    if (!running) return;
    try {
      struct stat root_st;
      if (::stat(root.c_str(), &root_st) != 0) continue;
      if (S_ISREG(root_st.st_mode)) {
        scan_waiting(root);
        continue;
      }
      WalkHandlers handlers;
      handlers.on_entry = [&](const WalkEntry& entry) {
        if (!running) return WalkAction::Stop;
        const std::string text = path_str(entry.path);
        if (entry.type == std::filesystem::file_type::regular) {
          scan_waiting(text);
          return WalkAction::Skip;
        }
        if (entry.type != std::filesystem::file_type::directory || entry.is_symlink) return WalkAction::Skip;
        if (is_in_data_dir(text)) return WalkAction::Skip;
        if (roots.skip_unwatched_names && internal::is_unwatched_name(path_str(entry.path.filename()))) {
          return WalkAction::Skip;
        }
        struct stat st;
        if (roots.same_device && (::lstat(text.c_str(), &st) != 0 || st.st_dev != root_st.st_dev)) {
          return WalkAction::Skip;
        }
        return WalkAction::Enter;
      };
      walk_folder(u8path(root), handlers);
    } catch (...) {
      // The rest of this root is passed over; the next root still counts.
    }
  }
}

}  // namespace av
