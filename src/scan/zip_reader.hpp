#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/byte_view.hpp"

struct zip;

namespace av {

/// Most central-directory records the ZIP library is given at once. The
/// library allocates a few hundred bytes per record when it opens an archive,
/// so a larger directory is read through consecutive windows of this many
/// records; this caps that allocation at a few MiB whatever the archive declares.
inline constexpr size_t kZipEntriesPerOpen = 16384;

/// A member is inflated in pieces of this many bytes, so that a cancel ends a
/// member of hundreds of MiB within milliseconds.
inline constexpr uint64_t kZipExtractStepBytes = 8u << 20;

/// Whether `bytes` begin like a ZIP archive: a local header, an empty
/// archive's end record, or the spanning marker.
inline bool looks_like_zip(ByteView bytes) {
  if (bytes.size() < 4 || bytes.data()[0] != 'P' || bytes.data()[1] != 'K') return false;
  const uint8_t a = bytes.data()[2], b = bytes.data()[3];
  return (a == 3 && b == 4) || (a == 5 && b == 6) || (a == 7 && b == 8);
}

/// One archive entry's statistics.
struct ZipEntry {
  /// The name's bytes as stored, unconverted.
  std::string name;
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  /// Not encrypted, and stored or deflated.
  bool supported = false;
  /// A folder entry: a name ending in "/" and no content.
  bool directory = false;
};

/// Reads a ZIP archive held in memory through libzip: read-only, without the
/// consistency check, names raw. Entries are read in any order, but forward
/// order is cheapest.
class ZipReader {
 public:
  explicit ZipReader(size_t entries_per_open = kZipEntriesPerOpen);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  /// Opens `archive`, which must outlive the reader. False when the archive
  /// cannot be read as a whole. Only entries below `reachable` will be asked
  /// for: of a larger directory only the records below it are read and
  /// checked, so the work stays proportional to what the caller's entry
  /// budget lets it examine.
  bool open(ByteView archive, uint64_t reachable = UINT64_MAX);

  /// Number of entries of the open archive.
  uint64_t entry_count() const { return count_; }

  /// Statistics of entry `index`; false when they cannot be read.
  bool stat(uint64_t index, ZipEntry& entry);

  /// Extracts entry `index`, which must come out as exactly `size` bytes with
  /// a matching CRC. False otherwise, also when memory for it runs out or
  /// when `cancel` (looked at between pieces of `kZipExtractStepBytes`) is set.
  bool extract(uint64_t index, uint64_t size, std::vector<uint8_t>& out,
               const std::atomic<bool>* cancel = nullptr);

 private:
  /// Makes the window holding `index` the open one; the local index into it.
  bool select(uint64_t index, uint64_t& local);
  bool open_window(size_t window);
  void close();

  size_t entries_per_open_;
  ByteView archive_;
  zip* zip_ = nullptr;
  uint64_t count_ = 0;
  /// Windowed reading: directory offsets of each window's first record, then
  /// the end of the last record read. Empty when the archive is read whole.
  std::vector<uint64_t> window_starts_;
  /// Records read through windows: the first this many of `count_`.
  uint64_t windowed_ = 0;
  uint64_t directory_offset_ = 0;
  size_t window_ = 0;
  /// End records that close a window into an archive of its own.
  std::vector<uint8_t> window_end_;
};

}  // namespace av
