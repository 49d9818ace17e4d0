#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "features/file_kind.hpp"

namespace ember {

/// What feature extraction records about one buffer beside its vector.
struct FileFacts {
  /// The PE parser accepted the buffer.
  bool is_pe = false;
  FileKind kind = FileKind::Other;
  /// PE files: IMAGE_FILE_DLL is set in the file header's Characteristics.
  bool is_dll = false;
  /// PE files: at least one Authenticode signature and no structure error.
  bool signed_ok = false;
  /// PE files: signer common names, in the Authenticode summary's order.
  std::vector<std::string> signers;
  /// One text per imported function: lower-case library name, ":" and the entry.
  std::vector<std::string> imports;
  /// PE files: number of parsed sections.
  int32_t num_sections = 0;
  /// Entropy of the whole buffer in bits per byte.
  double entropy = 0.0;
  /// PE files: bytes from the overlay start to the end of the buffer.
  double overlay_size = 0.0;
};

}  // namespace ember
