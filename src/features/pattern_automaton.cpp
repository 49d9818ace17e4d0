/*
 * Turns a list of literal patterns into a complete transition table, then reports which pattern
 * bits occur in a text with one lookup per character and automaton. The constructor first grows a
 * trie, then fills its gaps breadth-first, so the scans meet no missing transition and need no
 * fallback loop. Scans keep their progress in a local `Walk` and only read the automata.
 */
#include "features/internal/pattern_automaton.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace ember::internal {
namespace {

// Marks a transition not yet filled in; `add_state` stops before an index could equal it.
constexpr uint16_t kNone = std::numeric_limits<uint16_t>::max();

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

PatternAutomaton::State PatternAutomaton::add_state() {
  // The patterns are a fixed table of a few hundred characters; this only
  // guards the state type against a table grown past it.
  if (next_.size() >= kNone) throw std::length_error("pattern automaton too large");
  std::array<State, kSymbols> row;
  row.fill(kNone);
  next_.push_back(row);
  output_.push_back(0);
  return static_cast<State>(next_.size() - 1);
}

PatternAutomaton::PatternAutomaton(const std::vector<Pattern>& patterns, bool fold_case) {
  for (size_t c = kFirst; c < kFirst + kSymbols; ++c) {
    const char ch = static_cast<char>(c);
    // With folding, "A" and "a" both give 0x61 - 0x20 = 0x41, so a pattern containing "A" could
    // not match then.
    symbol_[c] = static_cast<uint8_t>(static_cast<uint8_t>(fold_case ? fold(ch) : ch) - kFirst);
  }
  add_state();
  for (const Pattern& p : patterns) {
    State s = 0;
    for (char c : p.text) {
      const size_t sym = static_cast<uint8_t>(c) - kFirst;
      if (next_[s][sym] == kNone) {
        // `add_state` may reallocate `next_`, so the new index is held before the row is
        // addressed.
        const State created = add_state();
        next_[s][sym] = created;
      }
      s = next_[s][sym];
    }
    // OR keeps the bits of equal patterns that end in the same state.
    output_[s] |= uint64_t{1} << p.bit;
  }

  // Breadth-first: complete every transition through the failure links, so
  // that scanning is one table lookup per character.
  std::vector<State> fail(next_.size(), 0);
  std::vector<State> queue;
  for (size_t sym = 0; sym < kSymbols; ++sym) {
    State& t = next_[0][sym];
    if (t == kNone) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const State s = queue[head];
    // The failure state is shallower, so its output is already complete: with "she" and "he", the
    // state for "she" also gains the bit of "he".
    output_[s] |= output_[fail[s]];
    for (size_t sym = 0; sym < kSymbols; ++sym) {
      State& t = next_[s][sym];
      if (t == kNone) {
        // The failure state's row was completed earlier in the queue, so no `kNone` is copied.
        t = next_[fail[s]][sym];
      } else {
        fail[t] = next_[fail[s]][sym];
        queue.push_back(t);
      }
    }
  }
}

struct PatternAutomaton::Walk {
  std::string_view text;
  State sa = 0;
  State sb = 0;
  uint64_t hits_a = 0;
  uint64_t hits_b = 0;
};

// With `min_end` 5, a gated occurrence whose last character is at index 3 is dropped, while one at
// index 4 counts.
inline void PatternAutomaton::step(const PatternAutomaton& a, const PatternAutomaton& b, Walk& w,
                                   size_t i, uint64_t gated_bits, size_t min_end) {
  const auto c = static_cast<uint8_t>(w.text[i]);
  w.sa = a.next_[w.sa][a.symbol_[c]];
  w.sb = b.next_[w.sb][b.symbol_[c]];
  w.hits_a |= a.output_[w.sa];
  // An occurrence ending at i ends (exclusive) before `min_end` while i + 1 < min_end.
  w.hits_b |= b.output_[w.sb] & (i + 1 >= min_end ? ~uint64_t{0} : ~gated_bits);
}

std::pair<uint64_t, uint64_t> PatternAutomaton::scan_both(const PatternAutomaton& a,
                                                          const PatternAutomaton& b,
                                                          std::string_view text,
                                                          uint64_t gated_bits, size_t min_end) {
  Walk w{text};
  for (size_t i = 0; i < text.size(); ++i) step(a, b, w, i, gated_bits, min_end);
  return {w.hits_a, w.hits_b};
}

std::array<std::pair<uint64_t, uint64_t>, 2> PatternAutomaton::scan_both_pair(
    const PatternAutomaton& a, const PatternAutomaton& b, std::string_view first,
    std::string_view second, uint64_t gated_bits, size_t min_end) {
  Walk w0{first};
  Walk w1{second};
  const size_t common = std::min(first.size(), second.size());
  size_t i = 0;
  for (; i < common; ++i) {
    step(a, b, w0, i, gated_bits, min_end);
    step(a, b, w1, i, gated_bits, min_end);
  }
  // At most one of these two loops runs, finishing the longer text from the state its walk had
  // reached.
  for (size_t j = i; j < first.size(); ++j) step(a, b, w0, j, gated_bits, min_end);
  for (size_t j = i; j < second.size(); ++j) step(a, b, w1, j, gated_bits, min_end);
  return {{{w0.hits_a, w0.hits_b}, {w1.hits_a, w1.hits_b}}};
}

}  // namespace ember::internal
