#pragma once

#include <cstdint>

namespace ember {

/// Sections read at most; a larger table warns and the rest is ignored.
inline constexpr int64_t kMaxSections = 2048;
/// Warnings one section header may draw; at this many the walk stops without it.
inline constexpr int kMaxSectionWarnings = 3;
/// Section sizes and addresses above this draw a "suspicious value" warning.
inline constexpr uint32_t kSuspiciousSectionValue = 0x10000000;
/// Entries of the data-directory array read at most; more are only warned about.
inline constexpr uint32_t kMaxDataDirectories = 16;
/// Share of the file above which NUL bytes draw a byte-share warning.
inline constexpr double kMaxNulShare = 0.5;
/// Share of the file above which any other byte value draws one.
inline constexpr double kMaxByteShare = 0.15;

/// Import-table entries counted over all tables of a file; past it every table
/// walk stops with a warning.
inline constexpr int32_t kMaxImportSymbols = 8192;
/// Repeated hint/name addresses after which a table is taken as empty.
inline constexpr int kMaxRepeatedImportAddresses = 15;
/// Spread of hint/name addresses above which a table is taken as empty.
inline constexpr uint64_t kMaxImportAddressSpread = 0x8000000;
/// Junk names a table may start with; one more fails its descriptor.
inline constexpr size_t kMaxLeadingInvalidNames = 1000;
/// Descriptors without symbols after which the descriptor walk stops.
inline constexpr int kMaxEmptyImportDescriptors = 6;
/// Bytes read for a library or function name; longer names are cut.
inline constexpr int64_t kMaxImportNameRead = 512;
/// Bytes read for a bound-import module name.
inline constexpr int64_t kMaxBoundNameRead = 0x100000;
/// Longest bound-import module name accepted; a longer one ends the walk.
inline constexpr size_t kMaxBoundNameLength = 256;

/// Times one (name, address) pair may recur in the export name pass.
inline constexpr int kMaxRepeatedExportNames = 10;
/// Times one address may recur in the export ordinal pass.
inline constexpr int kMaxRepeatedExportOrdinals = 120;
/// Distinct pairs or addresses after which an export pass ends.
inline constexpr size_t kMaxExportEntries = 8192;
/// Failure budget of the name pass; an unmappable name costs 2, so the fifth ends it.
inline constexpr int kExportNameFailures = 10;
/// Missing address-table entries the ordinal pass tolerates; the tenth abandons the directory.
inline constexpr int kExportAddressFailures = 10;
/// Bytes read for an exported name.
inline constexpr int64_t kMaxExportNameRead = 512;
/// Bytes read for a forwarder string.
inline constexpr int64_t kMaxForwarderRead = 0x100000;

/// Relocation records and entries (block headers, entries, dynamic-relocation
/// headers, override records and RVAs, BDD records) one step may read beyond
/// one per byte of the file. A real file reads each of them once; a crafted one
/// whose sections alias one region would nest its walks for hours, and its
/// walks stop here as at the end of their data.
inline constexpr int64_t kRelocationReadAllowance = int64_t{1} << 20;

/// Nesting level of the deepest resource table read (the root is level 0);
/// a deeper one is refused with a warning.
inline constexpr int32_t kMaxResourceDepth = 32;
/// Entries one resource table may hold; a larger table is refused with a warning.
inline constexpr int64_t kMaxResourceDirectoryEntries = 4096;
/// Resource entries counted over a file; the table passing it is refused with a warning.
inline constexpr uint64_t kMaxResourceFileEntries = 32768;

/// Bytes a UTF-16 read fetches first; the rest of its bound is fetched only
/// when no terminator lies in them.
inline constexpr int64_t kUtf16FirstRead = 256;
/// Odd-position NUL pairs (and the second fetch) a UTF-16 read may step
/// over; then the bytes read so far are the string.
inline constexpr int kUtf16SearchSteps = 100000;
/// Units read for a version-information key.
inline constexpr int64_t kVersionKeyUnits = 65536;
/// Steps of each of the three version-walk levels (children, tables,
/// strings); at zero that level ends.
inline constexpr int kVersionLevelSteps = 100000;
/// Steps of all version walks of one file together: a block visited costs
/// one, a key searched beyond its first fetch one more per 256 bytes. When
/// they run out, version information is no longer walked, silently. A real
/// version resource takes fewer than 100.
inline constexpr int64_t kVersionWalkSteps = 1'000'000;

}  // namespace ember
