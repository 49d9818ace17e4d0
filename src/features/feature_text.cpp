#include "features/feature_text.hpp"

#include "features/internal/char_classes.hpp"

namespace ember {

std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_word_boundary(const char* text, size_t length, size_t pos) {
  return internal::word_boundary_at(text, length, pos);
}

}  // namespace ember
