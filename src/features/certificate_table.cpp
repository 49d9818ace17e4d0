/*
 * Locates the certificate table of a PE file and hands out the signature blobs inside it.
 * find_certificate_table follows the headers from the DOS header to the data directory and returns
 * an offset and size, which walk_certificate_table relies on as already checked against the file.
 * Any broken rule ends the work with a PEParseFail that names the failed check.
 */
#include "features/internal/certificate_table.hpp"

#include "pe/pe_types.hpp"

namespace ember {
namespace {

constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kLfanewOffset = 60;
constexpr uint64_t kSizeOfOptionalHeaderOffset = 20;  // from the PE signature
constexpr uint64_t kOptionalHeaderOffset = 24;        // from the PE signature
constexpr uint64_t kMinOptionalHeaderSize = 68;
// Zero-based index in the data directory, so the directory needs at least five entries to contain
// it.
constexpr uint32_t kCertificateDirectory = 4;
constexpr uint64_t kWinCertificateHeaderSize = 8;
constexpr uint16_t kWinCertRevision2 = 0x0200;

/// Little-endian value at `off`; the callers have checked that it fits.
template <std::unsigned_integral T>
T value_at(av::ByteView file, uint64_t off) {
  const auto value = file.read_le<T>(static_cast<size_t>(off));
  if (!value) throw PEParseFail("read");
  return *value;
}

}  // namespace

// Offsets are held in 64 bits, so sums of 32-bit header fields cannot wrap before they are
// compared with the file size.
CertificateTableLocation find_certificate_table(av::ByteView file) {
  const uint64_t size = file.size();
  if (!file.starts_with("MZ")) throw PEParseFail("MZ");
  if (size < kDosHeaderSize) throw PEParseFail("read");
  const uint64_t pe = value_at<uint32_t>(file, kLfanewOffset);
  if (pe >= size) throw PEParseFail("pe offset");
  if (!file.sub(static_cast<size_t>(pe)).starts_with(std::string_view("PE\0\0", 4))) {
    throw PEParseFail("PE sig");
  }
  if (size < pe + kSizeOfOptionalHeaderOffset + 2) throw PEParseFail("read");
  const uint64_t optional = pe + kOptionalHeaderOffset;
  // The optional header's size comes from the file header; its end bounds the directory reads
  // below and is the lowest offset the table may have.
  const uint64_t optional_end =
      optional + value_at<uint16_t>(file, pe + kSizeOfOptionalHeaderOffset);
  if (optional_end > size) throw PEParseFail("opt size");
  if (optional_end - optional < kMinOptionalHeaderSize) throw PEParseFail("opt small");

  if (size < optional + 2) throw PEParseFail("read");
  const uint16_t magic = value_at<uint16_t>(file, optional);
  uint64_t rva_count_offset = 0;
  if (magic == kPe32Magic) {
    rva_count_offset = optional + 92;
  } else if (magic == kPe32PlusMagic) {
    // PE32+ has wider address and size fields, which puts the directory count 16 bytes later than
    // in PE32.
    rva_count_offset = optional + 108;
  } else {
    throw PEParseFail("magic");
  }
  // Skips the 4-byte count and four 8-byte entries: for PE32 that is 92 + 4 + 32 = 128 bytes into
  // the optional header.
  const uint64_t entry_offset = rva_count_offset + 4 + 8 * kCertificateDirectory;

  // A short optional header simply has no room for the directory.
  if (optional_end < rva_count_offset + 4) throw PEParseFail("no certtable");
  if (value_at<uint32_t>(file, rva_count_offset) <= kCertificateDirectory) {
    throw PEParseFail("no certtable");
  }
  if (optional_end < entry_offset + 8) throw PEParseFail("no certtable");

  CertificateTableLocation table;
  // Unlike the other directories, this one stores a file offset and not a virtual address, so no
  // section mapping is needed.
  table.offset = value_at<uint32_t>(file, entry_offset);
  table.size = value_at<uint32_t>(file, entry_offset + 4);
  if (table.size == 0) throw PEParseFail("empty certtable");
  // The table lives in the file's tail, never inside the headers.
  if (table.offset < optional_end || table.offset + table.size > size) {
    throw PEParseFail("certtable location");
  }
  return table;
}

// Calls back as each entry is reached, so blobs from earlier entries have already been delivered
// when a later one throws.
void walk_certificate_table(av::ByteView file, const CertificateTableLocation& table,
                            const std::function<void(av::ByteView)>& on_signed_data) {
  const uint64_t end = table.offset + table.size;
  uint64_t pos = table.offset;
  while (pos < end) {
    if (pos + kWinCertificateHeaderSize > file.size()) throw PEParseFail("beyond file");
    const uint32_t length = value_at<uint32_t>(file, pos);
    const uint16_t revision = value_at<uint16_t>(file, pos + 4);
    const uint16_t type = value_at<uint16_t>(file, pos + 6);
    // The length includes the 8-byte header, so 8 or less means no payload. The next entry starts
    // at the length rounded up to 8: a length of 13 advances by 16. Rounding the last entry may
    // step past the end, which just ends the loop.
    if (length <= kWinCertificateHeaderSize || pos + length > end) {
      throw PEParseFail("invalid length");
    }
    if (revision != kWinCertRevision2) throw PEParseFail("revision");
    // Entries of other types are stepped over without an error, but their length and revision must
    // still be valid.
    if (type == kCertificateTypePkcsSignedData) {
      on_signed_data(file.sub(static_cast<size_t>(pos + kWinCertificateHeaderSize),
                              length - kWinCertificateHeaderSize));
    }
    // Entries start on 8-byte boundaries.
    pos += (static_cast<uint64_t>(length) + 7) & ~uint64_t{7};
  }
}

}  // namespace ember
