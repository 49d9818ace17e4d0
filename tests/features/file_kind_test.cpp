/*
 * Checks how extract_features classifies a buffer that is not a PE file, and what it does to the
 * FileFacts a caller passes in. Most tests walk a table of cases, and the classification table
 * goes through kind_of, so it exercises the full extraction and the order of its checks.
 * contains_bytes, has_pdf_marker and kind_name are also called directly. The FileFacts tests then
 * compare prefilled facts before and after a call, and the feature vectors obtained with and
 * without facts.
 */
#include "features/file_kind.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_vector.hpp"

namespace ember {
namespace {

using namespace std::string_view_literals;
using test::bytes_of;

TEST(FileKind, NamesAndOutOfRangeValues) {
  struct Case {
    int32_t value;
    const char* name;
  };
  const Case cases[] = {{0, "Other"}, {1, "Win32"}, {2, "Win64"}, {3, ".NET"},    {4, "ELF"},
                        {5, "APK"},   {6, "PDF"},   {7, "Other"}, {255, "Other"}, {-1, "Other"}};
  for (const Case& c : cases) {
    // Values outside 0..6 have no name of their own and must fall back to "Other", negative ones
    // included.
    EXPECT_STREQ(kind_name(static_cast<FileKind>(c.value)), c.name) << c.value;
  }
}

TEST(FileKind, ContainsBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    // Ends at its first NUL, while the buffer carries its own length, so only the buffer can hold
    // NUL bytes.
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {bytes_of("xxclasses.dexyy"), "classes.dex", true},
      {bytes_of("classes.de"), "classes.dex", false},
      {bytes_of("Classes.dex"), "classes.dex", false},  // case-sensitive
      {bytes_of("a\0b"sv), "b", true},                  // NUL bytes in the buffer are ordinary
      {bytes_of("x"), "", true},                        // empty text in a non-empty buffer
      {{}, "", false},                                  // ... but not in an empty one
      {{}, "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contains_bytes(c.bytes, c.text), c.expected) << '"' << c.text << '"';
  }
}

// Nine marker bytes follow the filler, so offset 1020 gives 1029 bytes: the whole marker is
// present, and only the search limit can hide it.
std::vector<uint8_t> pdf_marker_at(size_t offset) {
  std::vector<uint8_t> bytes(offset, 'x');
  const auto marker = bytes_of("%PDF-1.7\n");
  bytes.insert(bytes.end(), marker.begin(), marker.end());
  return bytes;
}

FileKind kind_of(const std::vector<uint8_t>& bytes) {
  FileFacts facts;
  // No case below expects Win32, so a call that left the kind untouched would fail.
  facts.kind = FileKind::Win32;  // overwritten
  extract_features(bytes, &facts);
  return facts.kind;
}

TEST(FileKind, NonPeBuffers) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    FileKind expected;
  };
  // Rows that combine signatures pin the order of the checks. A complete ELF or ZIP header settles
  // the kind before the PDF search, while one wrong byte lets that search run. A ZIP header gives
  // Apk only when both names are present.
  const Case cases[] = {
      {"empty", {}, FileKind::Other},
      {"ELF header",
       bytes_of("\x7f"
                "ELF\x02\x01\x01"),
       FileKind::Elf},
      {"ELF header wins over a PDF marker",
       bytes_of("\x7f"
                "ELF %PDF-1.4"),
       FileKind::Elf},
      {"broken ELF header falls through to PDF",
       bytes_of("\x7f"
                "ELX %PDF-1.4"),
       FileKind::Pdf},
      {"3-byte ELF prefix",
       bytes_of("\x7f"
                "EL"),
       FileKind::Other},
      {"APK", bytes_of("PK\x03\x04....AndroidManifest.xml....classes.dex"sv), FileKind::Apk},
      {"APK, markers in either order",
       bytes_of("PK\x03\x04"
                "classes.dex AndroidManifest.xml"sv),
       FileKind::Apk},
      {"ZIP without Dalvik code is never PDF",
       bytes_of("PK\x03\x04 AndroidManifest.xml %PDF-1.4"sv), FileKind::Other},
      {"ZIP with a lower-case manifest name",
       bytes_of("PK\x03\x04 androidmanifest.xml classes.dex"sv), FileKind::Other},
      {"markers without a ZIP header", bytes_of("AndroidManifest.xml classes.dex"),
       FileKind::Other},
      {"other PK header falls through to PDF", bytes_of("PK\x05\x06 %PDF-1.4"sv), FileKind::Pdf},
      {"bare 5-byte PDF marker", bytes_of("%PDF-"), FileKind::Pdf},
      {"marker without its dash", bytes_of("%PDF1.4"), FileKind::Other},
      {"3-byte buffer", bytes_of("%PD"), FileKind::Other},
      {"MZ that is no PE file", bytes_of("MZ\x90\x00"sv), FileKind::Other},
      // "%PDF-" must end within the first 1024 bytes: bytes 1019..1023 do, 1020..1024 do not.
      {"PDF marker at 1019", pdf_marker_at(1019), FileKind::Pdf},
      {"PDF marker at 1020", pdf_marker_at(1020), FileKind::Other},
      {"PDF marker at 0 of a large buffer", pdf_marker_at(0), FileKind::Pdf},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(kind_name(kind_of(c.bytes)), kind_name(c.expected)) << c.what;
  }
  EXPECT_TRUE(has_pdf_marker(pdf_marker_at(1019)));
  EXPECT_FALSE(has_pdf_marker(pdf_marker_at(1020)));
}

TEST(FileFacts, NonPeBufferKeepsTheCallersPeFields) {
  FileFacts facts;
  // These values differ from what a reset would leave, so cleared and kept fields can be told
  // apart afterwards.
  facts.is_pe = true;
  facts.is_dll = true;
  facts.signed_ok = true;
  facts.signers = {"Someone"};
  facts.imports = {"stale:import"};
  facts.num_sections = 9;
  facts.overlay_size = 5.0;
  extract_features(bytes_of("abab"), &facts);
  EXPECT_FALSE(facts.is_pe);
  EXPECT_EQ(facts.kind, FileKind::Other);
  // Two byte values at probability 1/2 each: 2 * 0.5 * 1 bit = 1.0 exactly.
  EXPECT_EQ(facts.entropy, 1.0);
  EXPECT_EQ(facts.overlay_size, 0.0);
  EXPECT_TRUE(facts.imports.empty());
  // Only a PE file decides these; the caller's values stay.
  EXPECT_TRUE(facts.is_dll);
  EXPECT_TRUE(facts.signed_ok);
  EXPECT_EQ(facts.signers, std::vector<std::string>{"Someone"});
  EXPECT_EQ(facts.num_sections, 9);
}

TEST(FileFacts, NullFactsGiveTheSameVector) {
  const auto bytes = bytes_of(
      "\x7f"
      "ELF some text here, and more");
  FileFacts facts;
  const std::vector<float> with = extract_features(bytes, &facts);
  const std::vector<float> without = extract_features(bytes, nullptr);
  // The sizes must hold first, because memcmp reads kFeatureCount floats from both vectors.
  ASSERT_EQ(with.size(), kFeatureCount);
  ASSERT_EQ(without.size(), kFeatureCount);
  // Compares bit patterns, so even 0.0 against -0.0 would count as a difference.
  EXPECT_EQ(std::memcmp(with.data(), without.data(), kFeatureCount * sizeof(float)), 0);
  EXPECT_EQ(facts.kind, FileKind::Elf);
}

}  // namespace
}  // namespace ember
