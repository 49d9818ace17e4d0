#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "pe/pe.hpp"
#include "support/pe_builder.hpp"

namespace av::test {

/// 0x200 bytes of code-like content: no byte value dominates, so they draw no
/// byte-share warning of their own.
inline std::vector<uint8_t> code_bytes() {
  std::vector<uint8_t> code(0x200);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
  return code;
}

/// Where `image_with_data` puts its data section: RVA and file offset.
inline constexpr uint32_t kDataRva = 0x2000;
inline constexpr uint32_t kDataOffset = 0x400;

/// .text at 0x1000 (file 0x200) and ".rdata" at `kDataRva` (file `kDataOffset`)
/// holding `data`. The section spans 0x1000 bytes in memory, more than its raw
/// data, so that reads past the raw data come back short instead of failing;
/// SizeOfImage is 0x3000 while `data` fits in 0x1000 bytes.
inline PeBuilder image_with_data(std::vector<uint8_t> data, bool pe32_plus = false) {
  PeBuilder b;
  b.pe32_plus = pe32_plus;
  b.add_section(".text", 0x1000, code_bytes());
  b.add_section(".rdata", kDataRva, std::move(data), 0x40000040).virtual_size = 0x1000;
  return b;
}

/// 0x400 bytes of section data for `image_with_data`, NUL except for each
/// (offset, bytes) part placed in it.
inline std::vector<uint8_t> section_data(
    std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  std::vector<uint8_t> data(0x400, 0);
  for (const auto& [at, bytes] : parts) write_at(data, at, bytes);
  return data;
}

/// The parts one after another.
inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) append(out, p);
  return out;
}

/// A relocation block: VirtualAddress, SizeOfBlock (by default 8 + 2 per
/// entry) and 16-bit entries.
inline std::vector<uint8_t> relocation_block(uint32_t va, const std::vector<uint16_t>& entries,
                                             std::optional<uint32_t> size = {}) {
  std::vector<uint8_t> out = le32(va);
  append(out, le32(size.value_or(static_cast<uint32_t>(8 + 2 * entries.size()))));
  for (uint16_t e : entries) append(out, le16(e));
  return out;
}

/// The warning for a record cut short at file offset `offset`.
inline std::string corrupt_header(const std::string& record, int64_t offset) {
  return "Corrupt header \"" + record + "\" at file offset " + std::to_string(offset) +
         ". Exception: Data length less than expected header length.";
}

/// The warnings `pe` gained after it had `before` of them.
inline std::vector<std::string> warnings_since(const ember::PE& pe, size_t before) {
  return std::vector<std::string>(pe.warnings.begin() + static_cast<std::ptrdiff_t>(before),
                                  pe.warnings.end());
}

/// The warnings of `pe` that do not start with `skip_prefix` (by default the
/// byte-share warnings, which builder images with NUL padding draw).
inline std::vector<std::string> warnings_without(const ember::PE& pe,
                                                 const std::string& skip_prefix = "Byte 0x") {
  std::vector<std::string> kept;
  for (const std::string& w : pe.warnings) {
    if (w.rfind(skip_prefix, 0) != 0) kept.push_back(w);
  }
  return kept;
}

/// How often `text` occurs among the warnings of `pe`.
inline size_t warning_count(const ember::PE& pe, const std::string& text) {
  size_t n = 0;
  for (const std::string& w : pe.warnings) n += (w == text);
  return n;
}

/// The message `ember::PE` throws for `bytes` as "<type>: <message>", or "parsed".
template <class Bytes>
std::string parse_outcome(const Bytes& bytes) {
  try {
    ember::PE pe(bytes);
    return "parsed";
  } catch (const ember::PEFormatError& e) {
    return std::string("PEFormatError: ") + e.what();
  } catch (const ember::NotPE& e) {
    return std::string("NotPE: ") + e.what();
  }
}

/// Bytes of a committed fixture under tests/pe/fixtures/.
inline std::vector<uint8_t> fixture_bytes(const std::string& name) {
  const std::string bytes =
      av::read_file(std::filesystem::path(AV_TEST_SOURCE_DIR) / "pe" / "fixtures" / name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace av::test
