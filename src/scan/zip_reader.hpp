#pragma once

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
  /// cannot be read as a whole.
  bool open(ByteView archive);

  /// Number of entries of the open archive.
  uint64_t entry_count() const { return count_; }

  /// Statistics of entry `index`; false when they cannot be read.
  bool stat(uint64_t index, ZipEntry& entry);

  /// Extracts entry `index`, which must come out as exactly `size` bytes with
  /// a matching CRC. False otherwise, also when memory for it runs out.
  bool extract(uint64_t index, uint64_t size, std::vector<uint8_t>& out);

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
  /// the directory's end. Empty when the archive is read whole.
  std::vector<uint64_t> window_starts_;
  uint64_t directory_offset_ = 0;
  size_t window_ = 0;
  /// End records that close a window into an archive of its own.
  std::vector<uint8_t> window_end_;
};

}  // namespace av
