#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/byte_view.hpp"

namespace av::internal {

// Record signatures, as read little-endian.
inline constexpr uint32_t kZipEndSignature = 0x06054b50;        // "PK\5\6"
inline constexpr uint32_t kZip64EndSignature = 0x06064b50;      // "PK\6\6"
inline constexpr uint32_t kZip64LocatorSignature = 0x07064b50;  // "PK\6\7"
inline constexpr uint32_t kZipCentralSignature = 0x02014b50;    // "PK\1\2"

/// Bytes at the end of an archive searched for end-of-central-directory
/// records: the largest record with the largest comment, its ZIP64 locator and
/// some slack, so that every record the ZIP library could consider is seen.
inline constexpr size_t kZipTailSearchBytes = 128 * 1024;

/// One end-of-central-directory record, its fields taken from the ZIP64 end
/// record when a locator precedes it.
struct ZipEndRecord {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  /// Offset where the end records begin (the ZIP64 record when there is one).
  uint64_t begins = 0;
  /// A single-disk record whose fields agree with each other (per-disk and
  /// total counts, the ZIP64 record with the classic one) and whose comment
  /// fits: the ZIP library refuses any other.
  bool conventional = false;
  /// The fields come from a ZIP64 end record.
  bool zip64 = false;
};

/// What the end records of an in-memory ZIP archive declare.
struct ZipEndScan {
  /// End records found in the tail, leaving out classic ones that cannot
  /// describe a directory (one that lies before them and holds their entries).
  size_t candidates = 0;
  /// Largest entry count any of them declares (through its ZIP64 record when present).
  uint64_t largest_count = 0;
  /// The last candidate; meaningful when `valid`.
  ZipEndRecord last;
  /// The last candidate could be decoded, and its directory lies before its
  /// end records and is large enough for its entries.
  bool valid = false;
};

/// Reads the end records of `archive` without trusting any of them.
ZipEndScan scan_zip_end(ByteView archive);

/// Walks the first `limit` records (all when fewer) of the central directory
/// that `end` describes and collects the offset of every `stride`-th record
/// (record 0, `stride`, 2 × `stride`, …) followed by the offset just past the
/// last record walked. False when a record is missing, lacks its signature or
/// runs past the directory, or, when every record was walked, when the
/// records do not fill the directory exactly.
bool central_record_offsets(ByteView archive, const ZipEndScan& end, size_t stride,
                            std::vector<uint64_t>& offsets, uint64_t limit = UINT64_MAX);

}  // namespace av::internal
