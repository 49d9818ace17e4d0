#include <cmath>
#include <string_view>

#include "features/feature_math.hpp"
#include "features/internal/feature_groups.hpp"
#include "features/internal/printable_runs.hpp"
#include "features/internal/string_pattern_set.hpp"

namespace ember::internal {
namespace {

/// Shortest printable run that counts as a string.
constexpr size_t kMinStringLength = 5;
constexpr size_t kPrintableBins = 96;

struct StringStats {
  uint64_t strings = 0;
  uint64_t total_length = 0;
  uint64_t chars[kPrintableBins] = {};
  uint64_t pattern_hits[kStringPatternCount] = {};

  void add(std::string_view text) {
    ++strings;
    total_length += text.size();
    for (char c : text) ++chars[static_cast<uint8_t>(c) - 0x20];
    match_string_patterns(text).for_each([this](size_t row) { ++pattern_hits[row]; });
  }
};

float as_float(uint64_t count) { return static_cast<float>(static_cast<double>(count)); }

}  // namespace

void append_strings(std::vector<float>& out, const uint8_t* data, size_t size) {
  StringStats stats;
  for_each_printable_run(data, size, kMinStringLength, [&](size_t start, size_t length) {
    stats.add(std::string_view(reinterpret_cast<const char*>(data + start), length));
  });

  uint64_t printable = 0;
  for (uint64_t c : stats.chars) printable += c;
  const double printable_d = static_cast<double>(printable);
  const double divisor = printable == 0 ? 1.0 : printable_d;

  out.push_back(as_float(stats.strings));
  const double average = stats.strings == 0 ? 0.0
                                            : static_cast<double>(stats.total_length) /
                                                  static_cast<double>(stats.strings);
  out.push_back(static_cast<float>(average));
  out.push_back(as_float(printable));
  for (uint64_t c : stats.chars)
    out.push_back(static_cast<float>(static_cast<double>(c) / divisor));

  double terms[kPrintableBins];
  size_t n = 0;
  if (stats.strings != 0) {
    for (uint64_t c : stats.chars) {
      if (c == 0) continue;
      const double p = static_cast<double>(static_cast<float>(c)) / printable_d;
      terms[n++] = std::log2(p) * (-p);
    }
  }
  out.push_back(static_cast<float>(pairwise_sum(terms, n)));

  for (uint64_t hits : stats.pattern_hits) out.push_back(as_float(hits));
}

}  // namespace ember::internal
