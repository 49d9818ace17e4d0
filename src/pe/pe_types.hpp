#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ember {

/// Optional-header magic of the PE32 and PE32+ layouts; also the values of `PE::pe_type`.
inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;

/// One entry of the optional header's data-directory array.
struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
  /// Position in the array, 0 to 15.
  int32_t index = 0;
};

/// One imported function: a name, an ordinal, or (for the few libraries whose
/// ordinals are known) both.
struct ImportSymbol {
  std::optional<std::string> name;
  std::optional<uint64_t> ordinal;
};

/// One imported library with its functions in table order.
struct ImportDesc {
  /// The library name as stored, or "*invalid*".
  std::string dll;
  std::vector<ImportSymbol> symbols;
};

/// One exported symbol; only exports by name carry a name.
struct ExportSymbol {
  std::optional<std::string> name;
  /// Base plus the symbol's index into the address table.
  uint64_t ordinal = 0;
};

}  // namespace ember
