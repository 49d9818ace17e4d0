#pragma once

#include <cstddef>
#include <cstdint>

namespace ai {

/// Largest model file that `Model::load_file` reads into memory; a larger file
/// is refused with "model file too large " and its path.
inline constexpr uint64_t kMaxModelFileBytes = 512ull * 1024 * 1024;

/// Most trees a model may hold. A tree takes several times its file size in
/// memory, so a file of millions of tiny trees is refused (text: "too many
/// trees"; "AVM1": "corrupt model file" and the path) instead of taking
/// gigabytes; trained models hold a few thousand.
inline constexpr size_t kMaxModelTrees = 1'000'000;

}  // namespace ai
