#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ember::internal {

/// Whether a byte belongs to a printable run: 0x20 (space) to 0x7F (DEL).
inline bool is_run_byte(uint8_t b) { return static_cast<uint8_t>(b - 0x20) < 0x60; }

/// Bit i set when byte i of the 64 bytes at `p` is a run byte.
inline uint64_t run_byte_mask64(const uint8_t* p) {
#if defined(__SSE2__)
  // b + 0x60 maps 0x20..0x7F onto 0x80..0xDF, the only bytes below 0xE0 when
  // read as signed; everything else lands at 0xE0..0xFF or 0x00..0x7F.
  const __m128i shift = _mm_set1_epi8(0x60);
  const __m128i limit = _mm_set1_epi8(static_cast<char>(0xE0));
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i in_run = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
    mask |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in_run))) << (16 * k);
  }
  return mask;
#else
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) mask |= static_cast<uint64_t>(is_run_byte(p[i])) << i;
  return mask;
#endif
}

/// Calls `visit(start, length)` for every maximal run of run bytes in
/// [data, data + size) at least `min_length` long, in order. Works on 64-byte
/// masks so that the walk does not branch on every byte of random data.
template <class Visit>
void for_each_printable_run(const uint8_t* data, size_t size, size_t min_length, Visit&& visit) {
  size_t run = 0;  // length of the run that reaches the current block
  size_t off = 0;
  auto finish_block = [&](uint64_t mask, size_t width) {
    uint64_t breaks = ~mask;
    if (width < 64) breaks &= (uint64_t{1} << width) - 1;
    size_t after_break = 0;
    while (breaks != 0) {
      const size_t at = static_cast<size_t>(__builtin_ctzll(breaks));
      const size_t length = run + (at - after_break);
      if (length >= min_length) visit(off + at - length, length);
      run = 0;
      after_break = at + 1;
      breaks &= breaks - 1;
    }
    run += width - after_break;
  };
  for (; size - off >= 64; off += 64) finish_block(run_byte_mask64(data + off), 64);
  if (off < size) {
    const size_t width = size - off;
    uint64_t mask = 0;
    for (size_t i = 0; i < width; ++i)
      mask |= static_cast<uint64_t>(is_run_byte(data[off + i])) << i;
    finish_block(mask, width);
    off += width;
  }
  if (run >= min_length) visit(size - run, run);
}

}  // namespace ember::internal
