/*
 * Turns texts into a fixed number of numeric features. A text is hashed, the signed hash picks a
 * bin and a sign, and the value is added to that bin, so repeated and colliding texts accumulate.
 * Sums stay in double until append_to narrows them to float.
 */
#include "features/feature_hasher.hpp"

#include <bit>
#include <climits>

#include "foundation/endian.hpp"

namespace ember {
namespace {

uint32_t fmix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

struct Slot {
  size_t bin;
  bool negative;
};

// The bin is |h| mod n_bins, so h = -53 with 50 bins gives bin 3, negative. n_bins must be
// positive. INT_MIN with 50 bins takes 2147483647 - 49 = 2147483598, bin 48, which is also 2^31
// mod 50.
Slot slot_of(std::string_view text, int32_t n_bins) {
  const int32_t h = static_cast<int32_t>(murmur3_x86_32(text.data(), text.size(), 0));
  // |INT_MIN| does not exist in 32 bits; the trained bins place it at 2^31 mod n.
  const int64_t magnitude =
      h == INT_MIN ? int64_t{INT_MAX} - (n_bins - 1) : (h < 0 ? -int64_t{h} : int64_t{h});
  return {static_cast<size_t>(magnitude % n_bins), h < 0};
}

}  // namespace

uint32_t murmur3_x86_32(const void* data, size_t size, uint32_t seed) {
  constexpr uint32_t c1 = 0xCC9E2D51u;
  constexpr uint32_t c2 = 0x1B873593u;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t h = seed;
  const size_t blocks = size / 4;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k = av::load_le<uint32_t>(bytes + 4 * i);
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
    h = std::rotl(h, 13);
    h = h * 5 + 0xE6546B64u;
  }
  const uint8_t* tail = bytes + 4 * blocks;
  uint32_t k = 0;
  // The 1 to 3 leftover bytes are gathered little-endian by falling through to case 1, which mixes
  // them once. A size divisible by 4 matches no case and leaves h alone.
  switch (size & 3) {
    case 3:
      k ^= uint32_t{tail[2]} << 16;
      [[fallthrough]];
    case 2:
      k ^= uint32_t{tail[1]} << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = std::rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  h ^= static_cast<uint32_t>(size);
  return fmix32(h);
}

// Inside the initializer, `bins` in the parentheses is the parameter, not the vector.
FeatureHasher::FeatureHasher(int32_t bins, bool alternate)
    : n_bins(bins), alternate_sign(alternate), bins(static_cast<size_t>(bins), 0.0) {}

void FeatureHasher::add(std::string_view text) { add_pair(text, 1.0); }

void FeatureHasher::add_pair(std::string_view text, double value) {
  const Slot slot = slot_of(text, n_bins);
  bins[slot.bin] += (alternate_sign && slot.negative) ? -value : value;
}

void FeatureHasher::append_to(std::vector<float>& out) const {
  for (double v : bins) out.push_back(static_cast<float>(v));
}

}  // namespace ember
