/*
 * Makes random hexadecimal names and wall-clock timestamps.
 */
#include "foundation/identifiers.hpp"

#include <chrono>
#include <random>
#include <vector>

#include "foundation/encoding.hpp"

namespace av {

std::string random_hex(size_t n) {
  std::random_device device("default");
  std::vector<uint8_t> bytes(n);
  // One device call per byte, keeping its low 8 bits.
  for (auto& byte : bytes) byte = static_cast<uint8_t>(device() & 0xFF);
  return to_hex(bytes);
}

int64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Integer division drops the fraction: 1999999 ns gives 1 ms.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000000;
}

}  // namespace av
