// Construction: byte shares, DOS/NT/file/optional headers, the data-directory
// array, the header copy and the entry-point checks.

#include <algorithm>
#include <array>

#include "pe/internal/format.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr const char* kTruncatedDosHeader =
    "Unable to read the DOS Header, possibly a truncated file.";
constexpr const char* kNtHeadersNotFound = "NT Headers not found.";
constexpr const char* kInvalidNtSignature = "Invalid NT Headers signature.";
constexpr const char* kNoOptionalHeader = "No Optional Header found, invalid PE32 or PE32+ file.";

constexpr int64_t kDosHeaderSize = 64;
// The letters "MZ" read as a little-endian word; the next constant is the same pair swapped.
constexpr uint16_t kMzMagic = 0x5A4D;
constexpr uint16_t kZmMagic = 0x4D5A;
constexpr uint32_t kPeSignature = 0x4550;
/// Low halves of the NE, LE, LX and TE signatures.
constexpr std::array<uint16_t, 4> kOtherFormatSignatures = {0x454E, 0x454C, 0x584C, 0x5A56};
constexpr int64_t kFileHeaderSize = 20;
constexpr int64_t kDataDirectoryEntrySize = 8;

}  // namespace

// Keeps the address of `bytes`, not a copy, so the vector must outlive this object. The steps
// depend on each other: the section table is located from the NT headers, and the header copy and
// the entry-point check need the sections.
PE::PE(const std::vector<uint8_t>& bytes, const ParseOptions& options)
    : data(&bytes), warnings(options.classify_warnings) {
  if (file_size() == 0) throw PEFormatError(kTruncatedDosHeader);

  // Counts handed in by the caller are used as they are, so they must describe exactly these
  // bytes. The division below relies on the empty file having been rejected above.
  const av::ByteCounts counts =
      options.byte_counts ? *options.byte_counts : av::count_bytes(bytes.data(), bytes.size());
  for (int value = 0; value < 256; ++value) {
    if (counts[value] == 0) continue;
    const double share = static_cast<double>(counts[value]) / static_cast<double>(bytes.size());
    if (share > (value == 0 ? kMaxNulShare : kMaxByteShare)) {
      warn(
          internal::format("Byte 0x%02x makes up %.4f%% of the file's contents. This may "
                           "indicate truncation / malformation.",
                           value, share * 100));
    }
  }

  parse_dos_header();
  parse_nt_headers();
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header. With e_lfanew 0x80 and an optional header of 0xE0 bytes it starts at 0x178.
  parse_sections(static_cast<int64_t>(e_lfanew) + 24 + SizeOfOptionalHeader);
  copy_header();
  check_entry_point();
  parse_data_directories();
  parse_rich_header();
}

void PE::full_load() {
  parse_data_directories();
  parse_rich_header();
}

// Never returns true. It gives false, or throws NotPE once at least one section has been counted
// and data directory 1, the import directory, has a non-zero address.
bool PE::is_driver_like_page(int32_t sections_so_far) const {
  if (data_directories.size() >= 2 && data_directories[1].VirtualAddress != 0 &&
      sections_so_far > 0) {
    throw NotPE("is_driver during section parsing");
  }
  return false;
}

void PE::parse_dos_header() {
  const av::ByteView dos = file();
  if (file_size() < kDosHeaderSize) throw PEFormatError(kTruncatedDosHeader);
  // The order is the on-disk order, since entry i is read from offset 2 * i; e_ss therefore has to
  // come before e_sp. The size check above guarantees that each read succeeds.
  uint16_t* const words[] = {&e_magic,    &e_cblp,     &e_cp,     &e_crlc, &e_cparhdr,
                             &e_minalloc, &e_maxalloc, &e_ss,     &e_sp,   &e_csum,
                             &e_ip,       &e_cs,       &e_lfarlc, &e_ovno};
  for (size_t i = 0; i < std::size(words); ++i) *words[i] = *dos.read_le<uint16_t>(2 * i);
  e_oemid = *dos.read_le<uint16_t>(36);
  e_oeminfo = *dos.read_le<uint16_t>(38);
  e_lfanew = *dos.read_le<uint32_t>(60);

  if (e_magic == kZmMagic) throw PEFormatError("Probably a ZM Executable (not a PE file).");
  if (e_magic != kMzMagic) throw PEFormatError("DOS Header magic not found.");
  // An offset equal to the file size passes here and fails in parse_nt_headers, where no signature
  // can be read.
  if (e_lfanew > static_cast<uint64_t>(file_size())) {
    throw PEFormatError("Invalid e_lfanew value, probably not a PE file");
  }
}

