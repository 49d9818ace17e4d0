/*
 * Serialises a feed in a fixed order: magic, version, entry count, name count, names with their
 * lengths, entries, then any trailing bytes. The fields are written without checking that they
 * agree. The helpers below make a feed with one entry and a digest that matches a chosen key.
 */
#include "support/feed_builder.hpp"

#include "foundation/endian.hpp"
#include "foundation/sha256.hpp"

namespace av::test {

std::string FeedBuilder::build() const {
  std::string out = magic;
  append_le<uint64_t>(out, version);
  // An explicit count wins over the real size, so the header can disagree with what follows.
  append_le<uint32_t>(out, entry_count.value_or(static_cast<uint32_t>(entries.size())));
  append_le<uint32_t>(out, name_count.value_or(static_cast<uint32_t>(names.size())));
  for (const auto& name : names) {
    append_le<uint16_t>(out, static_cast<uint16_t>(name.size()));
    out += name;
  }
  for (const auto& [key, index] : entries) {
    append_le<uint64_t>(out, key);
    append_le<uint32_t>(out, index);
  }
  return out + trailing;
}

std::string feed_naming(const std::string& content, const std::string& name, uint64_t version) {
  FeedBuilder feed;
  feed.version = version;
  feed.names = {name};
  // The key is the digest's first 8 bytes, read big-endian.
  feed.entries = {{load_be<uint64_t>(sha256(content.data(), content.size()).data()), 0}};
  return feed.build();
}

std::vector<uint8_t> digest_for_key(uint64_t key) {
  std::vector<uint8_t> digest(32, 0);
  // The shift runs from 56 down to 0, putting the key's highest byte first.
  for (int i = 0; i < 8; ++i) digest[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
  return digest;
}

}  // namespace av::test
