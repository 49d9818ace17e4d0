/*
 * Appends the PE file, optional and DOS header fields as 74 floats in a fixed order. Machine and
 * Subsystem are categories, so they are first mapped to small indexes, and the two characteristics
 * words are spread into one value per bit. A value is known only by its position, so adding,
 * dropping or moving one push shifts everything after it.
 */
#include "features/internal/pe_groups.hpp"
#include "features/pe_feature_tables.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

/// The last position of `machine` in `machine_types`, 0 when absent.
size_t machine_index(uint16_t machine) {
  // The test runs before the decrement, so the unsigned index goes from the last entry down to 0
  // without wrapping.
  for (size_t i = kMachineTypeCount; i-- > 0;) {
    if (machine_types[i] == machine) return i;
  }
  return 0;
}

// Closes the gaps in the subsystem numbers: 0 to 3 stay, 5 becomes 4, 7 to 14 become 5 to 12, and
// 16 becomes 13. Other values share index 0 with subsystem 0.
size_t subsystem_index(uint16_t subsystem) {
  if (subsystem <= 3) return subsystem;
  if (subsystem == 5) return 4;
  if (subsystem >= 7 && subsystem <= 14) return subsystem - 2;
  if (subsystem == 16) return 13;
  return 0;
}

/// 64-bit header values reach float through double.
float wide(uint64_t value) { return static_cast<float>(static_cast<double>(value)); }

// Both ends are inclusive and the lowest bit comes first. `last` must stay below 32, the width of
// the shifted value.
void append_bits(std::vector<float>& out, uint32_t value, unsigned first, unsigned last) {
  for (unsigned bit = first; bit <= last; ++bit) out.push_back(((value >> bit) & 1) ? 1.0f : 0.0f);
}

}  // namespace

void append_header(std::vector<float>& out, const PE& pe) {
  // The braces widen the narrower fields because a braced list in a range-for needs one element
  // type. Float holds integers exactly only up to 2^24, so larger values such as time stamps are
  // rounded.
  for (uint32_t v : {pe.TimeDateStamp, uint32_t{pe.NumberOfSections}, pe.NumberOfSymbols,
                     uint32_t{pe.SizeOfOptionalHeader}, pe.PointerToSymbolTable}) {
    out.push_back(static_cast<float>(v));
  }
  out.push_back(static_cast<float>(machine_index(pe.Machine)));
  out.push_back(static_cast<float>(subsystem_index(pe.Subsystem)));
  for (uint32_t v : {uint32_t{pe.MajorImageVersion}, uint32_t{pe.MinorImageVersion},
                     uint32_t{pe.MajorLinkerVersion}, uint32_t{pe.MinorLinkerVersion},
                     uint32_t{pe.MajorOperatingSystemVersion}, uint32_t{pe.MinorOperatingSystemVersion},
                     uint32_t{pe.MajorSubsystemVersion}, uint32_t{pe.MinorSubsystemVersion}}) {
    out.push_back(static_cast<float>(v));
  }
  out.push_back(static_cast<float>(pe.SizeOfCode));
  out.push_back(static_cast<float>(pe.SizeOfHeaders));
  out.push_back(static_cast<float>(pe.SizeOfImage));
  out.push_back(static_cast<float>(pe.SizeOfInitializedData));
  out.push_back(static_cast<float>(pe.SizeOfUninitializedData));
  out.push_back(wide(pe.SizeOfStackReserve));
  out.push_back(wide(pe.SizeOfStackCommit));
  out.push_back(wide(pe.SizeOfHeapReserve));
  out.push_back(wide(pe.SizeOfHeapCommit));
  out.push_back(static_cast<float>(pe.AddressOfEntryPoint));
  out.push_back(static_cast<float>(pe.BaseOfCode));
  out.push_back(wide(pe.ImageBase));
  out.push_back(static_cast<float>(pe.SectionAlignment));
  out.push_back(static_cast<float>(pe.CheckSum));
  out.push_back(static_cast<float>(pe.NumberOfRvaAndSizes));
  append_bits(out, pe.Characteristics, 0, 15);
  // Bits 0 to 4 are left out, so this adds 11 values where the line above adds 16.
  append_bits(out, pe.DllCharacteristics, 5, 15);
  for (uint16_t v : {pe.e_magic, pe.e_cblp, pe.e_cp, pe.e_crlc, pe.e_cparhdr, pe.e_minalloc,
                     pe.e_maxalloc, pe.e_ss, pe.e_sp, pe.e_csum, pe.e_ip, pe.e_cs, pe.e_lfarlc,
                     pe.e_ovno, pe.e_oemid, pe.e_oeminfo}) {
    out.push_back(static_cast<float>(v));
  }
  out.push_back(static_cast<float>(pe.e_lfanew));
}

}  // namespace ember::internal
