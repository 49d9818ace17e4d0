#pragma once

#include <cstdint>

namespace ai::internal {

/// strtoll with base 10 under the C locale, whatever the process locale:
/// leading white space and a sign allowed, saturating on overflow. `*end` is
/// set past the number, or to `text` when nothing was read. `text` must be
/// NUL-terminated.
int64_t read_int64(const char* text, const char** end);

/// strtod under the C locale (a point as decimal separator), whatever the
/// process locale; `end` as for `read_int64`.
double read_double(const char* text, const char** end);

}  // namespace ai::internal
