#pragma once

#include <cstddef>
#include <cstdint>

namespace av::internal {

/// Signature of a SHA-256 compression function over `count` 64-byte blocks.
using Sha256CompressFn = void (*)(uint32_t state[8], const uint8_t* blocks, size_t count);

/// Portable compression, for any x86-64 CPU.
void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count);

/// Compression with the x86 SHA extensions; only call when cpu_has_sha_extensions().
void sha256_compress_sha_ni(uint32_t state[8], const uint8_t* blocks, size_t count);

/// Whether CPUID reports SHA, SSSE3 and SSE4.1.
bool cpu_has_sha_extensions();

/// The compression chosen once for this CPU.
Sha256CompressFn sha256_compress();

/// The FIPS 180-4 initial hash value.
inline constexpr uint32_t kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace av::internal
