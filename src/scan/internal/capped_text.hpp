#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace av::internal {

/// Longest archive member name shown in a result's `inner` and `detail`;
/// a longer one (names may take 65,535 bytes) is cut and ends in "…".
inline constexpr size_t kMaxShownNameBytes = 255;
/// Longest `detail` of a result; a longer one is cut and ends in "…", so that
/// reasons piling up in a hostile archive cannot grow a record without bound.
inline constexpr size_t kMaxDetailBytes = 4096;

/// "…" (U+2026) in UTF-8.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

/// `name` as shown in results: at most `kMaxShownNameBytes` bytes of it, cut
/// before a character that would be split, followed by "…" when cut.
std::string shown_member_name(std::string_view name);

/// Cuts `detail` to at most `kMaxDetailBytes` bytes, ending in "…" when cut.
void cap_detail(std::string& detail);

}  // namespace av::internal
