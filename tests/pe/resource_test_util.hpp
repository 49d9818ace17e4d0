#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {

/// What the resource step left in a parsed image.
struct ResourceOutcome {
  /// The warnings the step added, in order.
  std::vector<std::string> warnings;
  uint64_t entries = 0;
  int64_t bytes = 0;
  bool size_warned = false;
  int64_t version_steps_left = 0;
};

/// Parses the image of `b` as it is and with data directory 2 cleared; the
/// step's warnings are what the first adds to the second's.
inline ResourceOutcome parse_resources(const PeBuilder& b) {
  PeBuilder without = b;
  without.data_directories.at(2) = {0, 0};
  const std::vector<uint8_t> bytes = b.build();
  const std::vector<uint8_t> baseline_bytes = without.build();
  const ember::PE pe(bytes);
  const ember::PE baseline(baseline_bytes);
  const std::vector<std::string> all = warnings_without(pe);
  const std::vector<std::string> before = warnings_without(baseline);
  ResourceOutcome out;
  if (all.size() < before.size() || !std::equal(before.begin(), before.end(), all.begin())) {
    ADD_FAILURE() << "the resource step changed the warnings before it";
    return out;
  }
  out.warnings.assign(all.begin() + static_cast<long>(before.size()), all.end());
  out.entries = pe.resource_entries;
  out.bytes = pe.resource_bytes;
  out.size_warned = pe.resource_size_warned;
  out.version_steps_left = pe.version_walk_steps_left;
  return out;
}

/// The resource walks' warning for a record cut short at `offset`.
inline std::string truncated(const std::string& record, int64_t offset) {
  return "Corrupt header \"" + record + "\" at file offset " + std::to_string(offset) +
         ". Exception: 'Data length less than expected header length.'";
}

}  // namespace av::test
