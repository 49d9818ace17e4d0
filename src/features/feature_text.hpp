#pragma once

#include <cstddef>
#include <string>

// to_lower_ascii is shared with the PE parser, which lower-cases library names too.
#include "pe/text.hpp"

namespace ember {

/// Whether exactly one of the characters before and at `pos` is a word
/// character (ASCII letter, digit or "_"); a missing character (before
/// position 0, at or past `length`) is not a word character.
bool is_word_boundary(const char* text, size_t length, size_t pos);

}  // namespace ember
