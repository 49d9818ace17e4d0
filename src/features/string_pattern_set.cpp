/*
 * Finds which rows of the string pattern table a text matches, without searching the text once per
 * row. Two automata, one case-sensitive and one folded, report the literals they saw as bits.
 * Substring rows are read straight from those bits, while the costlier position matchers run only
 * if a literal they depend on was seen. The single and the paired entry point differ only in the
 * scan; both turn bits into rows through hits_from.
 */
#include "features/internal/string_pattern_set.hpp"

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "features/internal/pattern_automaton.hpp"
#include "features/internal/string_matchers.hpp"

namespace ember::internal {
namespace {

// Bits of the case-sensitive automaton beyond its substring rows: literals
// without which a position matcher cannot match.
enum Trigger : unsigned {
  kTriggerBase64 = 48,  // the base64 row's own pattern
  kTriggerScheme,       // "://"
  kTriggerDot,          // "."
  kTriggerColon,        // ":"
  kTriggerDash,         // "-"
  kTriggerDrive,        // "C:/"
  kTriggerRegistry,     // "KHEY_", "KHLM", "HKCU"
  kTriggerBase58Lead,   // "1", "3"
};

/// Shortest string the MAC and Base58 matchers can match.
constexpr size_t kMacLength = 17;
constexpr size_t kBase58Length = 26;
/// "click" counts only when it starts at position 1 or later, so ends at 6 or later.
constexpr size_t kClickMinEnd = 6;

/// Rows behind each bit of the two automata, and the automata themselves.
struct PatternSet {
  // Bit n of an automaton's result stands for the row stored at index n, so each pattern takes the
  // vector's size as its bit before its row is pushed. Row 0 gets folded bit 0, and "<script", row
  // 9, gets folded bit 1.
  std::vector<size_t> exact_rows;
  std::vector<size_t> folded_rows;
  uint64_t click_bit = 0;
  size_t base64_row = 0;
  // Holds one row per kind, so a second row of the same kind would replace the first; the MAC
  // matcher serves two rows and has a vector instead. The size relies on kMatchRegistryRoot being
  // the highest kind.
  size_t position_rows[kMatchRegistryRoot + 1] = {};  // by matcher kind
  std::vector<size_t> mac_rows;
  std::optional<PatternAutomaton> exact;
  std::optional<PatternAutomaton> folded;

