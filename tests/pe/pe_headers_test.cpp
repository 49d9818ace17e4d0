/*
 * Builds small PE images in memory with PeBuilder, parses them with PE, and compares the decoded
 * fields, warnings and rejection texts with exact expected values. A typical test changes a few
 * builder fields, calls build(), keeps the bytes in a named vector and then constructs PE on it;
 * that vector must outlive the PE, which points into it instead of copying it. Images the parser
 * may refuse go through parse_outcome, which turns the result into "parsed" or an exception name
 * with its message. Warning lists are mostly read through warnings_without, because small images
 * full of one byte value also draw byte-share warnings that would swamp the comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <type_traits>

#include "foundation/byte_counts.hpp"
#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

using ember::PE;

// The builder's defaults: NT headers at 0x80, so the optional header starts at
// 0x98 = 152 and its PE32 fixed part ends at 152 + 96 = 248.
constexpr size_t kOptionalHeader = 152;
// Entries are 8 bytes each, so entry i lies at 248 + 8 * i, and the default 16 entries end at 376,
// where the section table starts.
constexpr size_t kDirectoryArray = 248;

// A const reference parameter alone would accept a temporary, so this holds only while the rvalue
// form is explicitly ruled out.
static_assert(!std::is_constructible_v<PE, std::vector<uint8_t>&&>,
              "a temporary buffer would dangle behind PE::data");
// The counterpart of the check above: a named buffer must stay accepted, so that ruling out
// temporaries does not rule out everything.
static_assert(std::is_constructible_v<PE, const std::vector<uint8_t>&>);

// Cuts the finished image to `size` bytes while its headers still describe the full layout. The
// builder is taken by value, so a caller can cut the same one at several sizes.
std::vector<uint8_t> truncated_image(PeBuilder b, size_t size) {
  b.truncate_to = size;
  return b.build();
}

// The cases follow the parser through the headers: DOS header, e_lfanew, signature, file header,
// optional header. Most sit on a boundary, one byte short of what a stage needs or exactly at it,
// so an off-by-one in a size check changes an outcome here.
TEST(PeHeaders, EachRejectionHasItsMessage) {
  const std::string format = "PEFormatError: ";
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"empty file", {}, format + "Unable to read the DOS Header, possibly a truncated file."});
  // A DOS header takes 64 bytes, so 63 is the longest file that still fails like an empty one.
  cases.push_back({"63 bytes", truncated_image(PeBuilder{}, 63),
                   format + "Unable to read the DOS Header, possibly a truncated file."});
  {
    PeBuilder b;
    b.dos_words[0] = 0x4D5A;  // "ZM"
    cases.push_back({"ZM magic", b.build(), format + "Probably a ZM Executable (not a PE file)."});
    // Stored as the bytes "MM", which is neither "MZ" nor the swapped "ZM", so the general message
    // applies.
    b.dos_words[0] = 0x4D4D;
    cases.push_back({"other magic", b.build(), format + "DOS Header magic not found."});
  }
  {
    PeBuilder b;
    // Together with the 0x80 case below this fixes the comparison: an offset greater than the file
    // size is an invalid e_lfanew, while one equal to the size passes that check and fails only
    // when no signature can be read.
    b.e_lfanew = 0x201;  // one past the end of the file
    b.truncate_to = 0x200;
    cases.push_back({"e_lfanew past the end", b.build(),
                     format + "Invalid e_lfanew value, probably not a PE file"});
  }
  cases.push_back(
      {"e_lfanew at the end", truncated_image(PeBuilder{}, 0x80), format + "NT Headers not found."});
  cases.push_back(
      {"3 bytes of signature", truncated_image(PeBuilder{}, 0x83), format + "NT Headers not found."});
  // All 32 bits of the signature count. A zero value is reported like a missing one, and any other
  // value here is invalid, even 0x00014550, whose low half is the correct "PE" but whose high half
  // is not zero.
  for (const auto& [what, signature, message] :
       std::vector<std::tuple<const char*, uint32_t, const char*>>{
           {"zero signature", 0, "NT Headers not found."},
           {"NE signature", 0x454E, "Invalid NT Headers signature."},
           {"LE signature", 0x454C, "Invalid NT Headers signature."},
           {"LX signature", 0x584C, "Invalid NT Headers signature."},
           {"TE signature with junk above", 0x12345A56, "Invalid NT Headers signature."},
           {"PE with junk above", 0x00014550, "Invalid NT Headers signature."}}) {
    PeBuilder b;
    b.nt_signature = signature;
    cases.push_back({what, b.build(), format + message});
  }
  // The file header is 20 bytes long and follows the 4-byte signature; 19 of them leave it
  // incomplete.
  cases.push_back(
      {"file header cut", truncated_image(PeBuilder{}, 0x80 + 4 + 19), format + "File Header missing"});
  // The shortest PE32 optional header that is accepted has 69 bytes, far less than its 96-byte
  // fixed part; what lies between is padded, as ShortOptionalHeaderIsPaddedWithNul checks.
  cases.push_back({"PE32 optional header of 68 bytes", truncated_image(PeBuilder{}, kOptionalHeader + 68),
                   format + "No Optional Header found, invalid PE32 or PE32+ file."});
  cases.push_back(
      {"PE32 optional header of 69 bytes", truncated_image(PeBuilder{}, kOptionalHeader + 69), "parsed"});
  {
    PeBuilder b;
    b.pe32_plus = true;
    // 72 bytes would satisfy the PE32 minimum of 69, so this rejection shows that PE32+ has its
    // own minimum of 73.
    cases.push_back({"PE32+ optional header of 72 bytes", truncated_image(b, kOptionalHeader + 72),
                     format + "No Optional Header found, invalid PE32 or PE32+ file."});
    cases.push_back(
        {"PE32+ optional header of 73 bytes", truncated_image(b, kOptionalHeader + 73), "parsed"});
  }
  for (const Case& c : cases) EXPECT_EQ(parse_outcome(c.bytes), c.outcome) << c.what;
}

/// Pads `base` to `total` bytes so that each byte value in `counts` occurs
/// exactly that often; the rest cycles through the other non-NUL values.
std::vector<uint8_t> with_byte_counts(std::vector<uint8_t> base, size_t total,
                                      const std::map<uint8_t, size_t>& counts) {
  // The base stays unchanged at the front, so the padded result still parses as the same PE image;
  // all added bytes come after it.
  std::vector<uint8_t> out = base;
  for (const auto& [value, wanted] : counts) {
    // `wanted` must be at least the number already present, since the unsigned difference would
    // otherwise wrap to a huge count. The test below asserts this for NUL before it calls the
    // function.
    const size_t present = std::count(base.begin(), base.end(), value);
    out.insert(out.end(), wanted - present, value);
  }
  // The step runs from 1 to 255 and back to 1, so it never yields NUL, and values with a fixed
  // count are skipped. The filler is thus spread over some 250 values, about ten of each in 2560
  // bytes, and stays far below any threshold.
  for (int value = 1; out.size() < total; value = value % 255 + 1) {
    if (!counts.count(static_cast<uint8_t>(value))) out.push_back(static_cast<uint8_t>(value));
  }
  return out;
}

// NUL is reported above one half of the file and another value above 15 percent, both strictly:
// 1280 of 2560 NULs and 384 of 2560 times 0x41 stay silent, and one byte more triggers the
// warning.
TEST(PeHeaders, ByteShareWarningsUseStrictThresholdsAndComeFirst) {
  const std::vector<uint8_t> base = PeBuilder{}.build();
  const size_t base_nuls = std::count(base.begin(), base.end(), 0);
  struct Case {
    const char* what;
    size_t total;
    std::map<uint8_t, size_t> counts;
    std::vector<std::string> expected;  // the byte-share warnings, in order
  };
  const std::string tail = " of the file's contents. This may indicate truncation / malformation.";
  const std::vector<Case> cases = {
      // 2458 / 4096 = 0.60009765625.
      {"60 percent NUL", 4096, {{0, 2458}}, {"Byte 0x00 makes up 60.0098%" + tail}},
      {"exactly half NUL", 2560, {{0, 1280}}, {}},
      // 1281 / 2560 = 0.500390625.
      {"one NUL above half", 2560, {{0, 1281}}, {"Byte 0x00 makes up 50.0391%" + tail}},
      {"exactly 15 percent A", 2560, {{0x41, 384}}, {}},
      // 385 / 2560 = 0.150390625.
      {"just above 15 percent A", 2560, {{0x41, 385}}, {"Byte 0x41 makes up 15.0391%" + tail}},
      // Ascending byte order; 1536 / 2560 = 0.6 and 512 / 2560 = 0.2.
      {"two values",
       2560,
       {{0, 1536}, {0xCC, 512}},
       {"Byte 0x00 makes up 60.0000%" + tail, "Byte 0xcc makes up 20.0000%" + tail}},
  };
  // Needed twice: the smallest NUL count asked for is 1280, and in the cases that fix only 0x41
  // the base's own NULs must not reach one half of the 2560 bytes.
  ASSERT_LT(base_nuls, 1280u);
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = with_byte_counts(base, c.total, c.counts);
    // Fails if the requested counts do not fit into the total, in which case the percentages above
    // would be wrong.
    ASSERT_EQ(bytes.size(), c.total) << c.what;
    PE pe(bytes);
    // Must stop the test here, because the iterator arithmetic below would run past the end of a
    // shorter list.
    ASSERT_GE(pe.warnings.size(), c.expected.size()) << c.what;
    std::vector<std::string> leading(pe.warnings.begin(),
                                     pe.warnings.begin() + static_cast<long>(c.expected.size()));
    EXPECT_EQ(leading, c.expected) << c.what;
    // Filtering out the byte-share warnings must remove exactly the expected number. As the
    // leading ones already matched, this proves that no further one hides later in the list.
    EXPECT_EQ(warnings_without(pe, "Byte 0x").size(), pe.warnings.size() - c.expected.size())
        << c.what;
    // Counts handed in by a caller that has them already give the same warnings.
    const av::ByteCounts counts = av::count_bytes(bytes.data(), bytes.size());
    // The counts are handed over by pointer, so they have to exist while the PE is constructed.
    // The whole lists are compared, not just the byte-share part.
    const PE counted(bytes, {.byte_counts = &counts});
    EXPECT_EQ(counted.warnings.texts(), pe.warnings.texts()) << c.what;
  }
}

// Neighbouring fields get different values, so a field read from the wrong offset or with the
// wrong width shows up as a mismatch.
TEST(PeHeaders, DecodesEveryPe32Field) {
  PeBuilder b;
  // The four zeros at indexes 14 to 17 are reserved words between e_ovno and e_oemid. The
  // comparison below leaves them out, which is why 14 and 15 follow 13 directly there.
  b.dos_words = {0x5A4D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0, 0, 0, 14, 15};
  b.time_date_stamp = 0x5F000000;
  b.pointer_to_symbol_table = 0x1234;
  b.number_of_symbols = 7;
  b.characteristics = 0x2102;
  b.major_linker_version = 2;
  b.minor_linker_version = 40;
  b.size_of_code = 0x11;
  b.size_of_initialized_data = 0x22;
  b.size_of_uninitialized_data = 0x33;
  b.address_of_entry_point = 0x1234;
  b.base_of_code = 0x1000;
  b.base_of_data = 0x3000;
  b.image_base = 0x10000000;
  b.major_os_version = 4;
  b.minor_os_version = 1;
  b.major_image_version = 5;
  b.minor_image_version = 6;
  b.major_subsystem_version = 7;
  b.minor_subsystem_version = 8;
  b.win32_version_value = 9;
  b.size_of_image = 0x5000;
  b.size_of_headers = 0x400;
  b.checksum = 0xABCD;
  b.subsystem = 2;
  b.dll_characteristics = 0x8140;
  b.stack_reserve = 0x200000;
  b.stack_commit = 0x2000;
  b.heap_reserve = 0x300000;
  b.heap_commit = 0x3000;
  b.loader_flags = 1;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);

  // PE keeps the address of the caller's vector, which is why the buffer has to stay alive and in
  // place.
  EXPECT_EQ(pe.data, &bytes);
  const std::vector<uint16_t> dos = {pe.e_magic,   pe.e_cblp,     pe.e_cp,       pe.e_crlc,
                                     pe.e_cparhdr, pe.e_minalloc, pe.e_maxalloc, pe.e_ss,
                                     pe.e_sp,      pe.e_csum,     pe.e_ip,       pe.e_cs,
                                     pe.e_lfarlc,  pe.e_ovno,     pe.e_oemid,    pe.e_oeminfo};
  EXPECT_EQ(dos,
            (std::vector<uint16_t>{0x5A4D, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(pe.e_lfanew, 0x80u);
  EXPECT_EQ(pe.Machine, 0x14C);
  EXPECT_EQ(pe.NumberOfSections, 0);
  EXPECT_EQ(pe.TimeDateStamp, 0x5F000000u);
  EXPECT_EQ(pe.PointerToSymbolTable, 0x1234u);
  EXPECT_EQ(pe.NumberOfSymbols, 7u);
  // The 96-byte fixed part plus 16 directories of 8 bytes gives 224.
  EXPECT_EQ(pe.SizeOfOptionalHeader, 96 + 16 * 8);
  EXPECT_EQ(pe.Characteristics, 0x2102);
  EXPECT_EQ(pe.Magic, 0x10B);
  // For a known layout pe_type repeats Magic; the two differ when the magic is unknown, where
  // pe_type is 0.
  EXPECT_EQ(pe.pe_type, 0x10Bu);
  EXPECT_EQ(pe.MajorLinkerVersion, 2);
  EXPECT_EQ(pe.MinorLinkerVersion, 40);
  EXPECT_EQ(pe.SizeOfCode, 0x11u);
  EXPECT_EQ(pe.SizeOfInitializedData, 0x22u);
  EXPECT_EQ(pe.SizeOfUninitializedData, 0x33u);
  EXPECT_EQ(pe.AddressOfEntryPoint, 0x1234u);
  EXPECT_EQ(pe.BaseOfCode, 0x1000u);
  EXPECT_EQ(pe.BaseOfData, 0x3000u);
  EXPECT_EQ(pe.ImageBase, 0x10000000u);
  EXPECT_EQ(pe.SectionAlignment, 0x1000u);
  EXPECT_EQ(pe.FileAlignment, 0x200u);
  EXPECT_EQ(pe.MajorOperatingSystemVersion, 4);
  EXPECT_EQ(pe.MinorOperatingSystemVersion, 1);
  EXPECT_EQ(pe.MajorImageVersion, 5);
  EXPECT_EQ(pe.MinorImageVersion, 6);
  EXPECT_EQ(pe.MajorSubsystemVersion, 7);
  EXPECT_EQ(pe.MinorSubsystemVersion, 8);
  EXPECT_EQ(pe.Win32VersionValue, 9u);
  EXPECT_EQ(pe.SizeOfImage, 0x5000u);
  EXPECT_EQ(pe.SizeOfHeaders, 0x400u);
  EXPECT_EQ(pe.CheckSum, 0xABCDu);
  EXPECT_EQ(pe.Subsystem, 2);
  EXPECT_EQ(pe.DllCharacteristics, 0x8140);
  EXPECT_EQ(pe.SizeOfStackReserve, 0x200000u);
  EXPECT_EQ(pe.SizeOfStackCommit, 0x2000u);
  EXPECT_EQ(pe.SizeOfHeapReserve, 0x300000u);
  EXPECT_EQ(pe.SizeOfHeapCommit, 0x3000u);
  EXPECT_EQ(pe.LoaderFlags, 1u);
  EXPECT_EQ(pe.NumberOfRvaAndSizes, 16u);
  // NT headers at 128, plus 4 signature bytes and the 20-byte file header.
  EXPECT_EQ(pe.opt_header_offset, 152);
  EXPECT_EQ(pe.opt_header_fixed_size, 96);
  // The image has no sections, and -1 stands for that, since 0 would be a valid index.
  EXPECT_EQ(pe.last_section_index, -1);
}

TEST(PeHeaders, Pe32PlusWidensAndHasNoBaseOfData) {
  PeBuilder b;
  b.pe32_plus = true;
  // This value and the stack reserve need more than 32 bits, so reading either with the PE32 width
  // would cut it off.
  b.image_base = 0x140000000ull;
  b.stack_reserve = 0x123456789ull;
  b.heap_commit = 0x2000;
  b.base_of_data = 0x7777;  // not written in this layout
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_EQ(pe.pe_type, 0x20Bu);
  EXPECT_EQ(pe.Machine, 0x8664);
  EXPECT_EQ(pe.ImageBase, 0x140000000ull);
  EXPECT_EQ(pe.BaseOfData, 0u);
  EXPECT_EQ(pe.SizeOfStackReserve, 0x123456789ull);
  EXPECT_EQ(pe.SizeOfHeapCommit, 0x2000u);
  // The 8-byte ImageBase takes the room of the 4-byte BaseOfData and ImageBase together, and the
  // four stack and heap sizes grow by 4 bytes each: 96 + 16 = 112.
  EXPECT_EQ(pe.opt_header_fixed_size, 112);
  EXPECT_EQ(pe.data_directories.size(), 16u);
}

TEST(PeHeaders, ShortOptionalHeaderIsPaddedWithNul) {
  PeBuilder b;
  b.address_of_entry_point = 0x1000;
  // 80 of the 96 fixed bytes remain. The last 16 read as zero, among them NumberOfRvaAndSizes at
  // offset 92, so no directory is parsed. The entry point at offset 16 survives, and lies outside
  // because there are no sections.
  const std::vector<uint8_t> pe32 = truncated_image(b, kOptionalHeader + 80);
  PE pe(pe32);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{
                "Corrupt header \"IMAGE_OPTIONAL_HEADER\" at file offset 152. Exception: Data "
                "length less than expected header length.",
                "AddressOfEntryPoint lies outside the sections' boundaries. AddressOfEntryPoint: "
                "0x1000"}));
  EXPECT_EQ(pe.SizeOfStackReserve, 0x100000u);  // bytes 72 to 75 are present
  EXPECT_EQ(pe.SizeOfHeapReserve, 0u);          // bytes 80 on are padding
  EXPECT_EQ(pe.NumberOfRvaAndSizes, 0u);
  EXPECT_TRUE(pe.data_directories.empty());
  EXPECT_EQ(pe.opt_header_fixed_size, 96);

  // A short PE32+ header is first read (and warned about) in the PE32 layout.
  b.pe32_plus = true;
  // 90 bytes are enough to be accepted as PE32+ (73 or more) but short of both fixed parts, 96 and
  // 112, so each of the two reads adds its own warning, in that order.
  const std::vector<uint8_t> plus = truncated_image(b, kOptionalHeader + 90);
  PE pe_plus(plus);
  const std::vector<std::string> warnings = warnings_without(pe_plus);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "Corrupt header \"IMAGE_OPTIONAL_HEADER\" at file offset 152. Exception: Data length "
            "less than expected header length.");
  EXPECT_EQ(warnings[1],
            "Corrupt header \"IMAGE_OPTIONAL_HEADER64\" at file offset 152. Exception: Data "
            "length less than expected header length.");
  EXPECT_EQ(pe_plus.pe_type, 0x20Bu);
  EXPECT_EQ(pe_plus.ImageBase, 0x400000u);
  EXPECT_EQ(pe_plus.opt_header_fixed_size, 112);
}

// An unknown magic is not a rejection: it costs one warning and leaves pe_type at 0, while the
// fields are still read at their PE32 offsets.
TEST(PeHeaders, UnknownMagicKeepsThePe32Layout) {
  PeBuilder b;
  b.magic = 0x107;
  b.image_base = 0x1000000;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_EQ(pe.pe_type, 0u);
  EXPECT_EQ(pe.ImageBase, 0x1000000u);
  EXPECT_EQ(pe.opt_header_fixed_size, 96);
  EXPECT_EQ(warning_count(pe, "Invalid type 0x0107 in Optional Header."), 1u);
}

TEST(PeHeaders, EntryPointWarnings) {
  const std::string below_headers =
      "SizeOfHeaders is smaller than AddressOfEntryPoint: this file cannot run under Windows 8.";
  struct Case {
    const char* what;
    PeBuilder builder;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  {
    PeBuilder b;
    b.size_of_headers = 0x400;
    b.address_of_entry_point = 0x1000;
    b.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3));
    // Each case stores a copy of the builder, so `b` can be changed further for the next one.
    cases.push_back({"entry in the code section", b, {}});
    // Two rules apply at once: 0x200 is below SizeOfHeaders (0x400), and it also lies before the
    // only section, which starts at 0x1000.
    b.address_of_entry_point = 0x200;
    cases.push_back({"entry below SizeOfHeaders",
                     b,
                     {below_headers,
                      "AddressOfEntryPoint lies outside the sections' boundaries. "
                      "AddressOfEntryPoint: 0x200"}});
    b.address_of_entry_point = 0x5000;
    cases.push_back({"entry beyond every section",
                     b,
                     {"AddressOfEntryPoint lies outside the sections' boundaries. "
                      "AddressOfEntryPoint: 0x5000"}});
  }
  {
    // Raw data far beyond the 0x400-byte file: the section maps only its
    // VirtualSize, and the entry's file offset 0x10100 lies past the end.
    PeBuilder b;
    PeSection& s = b.add_section(".text", 0x1000, {});
    s.virtual_size = 0x1000;
    // The declared 0x200 bytes alone would fit into the 0x400-byte file. It is their end, 0x10000
    // + 0x200 = 0x10200, that lies beyond it, and the start does too, hence two section warnings.
    s.size_of_raw_data = 0x200;
    s.pointer_to_raw_data = 0x10000;
    b.address_of_entry_point = 0x1100;
    b.truncate_to = 0x400;
    cases.push_back(
        {"entry past the end of the file",
         b,
         {"Error parsing section 0. SizeOfRawData is larger than file.",
          "Error parsing section 0. PointerToRawData points beyond the end of the file.",
          "Possibly corrupt file. AddressOfEntryPoint lies outside the file. "
          "AddressOfEntryPoint: 0x1100"}});
  }
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = c.builder.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.expected) << c.what;
  }
}

TEST(PeHeaders, DataDirectoryArray) {
  const std::string suspicious =
      "Suspicious NumberOfRvaAndSizes in the Optional Header. Normal values are never larger than "
      "0x10, the value is: ";
  struct Case {
    const char* what;
    // `declared` goes into NumberOfRvaAndSizes and `written` is how many entries the builder
    // really lays out, so the header can disagree with the data. `file_size`, if set, cuts the
    // file within the array.
    uint32_t declared;
    size_t written;
    std::optional<size_t> file_size;
    size_t expected_entries;
    std::optional<std::string> warning;
  };
  const std::vector<Case> cases = {
      {"none declared", 0, 16, {}, 0, {}},
      {"two declared", 2, 16, {}, 2, {}},
      {"seventeen declared", 0x11, 17, {}, 16, suspicious + "0x11"},
      {"top bit set", 0x80000002, 16, {}, 2, suspicious + "0x80000002"},
      // The walk stops where the file ends exactly on an entry boundary...
      {"file ends after three entries", 16, 16, kDirectoryArray + 24, 3, {}},
      // ...but not when it ends inside an entry: the rest reads as zero.
      {"file ends inside the fourth entry", 16, 16, kDirectoryArray + 28, 16, {}},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.data_directories.resize(c.written, {0, 0});
    // Each entry gets its own address and size (entry 3 is 0x4000 and 0x13), so a shifted or
    // repeated read is noticed.
    for (size_t i = 0; i < c.written; ++i) {
      b.data_directories[i] = {0x1000u * static_cast<uint32_t>(i + 1),
                               0x10u + static_cast<uint32_t>(i)};
    }
    b.number_of_rva_and_sizes = c.declared;
    b.truncate_to = c.file_size;
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    ASSERT_EQ(pe.data_directories.size(), c.expected_entries) << c.what;
    for (size_t i = 0; i < pe.data_directories.size(); ++i) {
      const auto& dir = pe.data_directories[i];
      EXPECT_EQ(dir.index, static_cast<int32_t>(i)) << c.what;
      // `present` means that all 8 bytes of the entry are in the file, `half` that only its first
      // 4 are. With the file ending at 276, entry 2 ends at 272 and is complete, while entry 3
      // starts at 272 and keeps its VirtualAddress 0x4000 but reads Size 0.
      const bool present = !c.file_size || kDirectoryArray + 8 * (i + 1) <= *c.file_size;
      const bool half = c.file_size && kDirectoryArray + 8 * i + 4 == *c.file_size;
      EXPECT_EQ(dir.VirtualAddress, present || half ? 0x1000u * (i + 1) : 0u) << c.what << i;
      EXPECT_EQ(dir.Size, present ? 0x10u + i : 0u) << c.what << i;
    }
    const std::vector<std::string> warnings = warnings_without(pe);
    // Only the expected text is looked for, and it must occur exactly once; other warnings do not
    // fail the test.
    const bool warned = std::count(warnings.begin(), warnings.end(), c.warning.value_or("")) == 1;
    EXPECT_EQ(warned, c.warning.has_value()) << c.what;
  }
}

TEST(PeHeaders, HeaderCopyEndsAtTheFirstRawDataOrTheSectionTable) {
  {
    PeBuilder b;  // no sections: up to the section table offset only
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    // 152 + 96 + 128 = 376, the offset at which a section table would start.
    EXPECT_EQ(pe.header.size(), kOptionalHeader + 96 + 16 * 8);
    EXPECT_TRUE(std::equal(pe.header.begin(), pe.header.end(), bytes.begin()));
  }
  {
    PeBuilder b;
    // The table for two sections ends at 376 + 2 * 40 = 456, yet the copy runs on to the lowest
    // raw data at 0x600. Were the zero pointer of .bss taken into account, that minimum would be
    // 0.
    b.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 0x90)).pointer_to_raw_data = 0x600;
    b.add_section(".bss", 0x2000, {}).pointer_to_raw_data = 0;  // ignored: no raw data
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.header.size(), 0x600u);
  }
  {
    // Raw data that starts inside the section table does not shorten the copy.
    PeBuilder b;
    PeSection& s = b.add_section(".text", 0x1000, {});
    // 0x100 = 256 lies before the end of the section table, so the table's end wins: 376 + 40 =
    // 416 bytes are copied.
    s.pointer_to_raw_data = 0x100;
    s.size_of_raw_data = 0x200;
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.header.size(), kOptionalHeader + 96 + 16 * 8 + 40);
  }
}

// A section called PAGE makes the parser give up with NotPE only if the image has an import
// directory and the section is not the first. Dropping either condition lets the same kind of
// image parse.
TEST(PeHeaders, DriverPageRule) {
  const auto image = [](bool imports, bool page_first) {
    PeBuilder b;
    if (imports) b.directory(1, 0x1000, 0x28);
    // Sets both the execute bit (0x20000000) and the write bit (0x80000000), which the warning
    // checked below depends on.
    const uint32_t write_execute = 0xE0000020;
    if (page_first) {
      b.add_section("PAGE", 0x1000, std::vector<uint8_t>(0x200, 1), write_execute);
    } else {
      b.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 1));
      b.add_section("PAGE", 0x2000, std::vector<uint8_t>(0x200, 1), write_execute);
    }
    return b.build();
  };
  EXPECT_EQ(parse_outcome(image(true, false)), "NotPE: is_driver during section parsing");
  EXPECT_EQ(parse_outcome(image(false, false)), "parsed");
  EXPECT_EQ(parse_outcome(image(true, true)), "parsed");

  // As first section, PAGE is treated like any other and still gets the usual warning for being
  // both writable and executable.
  const std::vector<uint8_t> first = image(true, true);
  PE pe(first);
  EXPECT_EQ(
      warning_count(pe,
                    "Suspicious flags set for section 0. Both IMAGE_SCN_MEM_WRITE and "
                    "IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed executable."),
      1u);
  EXPECT_FALSE(pe.is_driver_like_page(0));
  // The image has a single section, so the throw depends on the index passed in and not on a
  // section existing there.
  EXPECT_THROW(pe.is_driver_like_page(1), ember::NotPE);
}

// hex_string gives lower-case digits without padding over the full 64 bits. string_until_nul stops
// at the first NUL or, without one, at the end, and passes bytes above 0x7F through unchanged.
TEST(PeText, HexStringAndStringUntilNul) {
  EXPECT_EQ(ember::hex_string(0), "0x0");
  EXPECT_EQ(ember::hex_string(0xABC), "0xabc");
  EXPECT_EQ(ember::hex_string(0xFFFFFFFFFFFFFFFFull), "0xffffffffffffffff");
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{}, ""},
      {{'a', 'b'}, "ab"},
      {{'a', 0, 'b'}, "a"},
      {{0, 'a'}, ""},
      {{0xFF, 0x80, 0}, "\xFF\x80"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ember::string_until_nul(bytes), text);
}

}  // namespace
}  // namespace av::test
