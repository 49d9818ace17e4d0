#pragma once

#include <optional>
#include <string>

namespace av {

/// Update server origin used when "AV_SERVER" is not set: scheme and host, no
/// trailing slash, so that callers can append paths.
inline constexpr char kBuiltinServerOrigin[] = "https://updates.corvelane.example";

/// The value of the environment variable `name`, or nothing when it is unset
/// (a variable set to the empty text gives the empty text).
std::optional<std::string> get_env(const char* name);

/// Sets the environment variable `name` to `value`, replacing an existing value.
void set_env(const std::string& name, const std::string& value);

/// Whether the process runs with an effective user id of 0.
bool is_elevated();

/// The update server origin: "AV_SERVER" when set (also when empty), otherwise
/// the built-in origin.
std::string server_origin();

}  // namespace av
