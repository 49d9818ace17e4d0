#include "scan/internal/zip_directory.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace av::internal {
namespace {

constexpr size_t kEndBytes = 22;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kCentralBytes = 46;

/// Whether `record` names a directory that lies before it and is large enough
/// for the entries it declares (each takes at least a fixed header).
bool could_hold_directory(const ZipEndRecord& record) {
  return record.offset <= record.begins && record.size <= record.begins - record.offset &&
         record.entries <= record.size / kCentralBytes;
}

/// Decodes the end record at `at`, following its ZIP64 locator when one
/// precedes it; nothing when a field or the ZIP64 record cannot be read.
std::optional<ZipEndRecord> read_end(ByteView archive, size_t at) {
  const auto disk = archive.read_le<uint16_t>(at + 4);
  const auto directory_disk = archive.read_le<uint16_t>(at + 6);
  const auto entries_here = archive.read_le<uint16_t>(at + 8);
  const auto entries = archive.read_le<uint16_t>(at + 10);
  const auto size = archive.read_le<uint32_t>(at + 12);
  const auto offset = archive.read_le<uint32_t>(at + 16);
  const auto comment = archive.read_le<uint16_t>(at + 20);
  if (!disk || !directory_disk || !entries_here || !entries || !size || !offset || !comment) {
    return std::nullopt;
  }
  ZipEndRecord record{*entries, *offset, *size, at};
  const bool single_disk = *disk == 0 && *directory_disk == 0 && *entries_here == *entries;
  const bool comment_fits = *comment <= archive.size() - at - kEndBytes;
  record.conventional = single_disk && comment_fits;

  // A locator sits directly before the classic record when ZIP64 fields apply.
  if (at < kZip64LocatorBytes) return record;
  const size_t locator = at - kZip64LocatorBytes;
  if (archive.read_le<uint32_t>(locator) != kZip64LocatorSignature) return record;
  const auto zip64_at = archive.read_le<uint64_t>(locator + 8);
  if (!zip64_at || !archive.contains(*zip64_at, kZip64EndBytes) ||
      archive.read_le<uint32_t>(*zip64_at) != kZip64EndSignature) {
    // A locator that points nowhere makes the archive unreadable as ZIP64.
    return std::nullopt;
  }
  const uint64_t zip64_entries_here = *archive.read_le<uint64_t>(*zip64_at + 24);
  record.entries = *archive.read_le<uint64_t>(*zip64_at + 32);
  record.size = *archive.read_le<uint64_t>(*zip64_at + 40);
  record.offset = *archive.read_le<uint64_t>(*zip64_at + 48);
  record.begins = *zip64_at;
  record.zip64 = true;
  // Each classic field either defers to ZIP64 (all ones) or repeats its value.
  auto agrees = [](uint64_t classic, uint64_t all_ones, uint64_t zip64) {
    return classic == all_ones || classic == zip64;
  };
  record.conventional = comment_fits && *disk == 0 && *directory_disk == 0 &&
                        archive.read_le<uint32_t>(locator + 4) == 0u &&
                        archive.read_le<uint32_t>(locator + 16) == 1u &&
                        archive.read_le<uint32_t>(*zip64_at + 16) == 0u &&
                        archive.read_le<uint32_t>(*zip64_at + 20) == 0u && zip64_entries_here == record.entries &&
                        agrees(*entries_here, 0xffff, record.entries) && agrees(*entries, 0xffff, record.entries) &&
                        agrees(*size, 0xffffffff, record.size) && agrees(*offset, 0xffffffff, record.offset);
  return record;
}

}  // namespace

ZipEndScan scan_zip_end(ByteView archive) {
  ZipEndScan scan;
  if (archive.size() < kEndBytes) return scan;
  const size_t last = archive.size() - kEndBytes;
  const size_t first = archive.size() > kZipTailSearchBytes ? archive.size() - kZipTailSearchBytes : 0;
  std::optional<ZipEndRecord> chosen;
  for (size_t at = first; at <= last; ++at) {
    if (archive.data()[at] != 'P' || archive.read_le<uint32_t>(at) != kZipEndSignature) continue;
    const std::optional<ZipEndRecord> record = read_end(archive, at);
    // A classic record that cannot describe a directory is refused by the ZIP
    // library, which then never allocates for more than its 65535 entries:
    // usually the signature turned up by chance in member data. Counting it
    // would make an ordinary archive look ambiguous and unreadable.
    if (record && !record->zip64 && !could_hold_directory(*record)) continue;
    ++scan.candidates;
    chosen = record;
    if (chosen) scan.largest_count = std::max(scan.largest_count, chosen->entries);
  }
  if (!chosen) return scan;
  scan.last = *chosen;
  // The directory must lie inside the archive, before the end records.
  scan.valid = could_hold_directory(*chosen);
  return scan;
}

bool central_record_offsets(ByteView archive, const ZipEndScan& end, size_t stride,
                            std::vector<uint64_t>& offsets, uint64_t limit) {
  offsets.clear();
  if (!end.valid || stride == 0) return false;
  const ZipEndRecord& record = end.last;
  // Each record needs at least its fixed header, so a count the directory
  // cannot hold is refused before anything is reserved for it.
  if (record.entries > record.size / kCentralBytes) return false;
  const ByteView directory = archive.sub(record.offset, record.size);
  if (directory.size() != record.size) return false;
  const uint64_t walked = std::min(record.entries, limit);
  offsets.reserve(walked / stride + 2);

  uint64_t at = 0;
  for (uint64_t i = 0; i < walked; ++i) {
    if (i % stride == 0) offsets.push_back(record.offset + at);
    if (directory.read_le<uint32_t>(at) != kZipCentralSignature) return false;
    const auto name = directory.read_le<uint16_t>(at + 28);
    const auto extra = directory.read_le<uint16_t>(at + 30);
    const auto comment = directory.read_le<uint16_t>(at + 32);
    if (!name || !extra || !comment) return false;
    const uint64_t length = kCentralBytes + uint64_t{*name} + *extra + *comment;
    if (!directory.contains(at, length)) return false;
    at += length;
  }
  if (walked == record.entries && at != record.size) return false;
  offsets.push_back(record.offset + at);
  return true;
}

}  // namespace av::internal
