#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/folder_walk.hpp"
#include "foundation/paths.hpp"
#include "foundation/reason.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/watch_names.hpp"
#include "realtime/realtime.hpp"

namespace av {
namespace {

/// Events of a watched folder: a file closed after writing, an entry moved in,
/// an entry created (only a new folder matters). A link is never watched in
/// place of what it points at: events below it would name paths through it.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW;

/// Bytes of events taken per wake-up; the rest waits for the next one.
constexpr size_t kInotifyReadBytes = 65536;

/// Folder `folder` joined with the entry name `name`.
std::string join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

/// The watches of one monitor run: watch descriptor to folder path.
class WatchTable {
 public:
  WatchTable(int inotify_fd, std::function<bool()> should_end, std::function<void(const std::string&)> enqueue)
      : fd_(inotify_fd), should_end_(std::move(should_end)), enqueue_(std::move(enqueue)) {}

  /// Watches `folder` (a failure is skipped silently: gone, refused, a link,
  /// or the user's watch limit reached); `only_folder` refuses anything else.
  void watch(const std::string& folder, bool only_folder = true) {
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kWatchMask | (only_folder ? IN_ONLYDIR : 0));
    // A reused descriptor now names this folder.
    if (wd >= 0) folders_[wd] = folder;
  }

  /// Watches every folder below `root` except symbolic links and the
  /// unwatched names, which are not entered either; with `queue_files` every
  /// regular file met is queued too (a tree that arrived whole).
  void watch_tree(const std::string& root, bool queue_files) {
    WalkHandlers handlers;
    handlers.on_entry = [&](const WalkEntry& entry) {
      if (should_end_()) return WalkAction::Stop;
      if (entry.type == std::filesystem::file_type::regular) {
        if (queue_files) enqueue_(path_str(entry.path));
        return WalkAction::Skip;
      }
      if (entry.type != std::filesystem::file_type::directory) return WalkAction::Skip;
      if (internal::is_unwatched_name(path_str(entry.path.filename()))) return WalkAction::Skip;
      watch(path_str(entry.path));
      return WalkAction::Enter;
    };
    walk_folder(u8path(root), handlers);
  }

  /// Handles the complete records of `bytes`; `on_overflow` is called for a
  /// queue overflow (events were lost).
  void handle(const char* bytes, size_t size, const std::function<void()>& on_overflow) {
    size_t offset = 0;
    while (size - offset >= sizeof(inotify_event)) {
      inotify_event event;
      std::memcpy(&event, bytes + offset, sizeof event);
      // The kernel writes whole records; anything else ends this batch.
      if (event.len > size - offset - sizeof event) return;
      const char* name = bytes + offset + sizeof event;
      offset += sizeof event + event.len;

      if (event.mask & IN_Q_OVERFLOW) {
        on_overflow();
        continue;
      }
      if (event.mask & IN_IGNORED) {
        // The watch is gone (folder deleted or unmounted); its number will be reused.
        folders_.erase(event.wd);
        continue;
      }
      const auto folder = folders_.find(event.wd);
      const size_t name_length = strnlen(name, event.len);
      if (folder == folders_.end() || name_length == 0) continue;
      const std::string path = join(folder->second, std::string(name, name_length));
      handle_entry(path, event.mask);
    }
  }

 private:
  void handle_entry(const std::string& path, uint32_t mask) {
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
      struct stat st;
      // A link to a folder is neither watched nor entered; as a file it is
      // queued below and dropped there.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        watch(path);
        // Files written before the watch existed, or moved in with their
        // folder, produce no event of their own.
        watch_tree(path, true);
        return;
      }
    }
    // A file that is only created is not queued: its write brings
    // IN_CLOSE_WRITE, and a restore from the quarantine links the file into
    // place, which must not send it straight back.
    if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) enqueue_(path);
  }

  int fd_;
  std::function<bool()> should_end_;
  std::function<void(const std::string&)> enqueue_;
  std::map<int, std::string> folders_;
};

/// The watch folders with their links resolved, once, when they are watched:
/// a user's "Downloads" may be a link to another folder, and the worker opens
/// the paths queued below them without following any link. A folder that
/// does not exist yet is left out (the next start looks again).
std::vector<std::string> resolved_watch_folders(const std::vector<std::string>& folders) {
  std::vector<std::string> resolved;
  for (const std::string& folder : folders) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(u8path(folder), ec);
    // Two names of one folder watch it once.
    if (!ec && std::find(resolved.begin(), resolved.end(), path_str(real)) == resolved.end()) {
      resolved.push_back(path_str(real));
    }
  }
  return resolved;
}

}  // namespace

Realtime::MonitorEnd Realtime::run_inotify(std::string* reason) {
  blocking = false;
  uses_inotify_ = true;
  const UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.valid()) {
    // Out of inotify instances (a per-user limit) or of memory.
    fail(reason, std::string("inotify could not be set up: ") + std::strerror(errno));
    return MonitorEnd::Unavailable;
  }
  std::vector<std::string> roots;
  {
    std::lock_guard lock(watch_mutex);
    roots = watch_paths;
  }
  roots = resolved_watch_folders(roots);
  {
    std::lock_guard lock(queue_mutex);
    pending->set_roots({roots, false, true});
  }

  WatchTable table(
      inotify.get(), [this] { return monitor_should_end(); }, [this](const std::string& path) { enqueue(path); });
  for (const std::string& root : roots) {
    if (monitor_should_end()) break;
    table.watch(root, false);
    struct stat st;
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) table.watch_tree(root, false);
  }
  // After the walk, so that a folder is watched once `start` or
  // `set_watch_paths` returns (unless the walk outlasts their bounded wait).
  begin_watching();

  std::vector<char> buffer(kInotifyReadBytes);
  const bool waited = event_loop(inotify.get(), [&] {
    const ssize_t got = ::read(inotify.get(), buffer.data(), buffer.size());
    if (got <= 0) return;
    table.handle(buffer.data(), static_cast<size_t>(got), [this] {
      ++kernel_overflows_;
      enqueue_rescan();
    });
  }, reason);
  return waited ? MonitorEnd::Stopped : MonitorEnd::Failed;
}

}  // namespace av
