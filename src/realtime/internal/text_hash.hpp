#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace av::internal {

/// Hashes path text of any string type alike, so that a set or map keyed on
/// `std::string` (with `std::equal_to<>`) is searched with a view, without a
/// copy of the key.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace av::internal
