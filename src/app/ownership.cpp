#include "app/app.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

#include "ai/detector.hpp"
#include "app/internal/app_files.hpp"
#include "app/internal/documents.hpp"
#include "foundation/dir_fd.hpp"
#include "foundation/files.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/json.hpp"
#include "realtime/realtime.hpp"

namespace av {
namespace {

/// A status file older than this is taken to belong to an owner that is gone.
constexpr int64_t kStatusFreshMs = 90'000;

/// Largest status file read: 100 events with long paths fit many times over,
/// and a planted giant cannot exhaust memory.
constexpr uint64_t kMaxStatusFileBytes = 4ull * 1024 * 1024;

/// The world-readable lock and root's status file: every user may read them.
constexpr mode_t kWorldReadable = 0644;
/// Root's private lock, and a user's lock and status file: another user who
/// could open the lock could hold it shared for ever, keeping its owner's
/// real time off, and the status file's events name the paths of found files.
constexpr mode_t kOwnerOnly = 0600;

/// `fd` once it holds an exclusive lock, taken without waiting; an invalid
/// descriptor when `fd` is invalid or the lock is refused.
UniqueFd locked_exclusively(UniqueFd fd) {
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return fd;
}

/// Opens (creating when missing) and locks root's lock file `path`
/// exclusively without waiting; it is never reached through a link and gets
/// `mode` whatever it had.
UniqueFd lock_root_file(const std::filesystem::path& path, mode_t mode) {
  // Non-blocking, so that a FIFO planted under the name cannot stall the open.
  UniqueFd fd(::open(path.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode));
  if (fd.valid()) ::fchmod(fd.get(), mode);
  return locked_exclusively(std::move(fd));
}

/// Opens (creating when missing) and locks the user's lock file `path`
/// exclusively without waiting. Only the user's own regular file of a single
/// name counts, opened without following a link or waiting on a FIFO, and a
/// wider mode that an earlier version left is narrowed: anything else under
/// the name is no lock this process owns.
UniqueFd lock_user_file(const std::filesystem::path& path) {
  return locked_exclusively(open_owned_nofollow(path, O_RDWR | O_CREAT, kOwnerOnly));
}

/// Whether a root service holds the world-readable lock: a shared lock on it
/// is refused. A file that cannot be opened means no root service.
bool root_service_holds(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0;  // closing releases a granted lock
}

}  // namespace

bool App::acquire_realtime_lock() {
  std::lock_guard lock(ownership_mutex);
  if (lock_handle.valid()) return true;
  if (env.elevated) return acquire_root_locks();
  if (root_service_holds(env.run_dir / internal::kRootLockFile)) return false;
  lock_handle = lock_user_file(env.data_dir / internal::kUserLockFile);
  return lock_handle.valid();
}

bool App::acquire_root_locks() {
  // Ownership rests on a lock only root can open: any user may open the
  // world-readable one and hold a shared lock on it for ever.
  lock_handle = lock_root_file(env.run_dir / internal::kRootPrivateLockFile, kOwnerOnly);
  if (!lock_handle.valid()) return false;
  // The world-readable lock is what user processes probe; without it they
  // take their own ownership too, which costs nothing of root's.
  probe_lock_handle = lock_root_file(env.run_dir / internal::kRootLockFile, kWorldReadable);
  return true;
}

void App::retry_probe_lock() {
  std::lock_guard lock(ownership_mutex);
  if (!env.elevated || !lock_handle.valid() || probe_lock_handle.valid()) return;
  probe_lock_handle = lock_root_file(env.run_dir / internal::kRootLockFile, kWorldReadable);
}

void App::apply_realtime() {
  apply_monitor();
  if (owner) write_status_file();
}

std::filesystem::path App::status_file_path() const {
  return env.elevated ? env.run_dir / internal::kRootStatusFile
                      : env.data_dir / internal::kUserStatusFile;
}

void App::write_status_file() const {
  nlohmann::json status = protection_status();
  status["pid"] = ::getpid();
  status["updated"] = now_ms();
  status["background"] = background;
  const std::filesystem::path path = status_file_path();
  // Root's file is for every user to read, created no wider than that, so that
  // under a permissive creation mask no other user can open it for writing
  // before the mode is set. A user's is read only by that user's processes.
  write_file(path, json_text(status),
             WriteOptions{.mode = env.elevated ? kWorldReadable : kOwnerOnly});
  if (env.elevated) {
    std::error_code ec;  // readers then see the file as it came, until it goes stale
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(kWorldReadable), ec);
  }
}

nlohmann::json App::read_status_file() const {
  const std::filesystem::path candidates[] = {env.run_dir / internal::kRootStatusFile,
                                              env.data_dir / internal::kUserStatusFile};
  for (const std::filesystem::path& candidate : candidates) {
    nlohmann::json status = read_json_file(candidate, kMaxStatusFileBytes);
    if (!status.is_object()) continue;
    // Missing or not an integer: never fresh. The comparison cannot overflow;
    // a time in the future counts as fresh.
    const int64_t updated = json_int(status, "updated", std::numeric_limits<int64_t>::min());
    if (updated > clock_ms() - kStatusFreshMs) return status;
  }
  return nullptr;
}

nlohmann::json App::protection_status() const {
  nlohmann::json events = nlohmann::json::array();
  {
    std::lock_guard lock(events_mutex);
    for (const RealtimeEvent& event : recent) events.push_back(internal::event_to_json(event));
  }
  // One reading of the mode for all three: a monitor that watches nothing
  // (stopped, or failed and not set up again) shows as off.
  const std::string mode = realtime->mode();
  nlohmann::json status = {
      {"realtime", mode != "off"},     {"mode", mode},
      {"blocking", mode == "block"},   {"owner", owner ? "self" : "none"},
      {"ai_ready", detector->ready()}, {"models", detector->model_names()},
      {"recent", std::move(events)},
  };
  if (owner) return status;
  const nlohmann::json file = read_status_file();
  if (!file.is_object()) return status;
  status["owner"] = "service";
  status["realtime"] = json_bool(file, "realtime", false);
  status["mode"] = json_string(file, "mode", "off");
  status["blocking"] = json_bool(file, "blocking", false);
  if (const auto it = file.find("recent"); it != file.end() && it->is_array()) {
    status["recent"] = *it;
  }
  return status;
}

}  // namespace av
