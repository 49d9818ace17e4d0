#pragma once

#include <array>
#include <cstdint>

namespace ember {

/// Widths in bytes of the load-config directory's fields, in their published
/// order, for PE32 files. The record's Size field (the first) selects how many
/// of them a file has.
inline constexpr std::array<uint8_t, 52> load_config_field_sizes_pe32 = {
    4, 4, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2,
    2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 2, 2, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

/// The same for PE32+ files, whose pointer-sized fields are 8 bytes.
inline constexpr std::array<uint8_t, 52> load_config_field_sizes_pe32plus = {
    4, 4, 2, 2, 4, 4, 4, 8, 8, 8, 8, 8, 8, 4, 2, 2, 8, 8, 8, 8, 8, 8, 8, 8, 4, 2,
    2, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 4, 2, 2, 8, 4, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8};

/// Index of DynamicValueRelocTableOffset (32-bit) and of
/// DynamicValueRelocTableSection (16-bit), the only fields read.
inline constexpr size_t kDynamicValueRelocTableOffsetField = 37;
inline constexpr size_t kDynamicValueRelocTableSectionField = 38;

}  // namespace ember
