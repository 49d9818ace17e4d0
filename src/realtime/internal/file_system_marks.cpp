#include "realtime/internal/file_system_marks.hpp"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/files.hpp"
#include "foundation/unique_fd.hpp"

namespace av::internal {
namespace {

/// Bound on the mount table read; a longer one is used as far as it was read.
constexpr uint64_t kMaxMountTableBytes = 16ull * 1024 * 1024;

constexpr uint64_t kExecutions = FAN_OPEN_EXEC_PERM;
constexpr uint64_t kWrites = FAN_CLOSE_WRITE;

/// The mount point of `entry`, opened as a place only, when it still leads to
/// that very mount.
UniqueFd open_mount(const MountEntry& entry) {
  UniqueFd fd(::open(entry.point.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || entry.id == 0) return fd;
  // The text may lead elsewhere by now (a folder on the way renamed and a
  // link put in its place) or to another mount stacked on top of this one.
  struct statx st;
  if (::statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID) ||
      st.stx_mnt_id != entry.id) {
    return {};
  }
  return fd;
}

bool add_mark(int fanotify_fd, int at, unsigned int scope, uint64_t mask) {
  return ::fanotify_mark(fanotify_fd, FAN_MARK_ADD | scope, mask, at, ".") == 0;
}

}  // namespace

void FileSystemMarks::refresh() {
  std::string table;
  read_regular_file("/proc/self/mountinfo", kMaxMountTableBytes, table);
  const std::vector<MountEntry> mounts = parse_mount_info(table);
  mount_ids_.clear();
  for (const MountEntry& mount : mounts) mount_ids_.insert(mount.id);
  apply(plan_marks(mounts, only_below_));
}

void FileSystemMarks::apply(const std::vector<PlannedFileSystem>& plan) {
  std::map<uint64_t, Marked> now;
  for (const PlannedFileSystem& system : plan) {
    const auto before = marked_.find(system.device);
    Marked marked = mark(system, before == marked_.end() ? nullptr : &before->second);
    if (marked.executions || marked.writes) now[system.device] = std::move(marked);
  }
  marked_ = std::move(now);
}

FileSystemMarks::Marked FileSystemMarks::mark(const PlannedFileSystem& system, const Marked* before) const {
  Marked marked;
  const bool watched = system.kind == MarkKind::Watched;
  // The whole file system, through the first of its mounts that can be reached.
  for (const PlannedMount& mount : system.mounts) {
    const UniqueFd at = open_mount(mount.entry);
    if (!at.valid()) continue;
    if (add_mark(fanotify_fd_, at.get(), FAN_MARK_FILESYSTEM, watched ? kExecutions | kWrites : kExecutions)) {
      marked.executions = true;
      marked.writes = watched;
    } else if (watched && add_mark(fanotify_fd_, at.get(), FAN_MARK_FILESYSTEM, kWrites)) {
      marked.writes = true;
    } else {
      break;  // refused for this file system: mount by mount below
    }
    marked.whole = true;
    if (watched) marked.roots.push_back(mount.entry.point);
    if (!watched && before && before->whole && before->writes) {
      // Its watched mount went away while others stay: writes are no longer scanned.
      ::fanotify_mark(fanotify_fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kWrites, at.get(), ".");
    }
    return marked;
  }
  for (const PlannedMount& mount : system.mounts) {
    const UniqueFd at = open_mount(mount.entry);
    if (!at.valid()) continue;
    const bool watched_mount = mount.kind == MarkKind::Watched;
    if (add_mark(fanotify_fd_, at.get(), FAN_MARK_MOUNT, watched_mount ? kExecutions | kWrites : kExecutions)) {
      marked.executions = true;
      marked.writes = marked.writes || watched_mount;
    } else if (watched_mount && add_mark(fanotify_fd_, at.get(), FAN_MARK_MOUNT, kWrites)) {
      marked.writes = true;
    } else {
      continue;
    }
    if (watched_mount) marked.roots.push_back(mount.entry.point);
  }
  return marked;
}

bool FileSystemMarks::checks_executions() const {
  return std::any_of(marked_.begin(), marked_.end(), [](const auto& item) { return item.second.executions; });
}

std::vector<std::string> FileSystemMarks::watched_roots() const {
  std::vector<std::string> roots;
  for (const auto& [device, marked] : marked_) {
    for (const std::string& root : marked.roots) {
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
  }
  return roots;
}

}  // namespace av::internal
