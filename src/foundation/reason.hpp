#pragma once

#include <string>
#include <utility>

namespace av {

/// Hands `reason` to the caller's optional error text (when not null) and
/// answers false: the one way loaders and writers report an expected failure.
inline bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace av
