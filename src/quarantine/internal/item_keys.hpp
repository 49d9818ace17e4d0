#pragma once

// The keys of a stored item object: in the index, in each recovery record and
// in the API's list.

#include <array>
#include <string_view>

namespace av::internal {

inline constexpr char kKeyId[] = "id";
inline constexpr char kKeyOriginalPath[] = "original_path";
inline constexpr char kKeyName[] = "name";
inline constexpr char kKeyDetail[] = "detail";
inline constexpr char kKeySha256[] = "sha256";
inline constexpr char kKeySize[] = "size";
inline constexpr char kKeyQuarantinedAt[] = "quarantined_at";
/// Only in the object of an item whose path is not valid UTF-8: the path's
/// bytes in lowercase hex, since "original_path" then shows them with U+FFFD.
inline constexpr char kKeyOriginalPathHex[] = "original_path_hex";

/// Every key an item object may hold; a loader drops any other member unread.
inline constexpr std::array<std::string_view, 8> kItemKeys = {
    kKeyId,     kKeyOriginalPath, kKeyName,          kKeyDetail,
    kKeySha256, kKeySize,         kKeyQuarantinedAt, kKeyOriginalPathHex};

}  // namespace av::internal
