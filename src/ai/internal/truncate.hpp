#pragma once

#include <cstdint>
#include <limits>

namespace ai::internal {

/// `value` truncated toward zero to an int, or the minimum int when the result
/// would lie outside the int range (NaN included): the plain conversion is
/// undefined there, and model files may hold any double.
inline int32_t truncate_to_int(double value) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

}  // namespace ai::internal
