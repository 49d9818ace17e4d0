#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace av::test {

/// Assembles "AVSG1" feed bytes field by field, so tests can break any rule.
/// Counts default to the sizes of `names` and `entries`.
struct FeedBuilder {
  std::string magic = std::string("AVSG1\0\0\0", 8);
  uint64_t version = 1;
  std::optional<uint32_t> entry_count;
  std::optional<uint32_t> name_count;
  std::vector<std::string> names;
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // key, name index
  std::string trailing;

  std::string build() const;
};

/// A valid feed of `version` that names the file content `content` `name`.
std::string feed_naming(const std::string& content, const std::string& name,
                        uint64_t version = 1);

/// A 32-byte digest whose first 8 bytes are `key` big-endian (the rest zero).
std::vector<uint8_t> digest_for_key(uint64_t key);

}  // namespace av::test
