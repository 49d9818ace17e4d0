/*
 * Formats printf-style text by measuring first and writing second; a failed or empty measurement
 * yields an empty string.
 */
#include "pe/internal/format.hpp"

#include <cstdarg>
#include <cstdio>

namespace ember::internal {

std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  va_list again;
  // The measuring call consumes args, so the writing call needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), pattern, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

}  // namespace ember::internal
