#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ember {

inline constexpr size_t kMachineTypeCount = 36;
/// The PE machine types, whose position is the header group's machine index.
extern const std::array<uint16_t, kMachineTypeCount> machine_types;

/// One section characteristic: its name and mask.
struct SectionFlagName {
  const char* name;
  uint32_t mask;
};

inline constexpr size_t kSectionFlagCount = 46;
/// The section characteristics, in the order a section's flag list is built.
extern const std::array<SectionFlagName, kSectionFlagCount> section_flag_names;

}  // namespace ember
