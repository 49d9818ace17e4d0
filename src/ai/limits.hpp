#pragma once

#include <cstdint>

namespace ai {

/// Largest model file that `Model::load_file` reads into memory; a larger file
/// is refused with "model file too large " and its path.
inline constexpr uint64_t kMaxModelFileBytes = 512ull * 1024 * 1024;

}  // namespace ai
