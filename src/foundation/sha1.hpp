#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace av {

/// Incremental SHA-1: construct, update with pieces of any length, finish once.
class Sha1 {
 public:
  Sha1();
  /// Folds one 64-byte block into the state.
  void block(const uint8_t* block);
  void update(const void* data, size_t size);
  /// 20-byte digest of everything added.
  std::vector<uint8_t> finish();

 private:
  uint32_t state_[5];
  uint8_t buffer_[64];
  uint64_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace av