  PatternSet() {
    std::vector<PatternAutomaton::Pattern> exact_patterns, folded_patterns;
    for (size_t row = 0; row < kStringPatternCount; ++row) {
      const StringPattern& p = string_patterns[row];
      switch (p.kind) {
        case kMatchSubstring:
          exact_patterns.push_back({p.pattern, static_cast<unsigned>(exact_rows.size())});
          exact_rows.push_back(row);
          break;
        case kMatchLowerSubstring:
          folded_patterns.push_back({p.pattern, static_cast<unsigned>(folded_rows.size())});
          folded_rows.push_back(row);
          break;
        case kMatchClickNotFirst:
          click_bit |= uint64_t{1} << folded_rows.size();
          folded_patterns.push_back({"click", static_cast<unsigned>(folded_rows.size())});
          folded_rows.push_back(row);
          break;
        case kMatchBase64Run:
          base64_row = row;
          exact_patterns.push_back({p.pattern, kTriggerBase64});
          break;
        case kMatchMac:
          mac_rows.push_back(row);
          break;
        default:
          position_rows[p.kind] = row;
      }
    }
    // Substring rows must stay below the trigger bits and within 64 bits.
    if (exact_rows.size() > kTriggerBase64 || folded_rows.size() > 64) {
      throw std::logic_error("string pattern table outgrew its automaton bits");
    }
    // Literals that lead to the same matcher share a bit, since seeing either one is reason enough
    // to run it.
    const std::pair<const char*, unsigned> triggers[] = {
        {"://", kTriggerScheme},    {".", kTriggerDot},         {":", kTriggerColon},
        {"-", kTriggerDash},        {"C:/", kTriggerDrive},     {"KHEY_", kTriggerRegistry},
        {"KHLM", kTriggerRegistry}, {"HKCU", kTriggerRegistry}, {"1", kTriggerBase58Lead},
        {"3", kTriggerBase58Lead}};
    for (const auto& [text, bit] : triggers) exact_patterns.push_back({text, bit});
    exact.emplace(exact_patterns, false);
    folded.emplace(folded_patterns, true);
  }
};

const PatternSet& pattern_set() {
  // Built on the first call and shared afterwards; the language makes this initialization safe
  // across threads.
  static const PatternSet set;
  return set;
}

bool has(uint64_t bits, unsigned bit) { return (bits >> bit) & 1; }

/// The rows `text` matched, given the bits its automaton walk found.
PatternHits hits_from(const PatternSet& set, std::string_view text, uint64_t exact, uint64_t folded) {
  PatternHits hits;
  // The mask drops the trigger bits, which have no entry in exact_rows. The constructor's limit of
  // 48 rows keeps the shift below 64. The folded automaton has no triggers, so its bits need no
  // mask.
  const uint64_t exact_row_bits = exact & ((uint64_t{1} << set.exact_rows.size()) - 1);
  // Each step takes the lowest set bit and then clears it: binary 1010 gives bit 1, then bit 3.
  for (uint64_t bits = exact_row_bits; bits != 0; bits &= bits - 1) {
    hits.set(set.exact_rows[static_cast<size_t>(__builtin_ctzll(bits))]);
  }
  for (uint64_t bits = folded; bits != 0; bits &= bits - 1) {
    hits.set(set.folded_rows[static_cast<size_t>(__builtin_ctzll(bits))]);
  }

  const StringPattern& base64 = string_patterns[set.base64_row];
  if (has(exact, kTriggerBase64) && match_pattern_nines_slash(text, base64.pattern)) {
    hits.set(set.base64_row);
  }
  if (has(exact, kTriggerScheme) && match_web_address(text))
    hits.set(set.position_rows[kMatchWebAddress]);
  // A trigger is necessary but not sufficient: "1.2" contains a dot, yet match_ipv4 rejects it for
  // lacking four parts.
  if (has(exact, kTriggerDot) && match_ipv4(text)) hits.set(set.position_rows[kMatchIpv4]);
  if (has(exact, kTriggerColon) && match_ipv6(text)) hits.set(set.position_rows[kMatchIpv6]);
  // Either separator will do, because match_mac accepts both, even mixed in one address.
  if (text.size() >= kMacLength && (has(exact, kTriggerColon) || has(exact, kTriggerDash)) &&
      match_mac(text)) {
    for (size_t row : set.mac_rows) hits.set(row);
  }
  if (text.size() >= kBase58Length && has(exact, kTriggerBase58Lead) && match_base58(text))
    hits.set(set.position_rows[kMatchBase58]);
  if (has(exact, kTriggerDrive) && match_drive_path(text))
    hits.set(set.position_rows[kMatchDrivePath]);
  if (has(exact, kTriggerRegistry) && match_registry_root(text)) {
    hits.set(set.position_rows[kMatchRegistryRoot]);
  }
  return hits;
}


}  // namespace

PatternHits match_string_patterns(std::string_view text) {
  const PatternSet& set = pattern_set();
  // The click bit and its minimum end go into the scan because the resulting bits no longer tell
  // where a literal was found.
  const auto [exact, folded] =
      PatternAutomaton::scan_both(*set.exact, *set.folded, text, set.click_bit, kClickMinEnd);
  return hits_from(set, text, exact, folded);
}

std::array<PatternHits, 2> match_string_patterns(std::string_view first, std::string_view second) {
  const PatternSet& set = pattern_set();
  // Entry 0 belongs to first and entry 1 to second; within each, the exact bits come before the
  // folded ones.
  const auto bits = PatternAutomaton::scan_both_pair(*set.exact, *set.folded, first, second,
                                                     set.click_bit, kClickMinEnd);
  return {hits_from(set, first, bits[0].first, bits[0].second),
          hits_from(set, second, bits[1].first, bits[1].second)};
}

}  // namespace ember::internal
