/*
 * Turns scan results, real-time events and scan progress into JSON objects. One threat conversion
 * serves all three, so a key added there also appears in events and in both progress lists. No
 * function here takes a lock.
 */
#include "app/internal/documents.hpp"

namespace av {
namespace {

const char* verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Malware:
      return "malware";
    case Verdict::Suspicious:
      return "suspicious";
    case Verdict::Error:
      return "error";
    // Any verdict without a case of its own, including one added later, reads "clean".
    default:
      return "clean";
  }
}

nlohmann::json threat_list(const std::vector<Threat>& threats) {
  // Made an array up front so that no threats give [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const Threat& threat : threats) list.push_back(threat_to_json(threat));
  return list;
}

}  // namespace

// Strings go in byte for byte; a path that is not valid UTF-8 matters only at `dump`, which throws
// by default.
nlohmann::json threat_to_json(const Threat& threat) {
  return {
      {"path", threat.path},
      {"inner", threat.inner},
      {"verdict", verdict_text(threat.verdict)},
      {"name", threat.name},
      {"detail", threat.detail},
      {"ai_score", threat.ai_score},
      {"sha256", threat.sha256},
      {"file_type", threat.file_type},
      {"size", threat.size},
      {"incomplete", threat.incomplete},
  };
}

namespace internal {

nlohmann::json event_to_json(const RealtimeEvent& event) {
  // The two flags join the threat's keys at the same level, not nested.
  nlohmann::json object = threat_to_json(event.threat);
  object["blocked"] = event.blocked;
  object["quarantined"] = event.quarantined;
  return object;
}

// Reads many fields without locking, so `progress` must not change during the call.
nlohmann::json progress_to_json(const ScanProgress& progress) {
  return {
      {"id", progress.id},
      {"type", progress.type},
      {"state", progress.state},
      {"current", progress.current},
      {"scanned", progress.scanned},
      {"threats", progress.threats},
      {"errors", progress.errors},
      {"error_samples", threat_list(progress.error_samples)},
      {"started", progress.started},
      {"finished", progress.finished},
      {"found", threat_list(progress.found)},
  };
}

}  // namespace internal
}  // namespace av
