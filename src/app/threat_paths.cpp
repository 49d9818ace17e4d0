#include "app/internal/threat_paths.hpp"

#include "foundation/json.hpp"

namespace av::internal {

ThreatPathMatch match_threat_path(const std::string& text, const std::vector<std::string>& known) {
  const std::string* match = nullptr;
  for (const std::string& path : known) {
    if (path != text && json_text_as_read(path) != text) continue;
    // The found list may hold one file several times (a root given twice).
    if (match && *match != path) return {ThreatPathMatch::Kind::Ambiguous, {}};
    match = &path;
  }
  if (!match) return {ThreatPathMatch::Kind::AsGiven, text};
  return {ThreatPathMatch::Kind::Found, *match};
}

}  // namespace av::internal
