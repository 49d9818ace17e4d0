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

/// Separate counters for every fourth character, so that a run of one
/// character does not wait on its own counter's last increment.
constexpr size_t kCharLanes = 4;

struct StringStats {
  uint64_t strings = 0;
  uint64_t total_length = 0;
  uint64_t lanes[kCharLanes][kPrintableBins] = {};
  uint64_t pattern_hits[kStringPatternCount] = {};

  /// Counts `text` but its patterns, which the caller matches.
  void count(std::string_view text) {
    ++strings;
    total_length += text.size();
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t i = 0;
    for (; i + kCharLanes <= text.size(); i += kCharLanes) {
      for (size_t lane = 0; lane < kCharLanes; ++lane) ++lanes[lane][p[i + lane] - 0x20];
    }
    for (; i < text.size(); ++i) ++lanes[0][p[i] - 0x20];
  }
  uint64_t chars(size_t bin) const {
    uint64_t total = 0;
    for (const auto& lane : lanes) total += lane[bin];
    return total;
  }
  void add_hits(const PatternHits& hits) {
    hits.for_each([this](size_t row) { ++pattern_hits[row]; });
  }
};

float as_float(uint64_t count) { return static_cast<float>(static_cast<double>(count)); }

}  // namespace

void append_strings(std::vector<float>& out, const uint8_t* data, size_t size) {
  StringStats stats;
  // Strings are matched in pairs (the counters are sums, so the order does
  // not matter); an odd one out is matched alone at the end.
  std::string_view pending;
  for_each_printable_run(data, size, kMinStringLength, [&](size_t start, size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data + start), length);
    stats.count(text);
    if (pending.empty()) {
      pending = text;
      return;
    }
    for (const PatternHits& hits : match_string_patterns(pending, text)) stats.add_hits(hits);
    pending = {};
  });
  if (!pending.empty()) stats.add_hits(match_string_patterns(pending));

  uint64_t chars[kPrintableBins];
  for (size_t bin = 0; bin < kPrintableBins; ++bin) chars[bin] = stats.chars(bin);
  uint64_t printable = 0;
  for (uint64_t c : chars) printable += c;
  const double printable_d = static_cast<double>(printable);
  const double divisor = printable == 0 ? 1.0 : printable_d;

  out.push_back(as_float(stats.strings));
  const double average = stats.strings == 0 ? 0.0
                                            : static_cast<double>(stats.total_length) /
                                                  static_cast<double>(stats.strings);
  out.push_back(static_cast<float>(average));
  out.push_back(as_float(printable));
  for (uint64_t c : chars)
    out.push_back(static_cast<float>(static_cast<double>(c) / divisor));

  double terms[kPrintableBins];
  size_t n = 0;
  if (stats.strings != 0) {
    for (uint64_t c : chars) {
      if (c == 0) continue;
      const double p = static_cast<double>(static_cast<float>(c)) / printable_d;
      terms[n++] = std::log2(p) * (-p);
    }
  }
  out.push_back(static_cast<float>(pairwise_sum(terms, n)));

  for (uint64_t hits : stats.pattern_hits) out.push_back(as_float(hits));
}

}  // namespace ember::internal
