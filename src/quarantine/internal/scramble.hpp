#pragma once

// The payload format: the plain content XOR-ed with a fixed 16-byte key, byte
// k with key byte k mod 16, with no header or trailer. It keeps a quarantined
// file from being run or matched by other scanners; it is no protection.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace av::internal {

inline constexpr char kScrambleKey[] = "KestrovaPlindure";
inline constexpr size_t kScrambleKeyLength = sizeof(kScrambleKey) - 1;
static_assert(kScrambleKeyLength == 16);

/// XORs `size` bytes that stand at file offset `offset` with the key, in place;
/// applying it twice gives the bytes back.
void scramble(char* data, size_t size, uint64_t offset);

/// How a transforming copy ended.
enum class CopyEnd {
  Copied,
  /// The source holds more or fewer bytes than it should; nothing of the copy
  /// remains.
  OtherSize,
  /// The destination could not be made, or a read, write or sync failed;
  /// nothing of the copy remains.
  Failed,
  /// The caller's cancel was set; nothing of the copy remains.
  Cancelled,
};

/// Creates `dest_name` in the folder `dest_dirfd` (exclusively, mode 0600)
/// and fills it with the scrambled bytes of the `size` bytes that `source_fd`
/// holds from its offset, synced to disk. It reads no more than `size` bytes,
/// and one more to see that there are none: a source that its owner grows
/// without end never fills the destination's file system. The SHA-256 is of
/// the bytes read, or with `hash_output` of the bytes written. On success
/// `digest` (lowercase hex) and `created` (the new file's status) are set; an
/// existing file of that name is never touched. Setting `cancel` (when given)
/// ends the copy before its next chunk.
CopyEnd xor_copy_file(int source_fd, uint64_t size, int dest_dirfd, const std::string& dest_name,
                      bool hash_output, std::string& digest, struct stat& created,
                      const std::atomic<bool>* cancel = nullptr);

}  // namespace av::internal
