/*
 * Computes SHA-1 over input that arrives in pieces. update gathers bytes in a 64-byte buffer and
 * hands each full one to block, which mixes it into the five-word state; finish pads what is left,
 * compresses it and writes the state out big-endian. The padding stays mixed into the state, so an
 * object serves one message.
 */
#include "foundation/sha1.hpp"

#include "foundation/endian.hpp"

namespace av {
namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

Sha1::Sha1() : state_{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0} {}

void Sha1::block(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(p + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  total_ += size;
  for (size_t i = 0; i < size; ++i) {
    buffer_[buffered_++] = bytes[i];
    if (buffered_ == 64) {
      block(buffer_);
      buffered_ = 0;
    }
  }
}

std::vector<uint8_t> Sha1::finish() {
  const uint64_t bits = total_ * 8;
  // update never leaves a full buffer behind, so there is room for this byte.
  buffer_[buffered_++] = 0x80;
  // The bit length needs bytes 56 to 63. With 55 bytes buffered the marker makes 56 and one block
  // is enough; with 56 it makes 57, so this block is zero-filled and the length goes into another.
  if (buffered_ > 56) {
    while (buffered_ < 64) buffer_[buffered_++] = 0;
    block(buffer_);
    buffered_ = 0;
  }
  while (buffered_ < 56) buffer_[buffered_++] = 0;
  for (int i = 0; i < 8; ++i) buffer_[63 - i] = static_cast<uint8_t>(bits >> (8 * i));
  block(buffer_);
  buffered_ = 0;
  std::vector<uint8_t> digest;
  digest.reserve(sizeof state_);
  for (uint32_t word : state_) append_be(digest, word);
  return digest;
}

}  // namespace av
