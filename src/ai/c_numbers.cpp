#include "ai/internal/c_numbers.hpp"

#include <locale.h>
#include <stdlib.h>

#include <new>

namespace ai::internal {
namespace {

/// The C locale as an object, so that parsing never depends on the process
/// locale (a decimal comma would otherwise cut "0.5" to 0).
locale_t c_locale() {
  static const locale_t locale = [] {
    const locale_t made = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // Only memory exhaustion can make the built-in C locale unavailable.
    if (made == static_cast<locale_t>(0)) throw std::bad_alloc();
    return made;
  }();
  return locale;
}

}  // namespace

int64_t read_int64(const char* text, const char** end) {
  char* stop = nullptr;
  const long long value = ::strtoll_l(text, &stop, 10, c_locale());
  *end = stop;
  return value;
}

double read_double(const char* text, const char** end) {
  char* stop = nullptr;
  const double value = ::strtod_l(text, &stop, c_locale());
  *end = stop;
  return value;
}

}  // namespace ai::internal
