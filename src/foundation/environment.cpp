/*
 * Wraps the process environment and effective user id, and derives the update server origin from
 * them.
 */
#include "foundation/environment.hpp"

#include <unistd.h>

#include <cstdlib>

namespace av {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  // Tested first, as a std::string cannot be built from null.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

bool is_elevated() { return ::geteuid() == 0; }

std::string server_origin() { return get_env("AV_SERVER").value_or(kBuiltinServerOrigin); }

}  // namespace av
