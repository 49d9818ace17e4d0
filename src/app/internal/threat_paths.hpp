#pragma once

#include <string>
#include <vector>

// How a path text that a front end sends back names a file.
namespace av::internal {

/// What a path text names.
struct ThreatPathMatch {
  enum class Kind {
    /// No known threat shows as the text: the text is the path.
    AsGiven,
    /// Exactly one known threat path shows as the text.
    Found,
    /// Two or more different known threat paths show as the text.
    Ambiguous,
  };
  Kind kind = Kind::AsGiven;
  /// The file's path as bytes: the text, or the found path; empty when ambiguous.
  std::string path;
};

/// Maps `text`, a path as the JSON documents showed it (bytes that are not
/// valid UTF-8 replaced by U+FFFD), back to the one path of `known` that
/// shows as it.
ThreatPathMatch match_threat_path(const std::string& text, const std::vector<std::string>& known);

}  // namespace av::internal
