#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/file_state.hpp"

namespace av {

/// What a scan concluded about one file, buffer or archive member.
enum class Verdict : int32_t {
  Clean = 0,
  Malware = 1,
  Suspicious = 2,
  Error = 3,
};

/// The result of scanning one file, buffer or archive member.
struct Threat {
  /// The path handed to the scanner, or the label of a scanned buffer.
  std::string path;
  /// Archive member that decided the verdict, nested members joined with "!".
  std::string inner;
  Verdict verdict = Verdict::Clean;
  /// Detection name.
  std::string name;
  /// Reason or error for the user.
  std::string detail;
  /// Model probability from 0 to 1; -1.0 when no model scored (or the
  /// system-file rule cleared the file).
  double ai_score = -1.0;
  /// 64 lowercase hex digits of the scanned bytes' SHA-256, or empty.
  std::string sha256;
  /// File-kind name when the model step ran, else empty.
  std::string file_type;
  int64_t size = 0;
  /// Part of an archive's content was left unscanned.
  bool incomplete = false;
  /// The file whose bytes were scanned, as `fstat` saw it before the read;
  /// none for bytes in memory and for results of files that were not read.
  /// An action asked for later takes only this very file, whatever then
  /// stands under the path. Never written into a document.
  std::optional<FileState> file;
};

/// Whether a result counts as a threat: malware or suspicious.
inline bool is_threat(const Threat& threat) {
  return threat.verdict == Verdict::Malware || threat.verdict == Verdict::Suspicious;
}

}  // namespace av
