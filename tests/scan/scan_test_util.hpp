#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan/signature_db.hpp"
#include "support/feed_builder.hpp"

namespace av::test {

/// What joins a threat's parts in its detail text: space, em dash, space.
inline const std::string kDash = " \xE2\x80\x94 ";

inline std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

/// The name a loaded feed gives the digest built for `key`, or "<miss>".
inline std::string name_for_key(const SignatureDB& db, uint64_t key) {
  std::string name = "<miss>";
  db.lookup(digest_for_key(key).data(), name);
  return name;
}

}  // namespace av::test
