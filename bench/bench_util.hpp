#pragma once

#include <sys/resource.h>

#include <cstdint>

/// Peak resident memory of this process so far, in MiB.
inline double peak_rss_mib() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}
