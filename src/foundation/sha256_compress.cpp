/*
 * Folds whole 64-byte blocks into an eight-word SHA-256 state, by one of two interchangeable
 * routines: plain C++ or the x86 SHA instructions. A selector tests the processor and hands out a
 * pointer to the routine that suits it. Both update the caller's state in place, so a message may
 * be split over several calls if its blocks come in order. Neither pads, so the caller must supply
 * complete, already padded blocks.
 */
#include "foundation/internal/sha256_compress.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include "foundation/endian.hpp"

namespace av::internal {
namespace {

// The SIMD routine reads this table with aligned 16-byte loads, which fault on a misaligned
// address; the alignment must stay at 16 or more.
alignas(64) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be<uint32_t>(blocks + 4 * i);
    // Each new word depends on earlier ones, w[16] on w[0], w[1], w[9] and w[14], so the schedule
    // is filled in ascending order. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                    kRoundConstants[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables shift from the last to the first, so each takes its neighbour's old value;
      // `e` must read `d` before `d` is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// The SHA extensions keep the state as two vectors, ABEF and CDGH, and work on
// four message words and four rounds at a time. The target attribute confines
// the instruction set to this function; callers check the CPU first.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_sha_ni(uint32_t state[8],
                                                                       const uint8_t* blocks,
                                                                       size_t count) {
  // Reverses the bytes within each 32-bit lane: result byte 0 comes from input byte 3, byte 1 from
  // byte 2, turning big-endian message words into native ones.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));   // DCBA
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // HGFE
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                       // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                               // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                    // CDGH

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_saved = state0;
    const __m128i cdgh_saved = state1;
    __m128i w[4];
#pragma GCC unroll 16
    // `w` is a ring of four vectors: group g uses w[g % 4], and the slot is rewritten with later
    // words once its old ones are no longer needed.
    for (int group = 0; group < 16; ++group) {
      if (group < 4) {
        w[group] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * group)), byte_swap);
      }
      __m128i msg = _mm_add_epi32(
          w[group % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRoundConstants[4 * group])));
      // Two rounds use the low two words of `msg`. The result is the new ABEF, while the old ABEF
      // serves as the new CDGH, so the two variables swap roles here and swap back at the second
      // call.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (group >= 3 && group <= 14) {
        // Message words of the next group: W[t] = msg2(W[t-16..] + W[t-7..], W[t-4..]).
        __m128i& next = w[(group + 1) % 4];
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[group % 4], w[(group + 3) % 4], 4));
        next = _mm_sha256msg2_epu32(next, w[group % 4]);
      }
      // Brings the upper two words down for the other two rounds.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Starts the words three groups ahead: group 1 adds the s0 terms to W[0..3], which group 3
      // completes into W[16..19]. This must follow the step above, which still needs the
      // unmodified `prev` for its W[t-7] terms.
      if (group >= 1 && group <= 12) {
        __m128i& prev = w[(group + 3) % 4];
        prev = _mm_sha256msg1_epu32(prev, w[group % 4]);
      }
    }
    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = ecx & bit_SSSE3;
  const bool sse41 = ecx & bit_SSE4_1;
  // This call overwrites `ecx`, so the leaf 1 bits are extracted before it.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = ebx & bit_SHA;
  return ssse3 && sse41 && sha;
}

Sha256CompressFn sha256_compress() {
  // Detection runs once, on the first call; initialization of a local static is thread-safe.
  static const Sha256CompressFn chosen =
      cpu_has_sha_extensions() ? sha256_compress_sha_ni : sha256_compress_portable;
  return chosen;
}

}  // namespace av::internal
