#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/threat.hpp"

namespace av {

/// The current or last scan job.
struct ScanProgress {
  /// 16 lowercase hex digits.
  std::string id;
  /// The requested scan type ("quick", "full", "custom", "scheduled").
  std::string type;
  /// Empty before the first job, then "scanning", "done" or "cancelled".
  std::string state;
  /// The file being scanned; empty once the job ended.
  std::string current;
  int64_t scanned = 0;
  int64_t threats = 0;
  /// Error results, incomplete results and walk errors, also beyond the samples.
  int64_t errors = 0;
  /// Milliseconds since the Unix epoch; `finished` is 0 while running.
  int64_t started = 0;
  int64_t finished = 0;
  /// Every malware and suspicious result, in the order found.
  std::vector<Threat> found;
  /// The first 20 error records, in the order they arose.
  std::vector<Threat> error_samples;
};

/// The threat object: exactly "path", "inner", "verdict", "name", "detail",
/// "ai_score", "sha256", "file_type", "size" and "incomplete".
nlohmann::json threat_to_json(const Threat& threat);

}  // namespace av