void PE::parse_nt_headers() {
  const av::ByteView bytes = file();
  const std::optional<uint32_t> signature = bytes.read_le<uint32_t>(e_lfanew);
  if (!signature) {
    warn(corrupt_header_warning("IMAGE_NT_HEADERS", e_lfanew));
    throw PEFormatError(kNtHeadersNotFound);
  }
  if (*signature == 0) throw PEFormatError(kNtHeadersNotFound);
  const uint16_t low = static_cast<uint16_t>(*signature);
  if (std::find(kOtherFormatSignatures.begin(), kOtherFormatSignatures.end(), low) !=
      kOtherFormatSignatures.end()) {
    throw PEFormatError(kInvalidNtSignature);
  }
  if (*signature != kPeSignature) throw PEFormatError(kInvalidNtSignature);

  const int64_t file_header_offset = static_cast<int64_t>(e_lfanew) + 4;
  const av::ByteView fh = bytes.sub(static_cast<size_t>(file_header_offset), kFileHeaderSize);
  if (fh.size() < kFileHeaderSize) {
    warn(corrupt_header_warning("IMAGE_FILE_HEADER", file_header_offset));
    throw PEFormatError("File Header missing");
  }
  Machine = *fh.read_le<uint16_t>(0);
  NumberOfSections = *fh.read_le<uint16_t>(2);
  TimeDateStamp = *fh.read_le<uint32_t>(4);
  PointerToSymbolTable = *fh.read_le<uint32_t>(8);
  NumberOfSymbols = *fh.read_le<uint32_t>(12);
  SizeOfOptionalHeader = *fh.read_le<uint16_t>(16);
  Characteristics = *fh.read_le<uint16_t>(18);

  opt_header_offset = static_cast<int64_t>(e_lfanew) + 24;
  // The first pass assumes the 32-bit layout. Magic sits at offset 0 in both layouts, so it can be
  // trusted to choose; a 64-bit file is then read again, overwriting every field. An unknown Magic
  // keeps the 32-bit reading and leaves pe_type unset here.
  if (!parse_optional_header(false)) throw PEFormatError(kNoOptionalHeader);
  if (Magic == kPe32Magic) {
    pe_type = kPe32Magic;
  } else if (Magic == kPe32PlusMagic) {
    pe_type = kPe32PlusMagic;
    if (!parse_optional_header(true)) throw PEFormatError(kNoOptionalHeader);
  } else {
    warn(internal::format("Invalid type 0x%04x in Optional Header.", Magic));
  }

  // The published wording names the comparison backwards; the test is this one.
  if (AddressOfEntryPoint < SizeOfHeaders) {
    warn(
        "SizeOfHeaders is smaller than AddressOfEntryPoint: this file cannot run under "
        "Windows 8.");
  }
  if (NumberOfRvaAndSizes > kMaxDataDirectories) {
    warn(
        "Suspicious NumberOfRvaAndSizes in the Optional Header. Normal values are never larger "
        "than 0x10, the value is: " +
        hex_string(NumberOfRvaAndSizes));
  }
  parse_data_directory_array();
}

// Fills the optional-header fields from the 32-bit or 64-bit layout. False means that the file
// ends too early, in which case no field has been changed by this call.
bool PE::parse_optional_header(bool pe32_plus) {
  const int64_t offset = opt_header_offset;
  // Size of the part before the data directories: the 64-bit layout drops one 4-byte field and
  // widens five others to 8 bytes.
  const int64_t fixed_size = pe32_plus ? 112 : 96;
  std::vector<uint8_t> bytes = slice(offset, offset + (pe32_plus ? 512 : 256));
  if (static_cast<int64_t>(bytes.size()) < fixed_size) {
    warn(corrupt_header_warning(pe32_plus ? "IMAGE_OPTIONAL_HEADER64" : "IMAGE_OPTIONAL_HEADER",
                                offset));
    // The file ends inside the fixed part, so a longer slice would hold no
    // more. Shorter than this cannot even hold the fields up to the subsystem.
    if (static_cast<int64_t>(bytes.size()) < (pe32_plus ? 73 : 69)) return false;
    // The zero padding makes the unchecked reads below succeed. The shortest slices accepted, 69
    // and 73 bytes, grow to 197 and 201, beyond the 96 and 112 bytes that are read.
    bytes.resize(bytes.size() + 128, 0);
  }
  const av::ByteView h(bytes);
  const auto u8 = [&](size_t at) { return *h.byte_at(at); };
  const auto u16 = [&](size_t at) { return *h.read_le<uint16_t>(at); };
  const auto u32 = [&](size_t at) { return *h.read_le<uint32_t>(at); };
  const auto u64 = [&](size_t at) { return *h.read_le<uint64_t>(at); };

  Magic = u16(0);
  MajorLinkerVersion = u8(2);
  MinorLinkerVersion = u8(3);
  SizeOfCode = u32(4);
  SizeOfInitializedData = u32(8);
  SizeOfUninitializedData = u32(12);
  AddressOfEntryPoint = u32(16);
  BaseOfCode = u32(20);
  // The 64-bit layout has no BaseOfData; its ImageBase takes up those four bytes as well as the
  // next four.
  BaseOfData = pe32_plus ? 0 : u32(24);
  ImageBase = pe32_plus ? u64(24) : u32(28);
  SectionAlignment = u32(32);
  FileAlignment = u32(36);
  MajorOperatingSystemVersion = u16(40);
  MinorOperatingSystemVersion = u16(42);
  MajorImageVersion = u16(44);
  MinorImageVersion = u16(46);
  MajorSubsystemVersion = u16(48);
  MinorSubsystemVersion = u16(50);
  Win32VersionValue = u32(52);
  SizeOfImage = u32(56);
  SizeOfHeaders = u32(60);
  CheckSum = u32(64);
  Subsystem = u16(68);
  DllCharacteristics = u16(70);
  // The four stack and heap sizes are twice as wide in the 64-bit layout, which moves LoaderFlags
  // from offset 88 to 104.
  if (pe32_plus) {
    SizeOfStackReserve = u64(72);
    SizeOfStackCommit = u64(80);
    SizeOfHeapReserve = u64(88);
    SizeOfHeapCommit = u64(96);
    LoaderFlags = u32(104);
    NumberOfRvaAndSizes = u32(108);
  } else {
    SizeOfStackReserve = u32(72);
    SizeOfStackCommit = u32(76);
    SizeOfHeapReserve = u32(80);
    SizeOfHeapCommit = u32(84);
    LoaderFlags = u32(88);
    NumberOfRvaAndSizes = u32(92);
  }
  // parse_data_directory_array adds this to the header offset to find its first entry, so it must
  // match the layout read last.
  opt_header_fixed_size = static_cast<int32_t>(fixed_size);
  return true;
}

