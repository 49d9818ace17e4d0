// Summarises arbitrary bytes as a whole PE image, and again with the bytes
// placed as the one entry of a well-formed certificate table, so that the
// fuzzer reaches the ASN.1 readers without first having to find PE headers.

#include <cstdint>
#include <vector>

#include "features/authenticode_summary.hpp"
#include "foundation/endian.hpp"

namespace {

/// A minimal PE32 image whose certificate table holds one PKCS#7 entry with
/// `content` in it.
std::vector<uint8_t> pe_around(const uint8_t* content, size_t size) {
  constexpr size_t kPe = 64, kOptional = kPe + 24, kOptionalSize = 96 + 16 * 8;
  constexpr size_t kHeaders = kOptional + kOptionalSize;  // a multiple of 8
  std::vector<uint8_t> file(kHeaders, 0);
  const auto put32 = [&](size_t off, uint32_t v) { av::store_le<uint32_t>(file.data() + off, v); };
  file[0] = 'M';
  file[1] = 'Z';
  put32(60, kPe);
  file[kPe] = 'P';
  file[kPe + 1] = 'E';
  file[kPe + 20] = static_cast<uint8_t>(kOptionalSize);
  file[kOptional] = 0x0B;
  file[kOptional + 1] = 0x01;
  put32(kOptional + 92, 16);
  put32(kOptional + 96 + 4 * 8, kHeaders);
  put32(kOptional + 96 + 4 * 8 + 4, static_cast<uint32_t>(size + 8));
  av::append_le<uint32_t>(file, static_cast<uint32_t>(size + 8));
  av::append_le<uint16_t>(file, 0x0200);
  av::append_le<uint16_t>(file, 2);
  file.insert(file.end(), content, content + size);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const uint32_t stamp = size >= 4 ? av::load_le<uint32_t>(data) : 0;
  const ember::AuthenticodeSummary whole = ember::summarize_authenticode(file, stamp);
  const ember::AuthenticodeSummary wrapped =
      ember::summarize_authenticode(pe_around(data, size), stamp);
  // The summary's invariants: flags are 0 or 1, one name per signature at most.
  for (const auto* s : {&whole, &wrapped}) {
    if (s->signers.size() > s->signatures || s->self_signed > 1 || s->parse_error > 1)
      __builtin_trap();
  }
  return 0;
}
