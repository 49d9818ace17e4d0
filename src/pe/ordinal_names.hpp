#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ember {

/// One row of an ordinal-name table.
struct OrdinalName {
  uint16_t ordinal;
  const char* name;
};

/// Sorted by ordinal, no ordinal twice.
extern const std::array<OrdinalName, 75> ordinal_names_wsock32;
extern const std::array<OrdinalName, 196> ordinal_names_ws2_32;
extern const std::array<OrdinalName, 425> ordinal_names_oleaut32;

/// Whether imports by ordinal from `lower_library` (a lower-cased library name) get names.
bool has_ordinal_names(std::string_view lower_library);

/// The function name of `ordinal` in the table of `lower_library`, if it has one.
std::optional<std::string_view> ordinal_name(std::string_view lower_library, uint64_t ordinal);

}  // namespace ember
