#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/files.hpp"

namespace ember::test {

/// The bytes of `text`, embedded NUL bytes included (pass a std::string_view literal).
inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

/// The bit pattern of a float, for exact comparisons that print readably.
inline uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

/// A committed fixture, by its path below tests/ (for example "pe/fixtures/hello64.exe").
inline std::vector<uint8_t> fixture(const std::string& relative) {
  return bytes_of(av::read_file(std::filesystem::path(AV_TEST_SOURCE_DIR) / relative));
}

/// The nonzero bins of a hasher's stretch of the vector, as (bin, value).
using Bins = std::map<size_t, float>;

/// Checks the `count` values from `first`: the listed bins hold their values, all others 0.
inline void expect_bins(const std::vector<float>& v, size_t first, size_t count, const Bins& bins,
                        const char* what) {
  for (size_t i = 0; i < count; ++i) {
    const auto it = bins.find(i);
    EXPECT_EQ(v[first + i], it == bins.end() ? 0.0f : it->second) << what << " bin " << i;
  }
}

}  // namespace ember::test
