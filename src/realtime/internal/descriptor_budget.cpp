#include "realtime/internal/descriptor_budget.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

namespace av::internal {
namespace {

/// Descriptors open in this process now, counted in "/proc/self/fd" (without
/// the one that lists it); `fallback` when it cannot be listed.
size_t open_descriptors(size_t fallback) {
  DIR* dir = ::opendir("/proc/self/fd");
  // Most often because no descriptor is left at all.
  if (!dir) return fallback;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

void raise_descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

size_t event_read_size_for(size_t free_descriptors, size_t held_events, size_t event_bytes) {
  const size_t most = kMaxEventReadBytes / event_bytes;
  const size_t least = held_events == 0 ? 1 : 0;
  const size_t events = std::clamp<size_t>(free_descriptors / 2, least, most);
  return events * event_bytes;
}

size_t event_read_size(size_t event_bytes, size_t held_events) {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return event_read_size_for(kMaxEventReadBytes, held_events, event_bytes);
  }
  const size_t open = open_descriptors(static_cast<size_t>(limit.rlim_cur));
  const size_t free = limit.rlim_cur > open ? static_cast<size_t>(limit.rlim_cur) - open : 0;
  return event_read_size_for(free, held_events, event_bytes);
}

}  // namespace av::internal
