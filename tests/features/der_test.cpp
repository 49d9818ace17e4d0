/*
 * Runs short hand-written BER and DER encodings through the reader and its helpers, and compares
 * the decoded fields, the joined output or the exact ParseFail message. `read` decodes the element
 * at the start of a buffer, the resulting Tlv goes to the function under test, and `failure` turns
 * a thrown ParseFail into its text, with an empty string meaning that none was thrown. A Tlv
 * points into the bytes it was read from, so the buffer has to live as long as the Tlv is used.
 * ElementBudget and NestingGuard objects are not passed to the reader: they take effect just by
 * being alive.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "features/der_test_helpers.hpp"
#include "features/internal/der.hpp"
#include "support/der_builder.hpp"

namespace ember {
namespace {

namespace der = av::test::der;
using der::Bytes;

using test::failure;
using test::read;

// Drops the decoded element, so a temporary buffer is fine here; the result is "" when the header
// reads without a ParseFail.
std::string read_failure(const Bytes& bytes) {
  return failure([&] { read(bytes); });
}

struct HeaderCase {
  const char* hex;
  int32_t tag_class;
  bool constructed;
  uint32_t tag;
  uint64_t header;  // bytes before the content
  uint64_t length;
  // Header plus content, and for the indefinite form also the two end-marker bytes: 30 80 02 01 05
  // 00 00 gives 2 + 3 + 2 = 7.
  uint64_t total;
  bool indefinite;
};

// High tag numbers collect seven bits per octet: 1F 81 00 gives 1 * 128 + 0 = 128. In 1F 90 80 80
// 80 01 the first group, 0x10, ends up shifted by 28 and so lands on bit 32; it falls out of the
// 32-bit tag and leaves 1.
TEST(DerRead, DecodesHeaderForms) {
  const HeaderCase cases[] = {
      {"30 03 02 01 05", 0, true, 16, 2, 3, 5, false},
      {"30 80 02 01 05 00 00", 0, true, 16, 2, 3, 7, true},
      // Nested indefinite elements: the inner end marker is not the outer one.
      {"30 80 30 80 02 01 05 00 00 00 00", 0, true, 16, 2, 7, 11, true},
      {"04 82 00 03 41 42 43", 0, false, 4, 4, 3, 7, false},  // leading zero length octet
      {"04 81 03 41 42 43", 0, false, 4, 3, 3, 6, false},     // long form for a short length
      {"04 88 00 00 00 00 00 00 00 01 41", 0, false, 4, 10, 1, 11, false},
      {"1F 81 00 00", 0, false, 128, 4, 0, 4, false},
      {"5F 1E 00", 1, false, 30, 3, 0, 3, false},             // high form for a low number
      {"1F 90 80 80 80 01 00", 0, false, 1, 7, 0, 7, false},  // bits past 32 are dropped
      {"A0 00", 2, true, 0, 2, 0, 2, false},
      {"C1 01 FF", 3, false, 1, 2, 1, 3, false},
      {"02 01 05 FF FF", 0, false, 2, 2, 1, 3, false},  // bytes after the element stay unread
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = der::hex(c.hex);
    const Tlv t = read(bytes);
    EXPECT_EQ(t.tag_class, c.tag_class);
    EXPECT_EQ(t.constructed, c.constructed);
    EXPECT_EQ(t.tag, c.tag);
    // Compares addresses, not contents: the Tlv must point into `bytes` itself, which is why the
    // buffer has a name and outlives `t`.
    EXPECT_EQ(t.data, bytes.data() + c.header);
    EXPECT_EQ(t.length, c.length);
    EXPECT_EQ(t.total, c.total);
    EXPECT_EQ(t.indefinite, c.indefinite);
  }
}

// Several rows sit just past a form that DecodesHeaderForms accepts: five tag octets after 1F pass
// there and six fail here, eight length octets pass and nine fail, even where the value itself
// would be small. The row with eight FF octets claims 2^64 - 1 bytes, so a bounds check that added
// the length to a position would wrap around; the length has to be held against the bytes that
// remain. A single 00 is not an end marker, hence "30 80 00" counts as unterminated.
TEST(DerRead, ReportsEachHeaderError) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "eof"},
      {"1F", "bad tag"},
      {"1F 81", "bad tag"},
      {"1F 80 80 80 80 80 00", "bad tag"},
      {"30", "eof len"},
      {"1F 81 00", "eof len"},
      {"02 80 00 00", "indefinite primitive"},
      {"30 80", "unterminated indefinite"},
      {"30 80 00", "unterminated indefinite"},
      {"30 80 02 01 05", "unterminated indefinite"},
      {"30 80 02 01 05 00", "unterminated indefinite"},
      {"04 89 00 00 00 00 00 00 00 00 01", "bad len"},
      {"04 84 00 00", "bad len"},
      {"04 FF", "bad len"},
      {"04 05 41 42", "len beyond data"},
      {"04 88 FF FF FF FF FF FF FF FF 41", "len beyond data"},
      {"30 80 04 05 41 00 00", "len beyond data"},  // a child's error ends the parent
  };
  for (const auto& [hex, message] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(read_failure(der::hex(hex)), message);
  }
}

// The fifth byte exists in the buffer, but the end passed in leaves only two of the three content
// bytes claimed, and the reader has to go by that end. A start equal to the end is empty input and
// gives "eof".
TEST(DerRead, StopsAtTheGivenEnd) {
  const Bytes bytes = der::hex("30 03 02 01 05");
  Tlv t;
  EXPECT_EQ(failure([&] { der_read(t, bytes.data(), bytes.data() + 4); }), "len beyond data");
  EXPECT_EQ(failure([&] { der_read(t, bytes.data() + 5, bytes.data() + 5); }), "eof");
}

TEST(DerChildren, ListsChildrenWithinTheParentContent) {
  const Bytes bytes = der::hex("30 06 02 01 05 02 01 06");
  const std::vector<Tlv> children = der_children(read(bytes));
  ASSERT_EQ(children.size(), 2u);
  // The parent header takes bytes 0 and 1, the first child's header 2 and 3, so its content starts
  // at 4; the second child starts at 5 and its content at 7.
  EXPECT_EQ(children[0].data, bytes.data() + 4);
  EXPECT_EQ(children[1].data, bytes.data() + 7);
  EXPECT_EQ(children[1].data[0], 6);

  // The temporary buffers last until the end of the full expression, which is enough because only
  // the number of children is looked at.
  EXPECT_TRUE(der_children(read(der::hex("30 00"))).empty());
  EXPECT_EQ(der_children(read(der::hex("30 80 02 01 05 00 00"))).size(), 1u);
  EXPECT_EQ(failure([] { der_children(read(der::hex("02 01 05"))); }), "not constructed");
  // The child claims more than its parent holds, though the buffer has it.
  EXPECT_EQ(failure([] { der_children(read(der::hex("30 03 02 05 00 00 00 00 00"))); }),
            "len beyond data");
}

TEST(DerChildren, ListingsShareOneElementBudgetPerScope) {
  // Two SEQUENCEs of empty NULLs: together one element over the budget.
  const auto nulls = [](int64_t count) {
    Bytes content;
    content.reserve(static_cast<size_t>(count) * 2);
    for (int64_t i = 0; i < count; ++i) content.insert(content.end(), {0x05, 0x00});
    return der::tlv(0x30, content);
  };
  const Bytes first = nulls(kMaxListedElements - 10);
  const Bytes second = nulls(11);
  {
    // Lives only in this block, so that the listing after the block runs without any budget. The
    // first listing leaves room for at most 10 more elements, and the 11 in `second` must fail
    // although they are few by themselves.
    const ElementBudget budget;
    EXPECT_EQ(der_children(read(first)).size(), static_cast<size_t>(kMaxListedElements - 10));
    EXPECT_EQ(failure([&] { der_children(read(second)); }), "too many elements");
  }
  // Outside a budget nothing is counted; a new budget starts full.
  EXPECT_EQ(der_children(read(second)).size(), 11u);
  const ElementBudget fresh;
  EXPECT_EQ(der_children(read(second)).size(), 11u);
}

TEST(DerChildren, WalksOfNestedIndefiniteElementsCountToo) {
  // 100 indefinite SEQUENCEs around 50,000 NULLs: descending level by level,
  // each listing walks the NULLs again, 5 million reads in all.
  Bytes nested(100'000, 0x00);
  // The buffer is already zero, so setting every even byte to 05 makes 50,000 pairs of 05 00.
  for (size_t i = 0; i < nested.size(); i += 2) nested[i] = 0x05;
  for (int level = 0; level < 100; ++level) nested = der::tlv_indefinite(0x30, nested);
  // `read` yields the outermost SEQUENCE and the loop steps down 99 times to the innermost, whose
  // children are the NULLs. An indefinite element has no stated length, so its end is found only
  // by walking what it holds; that is why every level reads the NULLs again. The Tlv from `at(0)`
  // is copied into `t` before the temporary vector goes away.
  const auto descend = [&] {
    Tlv t = read(nested);
    for (int level = 1; level < 100; ++level) t = der_children(t).at(0);
    return der_children(t).size();
  };
  EXPECT_EQ(descend(), 50'000u) << "no budget, no count";
  const ElementBudget budget;
  EXPECT_EQ(failure([&] { descend(); }), "too many elements");
}

// 24 is the constructed form of OCTET STRING, whose content is a list of pieces rather than bytes.
// Each accepted case starts from a non-empty `out`, so a version that cleared or overwrote the
// output would lose the '>' and fail.
TEST(DerOctets, JoinsPiecesAndAppends) {
  const std::pair<const char*, std::string> cases[] = {
      {"04 03 41 42 43", "ABC"},
      {"04 00", ""},
      {"24 80 04 01 41 04 01 42 00 00", "AB"},
      {"24 08 24 03 04 01 41 04 01 42", "AB"},  // pieces nest
      {"24 00", ""},
  };
  for (const auto& [hex, expected] : cases) {
    SCOPED_TRACE(hex);
    std::vector<uint8_t> out = {'>'};
    der_octets(read(der::hex(hex)), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), ">" + expected);
  }
  // Pieces must be OCTET STRINGs by class as well as by number: 0C is another universal type,
  // while 84 carries tag number 4 but is context-specific. Both are refused.
  std::vector<uint8_t> out;
  EXPECT_EQ(failure([&] { der_octets(read(der::hex("24 80 04 01 41 0C 01 42 00 00")), out); }),
            "bad constructed octet string");
  EXPECT_EQ(failure([&] { der_octets(read(der::hex("24 03 84 01 41")), out); }),
            "bad constructed octet string");
}

// The first encoded number holds two arcs, 40 * first + second, with the first arc capped at 2. So
// 0x27 = 39 is 0.39, 0x28 = 40 is 1.0, 0x4F = 79 is 1.39 and 0x50 = 80 is 2.0. 88 37 is 8 * 128 +
// 55 = 1079, hence 2.999. The longest arc is 1 * 2^63 plus 63 one bits, exactly the largest 64-bit
// value.
TEST(DerOid, WritesDottedDecimal) {
  const std::pair<const char*, const char*> cases[] = {
      {"06 09 2A 86 48 86 F7 0D 01 07 02", "1.2.840.113549.1.7.2"},
      {"06 08 2A 86 48 86 F7 0D 02 05", "1.2.840.113549.2.5"},
      {"06 03 55 04 03", "2.5.4.3"},
      {"06 01 27", "0.39"},
      {"06 01 28", "1.0"},
      {"06 01 4F", "1.39"},
      {"06 01 50", "2.0"},
      {"06 02 88 37", "2.999"},          // 1079 - 80
      {"06 04 55 04 03 86", "2.5.4.3"},  // an unfinished last arc is ignored
      {"26 03 55 04 03", "2.5.4.3"},     // the constructed bit is not looked at
      {"06 0B 2A 81 FF FF FF FF FF FF FF FF 7F", "1.2.18446744073709551615"},
  };
  for (const auto& [hex, text] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(der_oid(read(der::hex(hex))), text);
  }
  // Empty content, another universal type, and tag number 6 in the context-specific class all give
  // the same message.
  for (const char* hex : {"06 00", "04 01 55", "86 01 55"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(failure([&] { der_oid(read(der::hex(hex))); }), "expected OID");
  }
}

// Parameters pass when absent, when NULL, or when an empty OCTET STRING, SEQUENCE or SET. Being
// empty is not enough by itself: 0C 00 and A0 00 hold nothing and are still refused because of
// their type. An empty message in the table marks an accepted algorithm.
TEST(DerDigestAlgorithm, AcceptsListedDigestsWithEmptyParameters) {
  const auto alg = [](std::initializer_list<Bytes> parts) { return der::seq(parts); };
  const Bytes sha256 = der::oid("2.16.840.1.101.3.4.2.1");
  const std::pair<Bytes, std::string> cases[] = {
      {alg({sha256, der::null()}), ""},
      {alg({sha256, der::hex("05 01 00")}), ""},  // NULL of any length
      {alg({sha256}), ""},
      {alg({der::oid("1.2.840.113549.2.5")}), ""},
      {alg({der::oid("1.3.14.3.2.26")}), ""},
      {alg({der::oid("2.16.840.1.101.3.4.2.2")}), ""},
      {alg({der::oid("2.16.840.1.101.3.4.2.3")}), ""},
      {alg({sha256, der::octet_string({})}), ""},
      {alg({sha256, der::seq({})}), ""},
      {alg({sha256, der::set({})}), ""},
      {alg({sha256, der::null(), der::integer(1)}), ""},  // further children are ignored
      {alg({der::oid("2.16.840.1.101.3.4.2.4")}), "digest algorithm not accepted"},  // SHA-224
      {alg({sha256, der::integer(0)}), "digest algorithm parameters set"},
      {alg({sha256, der::octet_string({0})}), "digest algorithm parameters set"},
      {alg({sha256, der::hex("A0 00")}), "digest algorithm parameters set"},
      {alg({sha256, der::hex("0C 00")}), "digest algorithm parameters set"},
      {der::set({sha256}), "alg not sequence"},
      {alg({}), "alg empty"},
      {alg({der::integer(1)}), "expected OID"},
  };
  for (const auto& entry : cases) {
    // Named references instead of a structured binding, because the lambda below uses `bytes` and
    // C++17 does not let a lambda capture structured bindings.
    const Bytes& bytes = entry.first;
    const std::string& message = entry.second;
    SCOPED_TRACE(message);
    EXPECT_EQ(failure([&] { check_digest_algorithm(read(bytes)); }), message);
  }
}

struct TimeCase {
  // Picks the encoding: GeneralizedTime with a four-digit year, or UTCTime with a two-digit one.
  bool generalized;
  std::string text;
  double seconds;  // expected when message is empty
  const char* message;
};

// Two-digit years split at 50: 49 is 2049 and 50 is 1950. An offset is subtracted to reach UTC, so
// 23:59:59+0130 lies 5400 seconds before the same clock time in Z. A fraction applies to the last
// unit written: 2020010112.5 adds half an hour (1800 s) and 202001011230.5 adds half a minute. The
// two forms differ in strictness: UTCTime needs a zone and a four-digit offset, while
// GeneralizedTime may omit the zone or give hours only.
TEST(DerTime, ParsesBothFormsAtTheirEdges) {
  // Expected seconds from Python: datetime(..., tzinfo=timezone.utc).timestamp().
  const TimeCase cases[] = {
      {false, "491231235959Z", 2524607999.0, ""},
      {false, "500101000000Z", -631152000.0, ""},
      {false, "9912312359Z", 946684740.0, ""},
      {false, "991231235959+0130", 946684799.0 - 5400, ""},
      {false, "991231235959-0130", 946684799.0 + 5400, ""},
      {false, "000229000000Z", 951782400.0, ""},  // 2000 is a leap year
      {false, "991231235959", 0, "utctime zone"},
      {false, "9912312359", 0, "utctime zone"},
      {false, "991231235959X", 0, "utctime zone"},
      {false, "991231235959+01", 0, "utctime offset"},
      {false, "991231235959+01a0", 0, "utctime offset"},
      {false, "991231235959+0130Z", 0, "trailing time data"},
      {false, "991231235959Z0", 0, "trailing time data"},
      {false, "99123123Z", 0, "utctime"},
      {false, "99123123a9Z", 0, "utctime"},
      {false, "991231235960Z", 0, "bad time value"},
      {false, "990229000000Z", 0, "bad time value"},
      {false, "991301000000Z", 0, "bad time value"},
      {false, "990100000000Z", 0, "bad time value"},
      {false, "991231240000Z", 0, "bad time value"},
      {false, "991231236000Z", 0, "bad time value"},
      {true, "20200229120000.5Z", 1582977600.5, ""},
      {true, "2020010112", 1577880000.0, ""},  // no zone: UTC
      {true, "2020010112.5Z", 1577881800.0, ""},
      {true, "202001011230.5Z", 1577881830.0, ""},
      {true, "20200101120000,25Z", 1577880000.25, ""},
      {true, "20200101120000.1234567Z", 1577880000.123456, ""},  // cut to microseconds
      {true, "20200101120000+01", 1577880000.0 - 3600, ""},
      {true, "20200101120000+0130", 1577880000.0 - 5400, ""},
      {true, "20200101120000-01", 1577880000.0 + 3600, ""},
      {true, "20200101120000+9999", 1577880000.0 - 99 * 3600 - 99 * 60, ""},  // offsets unchecked
      {true, "00010101000000Z", -62135596800.0, ""},
      {true, "99991231235959Z", 253402300799.0, ""},
      {true, "20210229120000Z", 0, "bad time value"},
      {true, "21000229000000Z", 0, "bad time value"},
      {true, "00000101000000Z", 0, "bad time value"},
      {true, "20200101120000.", 0, "gentime fraction"},
      {true, "20200101120000.Z", 0, "gentime fraction"},
      {true, "20200101120000Zx", 0, "trailing time data"},
      {true, "20200101120000X", 0, "trailing time data"},
      {true, "20200101120000+015", 0, "trailing time data"},
      {true, "20200101120000+1", 0, "gentime offset"},
      {true, "202001011", 0, "gentime"},
      {true, "2020a10112Z", 0, "gentime"},
      // A hostile run of fraction digits: the weights vanish, the parse stays linear.
      {true, "20200101120000." + std::string(100000, '0') + "5Z", 1577880000.0, ""},
      {true, "20200101120000" + std::string(100000, '0'), 0, "trailing time data"},
  };
  for (const TimeCase& c : cases) {
    // Cuts the label to 40 characters, since two cases hold 100,000 digits and would flood a
    // failure report.
    SCOPED_TRACE(c.text.substr(0, 40));
    const Bytes bytes = c.generalized ? der::generalized_time(c.text) : der::utc_time(c.text);
    double seconds = 0;
    EXPECT_EQ(failure([&] { seconds = der_time(read(bytes)); }), c.message);
    // `seconds` is assigned only if der_time returns, so it is compared only for inputs expected
    // to parse.
    if (*c.message == '\0') {
      EXPECT_DOUBLE_EQ(seconds, c.seconds);
    }
  }
}

// 97 has the tag number of UTCTime, 23, but in the context-specific class, so the number alone
// must not select the time parser.
TEST(DerTime, RejectsOtherTypes) {
  for (const char* hex : {"02 01 05", "97 01 30", "0C 01 30"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(failure([&] { der_time(read(der::hex(hex))); }), "not a time");
  }
}

// The tag decides the check. 13, 12, 16 and 1A allow only bytes below 0x80; 1C is read as
// four-byte units and 1E as UTF-16, where D83D DE00 is a valid pair and either half alone is not.
// 17 and 18 go through the time parser, which is why "991" reports "utctime". Types without a
// check pass whatever they hold.
TEST(DerStrings, ValidatesEachStringType) {
  const std::pair<const char*, const char*> cases[] = {
      {"0C 03 41 C3 A9", ""},
      {"0C 04 F0 9F 98 80", ""},
      {"0C 02 C0 80", "utf8 decode"},        // overlong
      {"0C 03 E0 80 80", "utf8 decode"},     // overlong
      {"0C 04 F0 80 80 80", "utf8 decode"},  // overlong
      {"0C 03 ED A0 80", "utf8 decode"},     // surrogate
      {"0C 04 F4 90 80 80", "utf8 decode"},  // past U+10FFFF
      {"0C 01 C3", "utf8 decode"},           // cut short
      {"0C 02 C3 41", "utf8 decode"},        // bad continuation
      {"0C 01 80", "utf8 decode"},
      {"0C 01 FF", "utf8 decode"},
      {"13 02 41 42", ""},
      {"13 02 41 80", "ascii decode"},
      {"12 01 B1", "ascii decode"},
      {"16 01 FF", "ascii decode"},
      {"1A 01 80", "ascii decode"},
      {"1C 04 00 01 F6 00", ""},
      {"1C 04 00 00 D8 00", "utf-32 decode"},
      {"1C 04 00 11 00 00", "utf-32 decode"},
      {"1C 03 00 00 41", "utf-32 decode"},
      {"1E 04 D8 3D DE 00", ""},
      {"1E 04 D8 3D 00 41", "utf-16 surrogate"},
      {"1E 02 DE 00", "utf-16 surrogate"},
      {"1E 02 D8 3D", "utf-16 surrogate"},
      {"1E 03 00 41 00", "utf-16 decode"},
      {"17 03 39 39 31", "utctime"},
      {"18 03 32 30 32", "gentime"},
      {"14 01 FF", ""},  // T61String is not checked
      {"02 01 FF", ""},
      {"2C 03 04 01 FF", ""},  // constructed strings are not checked
      {"8C 01 FF", ""},        // neither are other classes
  };
  for (const auto& entry : cases) {
    const char* hex = entry.first;
    const char* message = entry.second;
    SCOPED_TRACE(hex);
    EXPECT_EQ(failure([&] { decode_der_string(read(der::hex(hex))); }), message);
  }
}

// The second argument is the depth the walk starts from, the third switches on the GeneralName
// check. The last case puts the bad UTF8String inside the second child, so a walk that looked only
// at first children or at the top level would miss it.
TEST(DerCheckStrings, WalksTheTreeToAFixedDepth) {
  EXPECT_EQ(
      failure([] { check_strings(read(der::nested_sequences(der::integer(1), 64)), 0, false); }),
      "");
  EXPECT_EQ(
      failure([] { check_strings(read(der::nested_sequences(der::integer(1), 65)), 0, false); }),
      "too deep");
  EXPECT_EQ(failure([] {
              check_strings(read(der::seq({der::integer(1), der::seq({der::hex("0C 01 FF")})})), 0,
                            false);
            }),
            "utf8 decode");
}

// Context tags 1, 2 and 6 are the e-mail, DNS and URI forms of GeneralName and must be ASCII when
// the flag is set; tag 3 is not examined. The same `dns_name` passes with the flag off, so the
// refusal comes from the flag alone.
TEST(DerCheckStrings, ChecksGeneralNameTextsOnRequest) {
  const Bytes dns_name = der::seq({der::ctx(2, {0x61, 0xC3}, false)});
  const Bytes uri = der::seq({der::ctx(6, {0xC3}, false)});
  const Bytes email = der::seq({der::ctx(1, {0xC3}, false)});
  const Bytes other_name = der::seq({der::ctx(3, {0xC3}, false)});
  const Bytes empty_dns = der::seq({der::ctx(2, {}, false)});
  EXPECT_EQ(failure([&] { check_strings(read(dns_name), 0, true); }), "ascii decode (GeneralName)");
  EXPECT_EQ(failure([&] { check_strings(read(uri), 0, true); }), "ascii decode (GeneralName)");
  EXPECT_EQ(failure([&] { check_strings(read(email), 0, true); }), "ascii decode (GeneralName)");
  EXPECT_EQ(failure([&] { check_strings(read(dns_name), 0, false); }), "");
  EXPECT_EQ(failure([&] { check_strings(read(other_name), 0, true); }), "");
  EXPECT_EQ(failure([&] { check_strings(read(empty_dns), 0, true); }), "");
}

// The values sit on both sides of each change in length: 0x7F takes one byte and 0x80 two, 0x7FF
// two and 0x800 three, 0xFFFF three and 0x10000 four. 0xD800 is encoded like any other three-byte
// value: append_utf8 does not refuse surrogates, though the UTF8String check rejects those same
// bytes ED A0 80.
TEST(DerAppendUtf8, EncodesEachLength) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0x41, "41"},
      {0x7F, "7F"},
      {0x80, "C2 80"},
      {0x7FF, "DF BF"},
      {0x800, "E0 A0 80"},
      {0xFFFF, "EF BF BF"},
      {0xD800, "ED A0 80"},
      {0x10000, "F0 90 80 80"},
      {0x10FFFF, "F4 8F BF BF"},
  };
  for (const auto& [code_point, hex] : cases) {
    SCOPED_TRACE(hex);
    std::string out = "x";
    append_utf8(out, code_point);
    const Bytes expected = der::cat({{'x'}, der::hex(hex)});
    EXPECT_EQ(Bytes(out.begin(), out.end()), expected);
  }
}

// Builds from the inside out. With indefinite lengths the reader must descend through all levels
// to find the outer end, so `read` alone already uses up the nesting allowance.
Bytes nested_indefinite(size_t depth) {
  Bytes out = der::integer(1);
  for (size_t i = 0; i < depth; ++i) out = der::tlv_indefinite(0x30, out);
  return out;
}

// Wraps an OCTET STRING in `depth` constructed ones. The depth is met by der_octets, which has to
// follow the pieces down to the innermost bytes.
Bytes nested_octet_pieces(size_t depth) {
  Bytes out = der::octet_string({0x41});
  for (size_t i = 0; i < depth; ++i) out = der::tlv(0x24, out);
  return out;
}

// The limit is inclusive: kMaxNestingDepth levels read, one more fails. For octet strings,
// kMaxNestingDepth - 1 wrappers and the primitive string at the centre make kMaxNestingDepth
// nested elements. The 20,000-level inputs must end in an ordinary ParseFail, so the level count
// has to be checked before each further descent.
TEST(DerNesting, DeepInputFailsInsteadOfExhaustingTheStack) {
  EXPECT_EQ(read_failure(nested_indefinite(kMaxNestingDepth)), "");
  EXPECT_EQ(read_failure(nested_indefinite(kMaxNestingDepth + 1)), "nesting too deep");
  EXPECT_EQ(read_failure(nested_indefinite(20000)), "nesting too deep");

  std::vector<uint8_t> out;
  EXPECT_EQ(failure([&] { der_octets(read(nested_octet_pieces(kMaxNestingDepth - 1)), out); }), "");
  EXPECT_EQ(out, Bytes{0x41});
  EXPECT_EQ(failure([&] { der_octets(read(nested_octet_pieces(20000)), out); }),
            "nesting too deep");
  // The budget is given back on the way out, by errors too.
  EXPECT_EQ(read_failure(nested_indefinite(kMaxNestingDepth)), "");
}

TEST(DerNesting, EveryReaderLevelDrawsOnOneBudget) {
  // Levels held by outer structures (nested signatures, say) leave less room
  // for indefinite lengths below them.
  std::vector<std::unique_ptr<NestingGuard>> held;
  // Each guard occupies one level for as long as it lives. Keeping them on the heap lets the test
  // hold many at once, leaving exactly 10 levels free, and release them together with `clear`.
  for (int i = 0; i < kMaxNestingDepth - 10; ++i) held.push_back(std::make_unique<NestingGuard>());
  EXPECT_EQ(read_failure(nested_indefinite(10)), "");
  EXPECT_EQ(read_failure(nested_indefinite(11)), "nesting too deep");
  std::vector<uint8_t> out;
  EXPECT_EQ(failure([&] { der_octets(read(nested_octet_pieces(11)), out); }), "nesting too deep");
  held.clear();
  // The same 11 levels that failed above now read, which shows that the held guards were the
  // cause.
  EXPECT_EQ(read_failure(nested_indefinite(11)), "");
}

}  // namespace
}  // namespace ember
