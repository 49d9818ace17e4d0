#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace av {

/// One-shot SHA-256 of a byte range; 32-byte digest.
std::vector<uint8_t> sha256(const void* data, size_t size);

/// Incremental SHA-256: construct, update with pieces of any length, finish once.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, size_t size);
  /// Digest of everything added; folds the final blocks into this object's state.
  std::vector<uint8_t> finish();

 private:
  /// Folds `count` consecutive 64-byte blocks into the state.
  void block(const uint8_t* blocks, size_t count = 1);

  uint32_t state_[8];
  uint8_t buffer_[64];
  uint64_t buffered_ = 0;
  uint64_t total_ = 0;
};

}  // namespace av
