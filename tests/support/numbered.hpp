#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace av::test {

/// `prefix` followed by `i` in decimal, such as "member17". Built in two
/// steps: g++ 12 warns falsely on `"literal" + std::to_string(i)`.
inline std::string numbered(std::string_view prefix, uint64_t i) {
  std::string text(prefix);
  text += std::to_string(i);
  return text;
}

}  // namespace av::test
