#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace av {

/// Little-endian unsigned integer from `sizeof(T)` bytes, independent of the host order.
template <std::unsigned_integral T>
constexpr T load_le(const uint8_t* p) {
  T value = 0;
  for (size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

/// Writes `value` little-endian over the `sizeof(T)` bytes at `p`.
template <std::unsigned_integral T>
constexpr void store_le(uint8_t* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

/// Big-endian unsigned integer from `sizeof(T)` bytes.
template <std::unsigned_integral T>
constexpr T load_be(const uint8_t* p) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | p[i]);
  return value;
}

/// Appends `value` little-endian to a byte container (std::string or std::vector<uint8_t>).
template <std::unsigned_integral T, class Bytes>
void append_le(Bytes& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<typename Bytes::value_type>(static_cast<uint8_t>(value >> (8 * i))));
  }
}

/// Appends `value` big-endian to a byte container (std::string or std::vector<uint8_t>).
template <std::unsigned_integral T, class Bytes>
void append_be(Bytes& out, T value) {
  for (size_t i = sizeof(T); i-- > 0;) {
    out.push_back(static_cast<typename Bytes::value_type>(static_cast<uint8_t>(value >> (8 * i))));
  }
}

}  // namespace av
