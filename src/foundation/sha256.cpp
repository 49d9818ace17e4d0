#include "foundation/sha256.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/endian.hpp"
#include "foundation/internal/sha256_compress.hpp"

namespace av {
namespace {

std::vector<uint8_t> state_to_digest(const uint32_t state[8]) {
  std::vector<uint8_t> digest;
  digest.reserve(32);
  for (int i = 0; i < 8; ++i) append_be(digest, state[i]);
  return digest;
}

/// Pads the 0..63 trailing bytes with 0x80 and the bit length; compresses one or two blocks.
void finish_blocks(uint32_t state[8], const uint8_t* tail, size_t tail_size, uint64_t total_bytes) {
  uint8_t last[128] = {};
  // An empty buffer may come with a null pointer, which memcpy must not get.
  if (tail_size > 0) std::memcpy(last, tail, tail_size);
  last[tail_size] = 0x80;
  const size_t blocks = tail_size < 56 ? 1 : 2;
  const uint64_t bits = total_bytes * 8;
  for (int i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  internal::sha256_compress()(state, last, blocks);
}

}  // namespace

std::vector<uint8_t> sha256(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t state[8];
  std::memcpy(state, internal::kSha256Init, sizeof state);
  const size_t whole = size / 64;
  if (whole > 0) internal::sha256_compress()(state, bytes, whole);
  finish_blocks(state, bytes + whole * 64, size % 64, size);
  return state_to_digest(state);
}

Sha256::Sha256() { std::memcpy(state_, internal::kSha256Init, sizeof state_); }

void Sha256::block(const uint8_t* blocks, size_t count) {
  internal::sha256_compress()(state_, blocks, count);
}

void Sha256::update(const void* data, size_t size) {
  // Nothing to add; also keeps a null pointer of an empty buffer away from memcpy.
  if (size == 0) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  total_ += size;
  if (buffered_ > 0) {
    const size_t take = std::min<size_t>(size, 64 - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < 64) return;
    block(buffer_);
    buffered_ = 0;
  }
  const size_t whole = size / 64;
  if (whole > 0) block(bytes, whole);
  const size_t rest = size % 64;
  if (rest > 0) std::memcpy(buffer_, bytes + whole * 64, rest);
  buffered_ = rest;
}

std::vector<uint8_t> Sha256::finish() {
  finish_blocks(state_, buffer_, buffered_, total_);
  return state_to_digest(state_);
}

}  // namespace av
