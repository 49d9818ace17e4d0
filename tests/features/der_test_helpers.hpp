#pragma once

// Helpers shared by the DER and structure reader tests.

#include <string>

#include "features/internal/der.hpp"
#include "support/der_builder.hpp"

namespace ember::test {

/// The element at the start of `bytes`, which must outlive it.
inline Tlv read(const av::test::der::Bytes& bytes) {
  Tlv t;
  return der_read(t, bytes.data(), bytes.data() + bytes.size());
}

/// The ParseFail message of `action`, or "" when it does not throw.
template <class Action>
std::string failure(Action&& action) {
  try {
    action();
  } catch (const ParseFail& error) {
    return error.what();
  }
  return "";
}

}  // namespace ember::test
