#pragma once

#include <string_view>

// Position-based matchers of the strings group. Each tries every start
// position once and looks ahead a bounded number of characters (or, for
// Base58, walks each run once), so a string costs time linear in its length.
namespace ember::internal {

/// `pattern`, then one or more "9", then "/".
bool match_pattern_nines_slash(std::string_view text, std::string_view pattern);
/// "http://", "https://" or "ftp://" at a word boundary, then an address character.
bool match_web_address(std::string_view text);
/// Four dotted decimal runs of 1 to 3 digits, each at most 255, between boundaries.
bool match_ipv4(std::string_view text);
/// A full, "::"-shortened or ":"-led IPv6 form between boundaries.
bool match_ipv6(std::string_view text);
/// Six hex pairs separated by ":" or "-", between boundaries.
bool match_mac(std::string_view text);
/// "1" or "3" followed by at least 25 Base58 characters.
bool match_base58(std::string_view text);
/// "C:/" at a word boundary.
bool match_drive_path(std::string_view text);
/// "KHEY_", "KHLM" or "HKCU" at a word boundary.
bool match_registry_root(std::string_view text);

}  // namespace ember::internal
