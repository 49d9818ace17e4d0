#include "app/internal/threat_paths.hpp"

#include <algorithm>

#include "foundation/json.hpp"

namespace av::internal {

ThreatPathMatch match_threat_path(const std::string& text, const std::vector<std::string>& known) {
  std::vector<const std::string*> matches;
  for (const std::string& path : known) {
    if (path != text && json_text_as_read(path) != text) continue;
    // The found list may hold one file several times (a root given twice).
    if (std::none_of(matches.begin(), matches.end(),
                     [&](const std::string* match) { return *match == path; })) {
      matches.push_back(&path);
    }
  }
  if (matches.empty()) return {ThreatPathMatch::Kind::AsGiven, text};
  if (matches.size() > 1) return {ThreatPathMatch::Kind::Ambiguous, {}};
  return {ThreatPathMatch::Kind::Found, *matches.front()};
}

}  // namespace av::internal
