#include <sys/stat.h>

#include "foundation/folder_walk.hpp"
#include "foundation/paths.hpp"
#include "realtime/internal/clock.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/watch_names.hpp"
#include "realtime/realtime.hpp"

namespace av {

void Realtime::sweeper() {
  while (running) {
    internal::DueSweep sweep;
    try {
      std::unique_lock lock(queue_mutex);
      wait_for_work(lock, pending->next_sweep_due_in(internal::steady_ms()));
      if (!running) break;
      sweep = pending->take_due_sweep(internal::steady_ms());
    } catch (...) {
      // Out of memory while taking the sweeps: what was not taken stays queued.
      continue;
    }
    for (const std::string& folder : sweep.folders) {
      if (!running) break;
      scan_folder(folder);
    }
    if (sweep.rescan && running) rescan_tree(*sweep.rescan);
  }
}

// The walks below hand on names, which may lead elsewhere by the time they
// are scanned (a folder swapped for a link); every file is then opened by its
// whole path without following links, so such a name is dropped, never scanned.

void Realtime::scan_folder(const std::string& folder) {
  try {
    WalkHandlers handlers;
    handlers.on_entry = [&](const WalkEntry& entry) {
      if (!running) return WalkAction::Stop;
      if (entry.type == std::filesystem::file_type::regular)
        scan_waiting(path_str(entry.path), Lane::Any);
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
        scan_waiting(root, Lane::Any);
        continue;
      }
      WalkHandlers handlers;
      handlers.on_entry = [&](const WalkEntry& entry) {
        if (!running) return WalkAction::Stop;
        const std::string text = path_str(entry.path);
        if (entry.type == std::filesystem::file_type::regular) {
          scan_waiting(text, Lane::Any);
          return WalkAction::Skip;
        }
        if (entry.type != std::filesystem::file_type::directory) return WalkAction::Skip;
        if (in_data_folder(text)) return WalkAction::Skip;
        if (roots.skip_unwatched_names &&
            internal::is_unwatched_name(path_str(entry.path.filename()))) {
          return WalkAction::Skip;
        }
        if (roots.same_device && entry.status.st_dev != root_st.st_dev) return WalkAction::Skip;
        return WalkAction::Enter;
      };
      walk_folder(u8path(root), handlers);
    } catch (...) {
      // The rest of this root is passed over; the next root still counts.
    }
  }
}

}  // namespace av
