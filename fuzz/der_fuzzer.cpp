// Reads arbitrary bytes as one DER/BER element and runs every reader over it:
// element walk, strings, times, OIDs, names and the PKCS#7 structure readers.

#include <cstdint>
#include <vector>

#include "features/internal/authenticode_structure.hpp"

namespace {

/// Visits the tree below `t` with the element-level readers.
void walk(const ember::Tlv& t, int depth) {
  using namespace ember;
  try {
    decode_der_string(t);
    if (is_universal(t, kTagOid)) der_oid(t);
    if (is_universal(t, kTagOctetString)) {
      std::vector<uint8_t> joined;
      der_octets(t, joined);
    }
    if (is_universal(t, kTagUtcTime) || is_universal(t, kTagGeneralizedTime)) der_time(t);
  } catch (const ParseFail&) {
  }
  if (!t.constructed || depth > 64) return;
  try {
    for (const Tlv& child : der_children(t)) walk(child, depth + 1);
  } catch (const ParseFail&) {
  }
}

template <class Action>
void attempt(Action&& action) {
  try {
    action();
  } catch (const ember::ParseFail&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ember;
  Tlv t;
  try {
    der_read(t, data, data + size);
  } catch (const ParseFail&) {
    return 0;
  }
  walk(t, 0);
  attempt([&] { check_strings(t, 0, true); });
  attempt([&] { check_digest_algorithm(t); });
  attempt([&] { parse_name(t); });
  attempt([&] { parse_attributes(&t); });
  attempt([&] { parse_signed_data(t, true); });
  attempt([&] { parse_signed_data(t, false); });
  attempt([&] { parse_signer_info(t, SignerRole::Authenticode); });
  attempt([&] { parse_signer_info(t, SignerRole::Countersignature); });
  return 0;
}
