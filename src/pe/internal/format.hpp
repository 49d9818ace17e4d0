#pragma once

#include <string>

namespace ember::internal {

/// printf-style formatting into a string, for the warnings whose published
/// form is a format string.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ember::internal
