#pragma once

#include <string>

namespace av {

/// Whether `target_url` has the same origin (scheme, host and port, the
/// scheme's default port when none is written) as `page_url`. An address that
/// does not parse, or has no host, matches nothing.
bool same_origin(const std::string& page_url, const std::string& target_url);

}  // namespace av
