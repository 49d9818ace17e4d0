#pragma once

#include <limits>

namespace ai::test {

/// A missing feature value, as model inputs and thresholds carry it.
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace ai::test
