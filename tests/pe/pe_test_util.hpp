#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pe/pe.hpp"

namespace av::test {

/// 0x200 bytes of code-like content: no byte value dominates, so they draw no
/// byte-share warning of their own.
inline std::vector<uint8_t> code_bytes() {
  std::vector<uint8_t> code(0x200);
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(i * 7 + 1);
  return code;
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
  const std::filesystem::path path =
      std::filesystem::path(AV_TEST_SOURCE_DIR) / "pe" / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

}  // namespace av::test
