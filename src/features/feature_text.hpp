#pragma once

#include <cstddef>
#include <string>

namespace ember {

/// `text` with "A" to "Z" turned into "a" to "z"; every other byte unchanged.
std::string to_lower_ascii(std::string text);

/// Whether exactly one of the characters before and at `pos` is a word
/// character (ASCII letter, digit or "_"); a missing character (before
/// position 0, at or past `length`) is not a word character.
bool is_word_boundary(const char* text, size_t length, size_t pos);

}  // namespace ember
