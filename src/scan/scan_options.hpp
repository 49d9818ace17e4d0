#pragma once

#include <cstdint>

namespace av {

/// Scan settings, copied by the scanner at the start of every top-level scan
/// and shared by all archive levels below it. A negative byte limit admits
/// nothing; `max_entries` below 1 admits no archive entry.
struct ScanOptions {
  /// Gate of the model step.
  bool ai_enabled = true;
  /// Gate of the archive step.
  bool scan_archives = true;
  /// A model score at or above it is malware.
  double malware_threshold = 0.8;
  /// A model score at or above it is suspicious and brings in the system-file rule.
  double suspicious_threshold = 0.55;
  /// Larger files are only hashed and looked up; larger buffers are not scored.
  int64_t max_scan_bytes = 512ll * 1024 * 1024;
  /// Largest uncompressed archive member that is extracted.
  int64_t max_member_bytes = 128ll * 1024 * 1024;
  /// Archive entries examined per top-level scan, all levels together.
  int32_t max_entries = 2000;
  /// Uncompressed bytes extracted per top-level scan, all levels together.
  int64_t max_total_bytes = 512ll * 1024 * 1024;
  /// Archives are opened only at depths below it (0 is the top-level item).
  int32_t max_depth = 3;
};

}  // namespace av
