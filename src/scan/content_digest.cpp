/*
 * Computes a file's SHA-256 as hex text, reading through one reused chunk buffer so that memory
 * stays constant whatever the size.
 */
#include "scan/content_digest.hpp"

#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/sha256.hpp"
#include "scan/internal/file_reads.hpp"
#include "scan/scanner.hpp"

namespace av {

std::string content_digest(int fd, uint64_t size) {
  Sha256 hash;
  std::vector<uint8_t> chunk(kHashChunkBytes);
  const auto into = [&chunk](uint64_t, size_t) { return chunk.data(); };
  // The end check follows the read, so a file that grew past `size` yields an empty string, not
  // the digest of a prefix.
  if (internal::read_hashing(fd, 0, size, kHashChunkBytes, hash, nullptr, into) !=
          internal::ChunkRead::Done ||
      !internal::ends_at(fd, size)) {
    return {};
  }
  return to_hex(hash.finish());
}

}  // namespace av
