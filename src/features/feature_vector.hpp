#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/file_facts.hpp"

namespace ember {

/// Number of values in a feature vector.
inline constexpr size_t kFeatureCount = 2568;

/// First position of each group in the vector, in append order.
namespace feature_offset {
inline constexpr size_t kGeneral = 0;
inline constexpr size_t kByteHistogram = 7;
inline constexpr size_t kByteEntropy = 263;
inline constexpr size_t kStrings = 519;
inline constexpr size_t kHeader = 696;
inline constexpr size_t kSections = 770;
inline constexpr size_t kImports = 994;
inline constexpr size_t kExports = 2276;
inline constexpr size_t kDataDirectories = 2405;
inline constexpr size_t kRichHeader = 2439;
inline constexpr size_t kAuthenticode = 2472;
inline constexpr size_t kWarnings = 2480;
}  // namespace feature_offset

/// The 2568 feature values of `bytes`, bit for bit as the detection models
/// were trained. Tries to parse the buffer as a PE file (a buffer the parser
/// rejects is simply not one). When `facts` is not null it is filled after the
/// vector is complete, kind included; otherwise no kind is decided. Throws
/// nothing of its own; memory exhaustion propagates.
std::vector<float> extract_features(const std::vector<uint8_t>& bytes, FileFacts* facts);

}  // namespace ember
