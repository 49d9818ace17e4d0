/*
 * Exposes the internal word-boundary test to callers outside the internal namespace.
 */
#include "features/feature_text.hpp"

#include "features/internal/char_classes.hpp"

namespace ember {

bool is_word_boundary(const char* text, size_t length, size_t pos) {
  return internal::word_boundary_at(text, length, pos);
}

}  // namespace ember
