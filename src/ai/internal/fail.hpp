#pragma once

#include <string>
#include <utility>

namespace ai::internal {

/// Hands `reason` to the caller's optional error text and answers false.
inline bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace ai::internal
