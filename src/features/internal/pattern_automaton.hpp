#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace ember::internal {

/// An Aho-Corasick automaton over printable ASCII (0x20 to 0x7F) that finds, in
/// one pass, which of up to 64 literal patterns occur in a text. Each pattern
/// owns one bit; several patterns may share a bit.
class PatternAutomaton {
 public:
  struct Pattern {
    std::string_view text;  // printable ASCII, not empty
    unsigned bit;           // 0 to 63
  };

  /// With `fold_case`, the text is read with "A" to "Z" as "a" to "z" (the
  /// patterns themselves are used as given).
  PatternAutomaton(const std::vector<Pattern>& patterns, bool fold_case);

  /// Bits of the patterns of `a` and of `b` that occur in `text`, found in one
  /// walk so that the two chains of table lookups overlap. Bits of `b` in
  /// `gated_bits` count only for occurrences that end (exclusive) at `min_end`
  /// or later. Every byte of `text` must be printable ASCII.
  static std::pair<uint64_t, uint64_t> scan_both(const PatternAutomaton& a,
                                                 const PatternAutomaton& b, std::string_view text,
                                                 uint64_t gated_bits, size_t min_end);

  /// `scan_both` of two texts at once: a walk is one chain of dependent table
  /// lookups per automaton, so walking two texts side by side keeps twice as
  /// many lookups in flight.
  static std::array<std::pair<uint64_t, uint64_t>, 2> scan_both_pair(
      const PatternAutomaton& a, const PatternAutomaton& b, std::string_view first,
      std::string_view second, uint64_t gated_bits, size_t min_end);

 private:
  static constexpr size_t kFirst = 0x20;
  static constexpr size_t kSymbols = 0x60;
  using State = uint16_t;

  State add_state();

  /// One text's walk through two automata.
  struct Walk;
  /// Advances `w` over its character `i`; bits of `b` in `gated_bits` count
  /// only for occurrences that end (exclusive) at `min_end` or later.
  static void step(const PatternAutomaton& a, const PatternAutomaton& b, Walk& w, size_t i,
                   uint64_t gated_bits, size_t min_end);

  /// Symbol of each printable byte (case folded when asked).
  std::array<uint8_t, 256> symbol_{};
  std::vector<std::array<State, kSymbols>> next_;
  std::vector<uint64_t> output_;
};

}  // namespace ember::internal