void PE::parse_data_directory_array() {
  // The top bit is ignored: 0x80000010 asks for 16 entries.
  const int64_t count = NumberOfRvaAndSizes & 0x7FFFFFFF;
  const int64_t start = opt_header_offset + opt_header_fixed_size;
  const int64_t size = file_size();
  int64_t offset = start;
  for (int64_t j = 0;; ++j) {
    // The end of the file stops the loop only when an entry boundary falls exactly on it. If 4
    // bytes remain, the entry is completed with zeros, the offset steps over the end, and zero
    // entries follow until the count or the cap is reached.
    if (j == count || offset == size) break;
    // Entries running past the end of the file read as zero.
    std::array<uint8_t, 8> entry{};
    const av::ByteView present = slice_view(offset, offset + kDataDirectoryEntrySize);
    std::copy(present.begin(), present.end(), entry.begin());
    DataDirectory dir;
    dir.VirtualAddress = av::load_le<uint32_t>(entry.data());
    dir.Size = av::load_le<uint32_t>(entry.data() + 4);
    dir.index = static_cast<int32_t>(j);
    data_directories.push_back(dir);
    offset += kDataDirectoryEntrySize;
    if (offset >= start + kDataDirectoryEntrySize * kMaxDataDirectories) break;
  }
}

// Keeps the bytes up to the first section's raw data when that lies at or after the end of the
// header tables, and otherwise only the tables. If the tables end at 0x1F0, a lowest data offset
// of 0x400 copies 0x400 bytes, while one of 0x100 copies 0x1F0.
void PE::copy_header() {
  int64_t end = static_cast<int64_t>(e_lfanew) + 24 + SizeOfOptionalHeader;
  if (!sections.empty()) end += Section::kHeaderSize * NumberOfSections;
  std::optional<int64_t> lowest;
  for (const Section& s : sections) {
    // A zero pointer means that the section has no data in the file; counting it would make the
    // lowest offset meaningless.
    if (s.PointerToRawData == 0) continue;
    const int64_t adjusted = adjust_PointerToRawData(s.PointerToRawData);
    if (!lowest || adjusted < *lowest) lowest = adjusted;
  }
  const av::ByteView copied =
      (lowest && *lowest != 0 && *lowest >= end) ? slice_view(0, *lowest) : slice_view(0, end);
  header = copied.to_vector();
}

// Draws warnings and rejects nothing by itself. The section test comes first, so only an address
// inside a section is translated; an offset equal to the file size draws no warning.
void PE::check_entry_point() {
  if (get_section_by_rva(AddressOfEntryPoint) == nullptr) {
    warn("AddressOfEntryPoint lies outside the sections' boundaries. AddressOfEntryPoint: " +
         hex_string(AddressOfEntryPoint));
  } else if (get_offset_from_rva(AddressOfEntryPoint) > file_size()) {
    warn(
        "Possibly corrupt file. AddressOfEntryPoint lies outside the file. "
        "AddressOfEntryPoint: " +
        hex_string(AddressOfEntryPoint));
  }
}

}  // namespace ember
