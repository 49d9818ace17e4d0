/*
 * Tests summarize_authenticode, which reads the certificate table of a PE image and reports
 * numbers and signer names for the signatures in it. Inputs are built in layers: certificates and
 * a signer go into SignedData, that into a ContentInfo, that into a WIN_CERTIFICATE entry, and the
 * entries into a table attached to a generated image; the last tests read signed files instead.
 * The expectations separate three outcomes: an unusable table gives zeros and no output, broken
 * structure inside an entry sets parse_error but keeps values from earlier entries, and readable
 * signatures fill the fields.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/authenticode_summary.hpp"
#include "features/internal/der.hpp"
#include "foundation/endian.hpp"
#include "support/authenticode_builder.hpp"
#include "support/scoped_env.hpp"

namespace ember {
namespace {

namespace der = av::test::der;
namespace ac = av::test::authenticode;
using der::Bytes;

/// The eight numbers and the names, for whole-summary comparisons.
struct ExpectedSummary {
  // Everything defaults to zero, so a test names just the fields it expects to be set, and a field
  // left out is still checked to be 0.
  double signatures = 0, self_signed = 0, no_program_name = 0, no_countersigner = 0,
         parse_error = 0, max_certificates = 0, latest_signing_time = 0, signing_time_delta = 0;
  std::vector<std::string> signers = {};
};

// Uses EXPECT rather than ASSERT so that one run shows every field that differs. The doubles are
// compared exactly, which works because the expected values are whole numbers or end in .5.
// Table-driven callers add a SCOPED_TRACE, since a failure reported from here does not say which
// case it belongs to.
void expect_summary(const AuthenticodeSummary& s, const ExpectedSummary& e) {
  EXPECT_EQ(s.signatures, e.signatures);
  EXPECT_EQ(s.self_signed, e.self_signed);
  EXPECT_EQ(s.no_program_name, e.no_program_name);
  EXPECT_EQ(s.no_countersigner, e.no_countersigner);
  EXPECT_EQ(s.parse_error, e.parse_error);
  EXPECT_EQ(s.max_certificates, e.max_certificates);
  EXPECT_EQ(s.latest_signing_time, e.latest_signing_time);
  EXPECT_EQ(s.signing_time_delta, e.signing_time_delta);
  EXPECT_EQ(s.signers, e.signers);
}

/// Summarises with AV_DEBUG set or not and returns what went to standard error.
std::string summarize_capturing(const Bytes& file, uint32_t stamp, bool debug,
                                AuthenticodeSummary& out) {
  // Set, even to nothing, counts.
  const av::test::ScopedEnv env("AV_DEBUG", debug ? std::optional<std::string>("") : std::nullopt);
  // Capturing has to start before the call and be ended by GetCapturedStderr, because GoogleTest
  // allows only one stderr capture at a time. Keep early returns out from between the two. The
  // variable set above stays in scope until the function returns, so it covers the call.
  testing::internal::CaptureStderr();
  out = summarize_authenticode(file, stamp);
  return testing::internal::GetCapturedStderr();
}

// The entries are joined in the given order to form a single table, so a test controls which entry
// is read before an error occurs.
Bytes pe_with_entries(const std::vector<Bytes>& entries) {
  return ac::with_certificate_table(av::test::PeBuilder{}, der::cat(entries));
}

Bytes pe_with_signature(const Bytes& signed_data) {
  return pe_with_entries({ac::win_certificate(ac::content_info(signed_data))});
}

// Sets only the two names, because finding the leaf and the self-issued test depend on issuer and
// subject. The other fields keep the builder's defaults.
Bytes certificate(std::string_view issuer_cn, std::string_view subject_cn) {
  ac::Certificate c;
  c.issuer = ac::common_name(issuer_cn);
  c.subject = ac::common_name(subject_cn);
  return c.build();
}

// Overwrites bytes in place and checks no bounds: offset + 4 must not exceed the size of the file.
void put_u32(Bytes& file, size_t offset, uint32_t value) {
  av::store_le<uint32_t>(file.data() + offset, value);
}

// Two-byte counterpart of put_u32, with the same precondition: offset + 2 must lie within the
// file.
void put_u16(Bytes& file, size_t offset, uint16_t value) {
  av::store_le<uint16_t>(file.data() + offset, value);
}

// ---------------------------------------------------------------------------
// Framing: files without a usable certificate table are silently unsigned.

struct FramingCase {
  const char* label;
  Bytes file;
};

// Each case is a good signed image with one thing broken, or a very short buffer, so a zero
// summary can be traced to that one change. FramingCasesStartFromAGoodFile shows that the starting
// point is read as signed.
std::vector<FramingCase> framing_cases() {
  const Bytes entry = ac::win_certificate(ac::content_info(ac::SignedData{}.build()));
  // The fixed offsets in the cases, such as 92 for the directory count, are those of a PE32
  // optional header, so the default image has to be PE32. In PE32+ the count is at 108.
  const av::test::PeBuilder image;
  const Bytes good = ac::with_certificate_table(image, entry);
  const size_t pe = image.e_lfanew;
  const size_t directory = ac::certificate_directory_offset(image);
  // Relies on the table being the last thing in the file, so that the single entry starts
  // entry.size() bytes before the end.
  const size_t table = good.size() - entry.size();
  // Works on a fresh copy of the good file, so the changes of one case do not leak into the next.
  const auto patched = [&](auto change) {
    Bytes file = good;
    change(file);
    return file;
  };
  // Many values sit just on the wrong side of a limit. In PE32 the directory count is at 92..95,
  // so a header of 94 bytes cuts it. Directory 4 takes bytes 96 + 4 * 8 = 128 to 135, so a header
  // of 96 + 36 = 132 bytes ends between its offset and its size, and a count of 4 covers only
  // directories 0 to 3. A table size of 0xFFFFFFFF would wrap in a 32-bit sum to offset - 1, which
  // looks like a valid end.
  std::vector<FramingCase> cases = {
      {"empty", {}},
      {"M only", {'M'}},
      {"ZM", patched([](Bytes& f) {
         f[0] = 'Z';
         f[1] = 'M';
       })},
      {"63 bytes", Bytes(good.begin(), good.begin() + 63)},
      {"pe offset beyond file",
       patched([&](Bytes& f) { put_u32(f, 60, static_cast<uint32_t>(f.size())); })},
      {"pe offset near the end",
       patched([&](Bytes& f) { put_u32(f, 60, static_cast<uint32_t>(f.size() - 2)); })},
      {"PE signature", patched([&](Bytes& f) { f[pe + 2] = 'X'; })},
      {"file header cut", Bytes(good.begin(), good.begin() + pe + 21)},
      {"optional header beyond file", patched([&](Bytes& f) { put_u16(f, pe + 20, 0xFFFF); })},
      {"optional header of 67 bytes", patched([&](Bytes& f) { put_u16(f, pe + 20, 67); })},
      {"magic", patched([&](Bytes& f) { put_u16(f, pe + 24, 0x107); })},
      {"optional header ends before NumberOfRvaAndSizes",
       patched([&](Bytes& f) { put_u16(f, pe + 20, 94); })},
      {"four directories", patched([&](Bytes& f) { put_u32(f, pe + 24 + 92, 4); })},
      {"optional header ends inside the entry",
       patched([&](Bytes& f) { put_u16(f, pe + 20, 96 + 36); })},
      {"size 0", patched([&](Bytes& f) { put_u32(f, directory + 4, 0); })},
      {"offset inside the headers", patched([&](Bytes& f) { put_u32(f, directory, 64); })},
      {"table cut short", Bytes(good.begin(), good.end() - 1)},
      {"table past 4 GiB", patched([&](Bytes& f) { put_u32(f, directory + 4, 0xFFFFFFFF); })},
      {"entry length 8", patched([&](Bytes& f) { put_u32(f, table, 8); })},
      {"entry length beyond table",
       patched([&](Bytes& f) { put_u32(f, table, static_cast<uint32_t>(entry.size() + 1)); })},
      {"revision 0x0100", patched([&](Bytes& f) { put_u16(f, table + 4, 0x0100); })},
      {"type 1 only", patched([&](Bytes& f) { put_u16(f, table + 6, 1); })},
  };
  // A table holding only part of a WIN_CERTIFICATE header, at the very end of the file.
  cases.push_back({"partial header at the end", ac::with_certificate_table(image, {1, 2, 3, 4})});
  return cases;
}

TEST(AuthenticodeSummary, UnusableTablesGiveZerosSilently) {
  for (const FramingCase& c : framing_cases()) {
    SCOPED_TRACE(c.label);
    AuthenticodeSummary summary;
    // Debug output is on, so the empty text checked below means nothing was reported, not that
    // printing was disabled. The stamp is nonzero so that a delta wrongly taken from a missing
    // signing time would show up as -1000.
    const std::string printed = summarize_capturing(c.file, 1000, true, summary);
    expect_summary(summary, {});
    EXPECT_EQ(printed, "");
  }
}

TEST(AuthenticodeSummary, FramingCasesStartFromAGoodFile) {
  // Guards the table above: the unpatched file is read as signed.
  const Bytes entry = ac::win_certificate(ac::content_info(ac::SignedData{}.build()));
  // Both header formats are covered because the data directories start at 96 in PE32 and at 112 in
  // PE32+, which moves the certificate entry by 16 bytes.
  for (const bool pe32_plus : {false, true}) {
    av::test::PeBuilder image;
    image.pe32_plus = pe32_plus;
    expect_summary(summarize_authenticode(ac::with_certificate_table(image, entry), 0),
                   {.signatures = 1,
                    .no_countersigner = 1,
                    .max_certificates = 1,
                    .signers = {"Test Signer"}});
  }
}

// ---------------------------------------------------------------------------
// Signatures assembled with the builders.

Bytes signed_data(std::vector<Bytes> certificates, Bytes signer) {
  // Builds SignedData with exactly one signer. The certificates are passed on in the caller's
  // order, and that order matters: the self-issued test and the choice of leaf both depend on it.
  ac::SignedData s;
  s.certificates = std::move(certificates);
  s.signer_infos = {std::move(signer)};
  return s.build();
}

// A three-step chain, leaf first. Root is self-issued, Intermediate is issued by Root, and only
// Leaf Signer issues nothing else, which makes it the expected signer however the chain is
// ordered.
const std::vector<Bytes> kChain = {certificate("Intermediate", "Leaf Signer"),
                                   certificate("Root", "Intermediate"),
                                   certificate("Root", "Root")};
// Lies 880000 seconds before kNoon2020, so the expected delta is positive and cannot be confused
// with the signing time itself.
constexpr uint32_t kStamp = 1577000000;
constexpr double kNoon2020 = 1577880000.0;  // 2020-01-01T12:00:00Z

// The chain contains a self-issued root, yet self_signed stays 0 because the root is not the first
// certificate. The signing time comes from the countersignature among the unsigned attributes.
TEST(AuthenticodeSummary, CountersignedSignature) {
  const Bytes signer = ac::authenticode_signer({ac::attribute(
      ac::kCountersignatureOid, {ac::countersigner(der::utc_time("200101120000Z"))})});
  expect_summary(summarize_authenticode(pe_with_signature(signed_data(kChain, signer)), kStamp),
                 {.signatures = 1,
                  .max_certificates = 3,
                  .latest_signing_time = kNoon2020,
                  .signing_time_delta = kNoon2020 - kStamp,
                  .signers = {"Leaf Signer"}});
}

// Half a second in the token must survive into both the latest time and the delta, so times may
// not be cut to whole seconds.
TEST(AuthenticodeSummary, TimeStampTokenGivesItsGenTime) {
  const Bytes signer = ac::authenticode_signer({ac::attribute(
      ac::kTimestampTokenOid, {ac::timestamp_token(der::generalized_time("20200101120000.5Z"))})});
  expect_summary(summarize_authenticode(pe_with_signature(signed_data(kChain, signer)), kStamp),
                 {.signatures = 1,
                  .max_certificates = 3,
                  .latest_signing_time = kNoon2020 + 0.5,
                  .signing_time_delta = kNoon2020 + 0.5 - kStamp,
                  .signers = {"Leaf Signer"}});
}

// Puts the countersignature first and then any further unsigned attributes, such as nested
// signatures. The time is UTCTime text with a two-digit year, where 50 to 99 mean 19xx and 00 to
// 49 mean 20xx.
Bytes countersigned_signer(std::string_view time, std::vector<Bytes> more_unsigned = {}) {
  std::vector<Bytes> attributes = {
      ac::attribute(ac::kCountersignatureOid, {ac::countersigner(der::utc_time(time))})};
  attributes.insert(attributes.end(), more_unsigned.begin(), more_unsigned.end());
  return ac::authenticode_signer(attributes);
}

TEST(AuthenticodeSummary, NestedSignaturesAreSummarisedInPreOrder) {
  // Outer countersigned at 100 s, first nested at 50 s (no program name),
  // second nested without countersigner; a nested one inside the first.
  const Bytes deepest = signed_data({certificate("CA", "Deepest")}, ac::authenticode_signer());
  // Assembled by hand because this signature must lack a program name, while signers from
  // authenticode_signer carry one.
  const Bytes first =
      signed_data({certificate("CA", "First Nested"), certificate("CA", "CA2")}, [&] {
        ac::SignerInfo s;
        s.signed_attributes = ac::authenticode_attributes(std::nullopt);
        s.unsigned_attributes = {
            ac::attribute(ac::kCountersignatureOid,
                          {ac::countersigner(der::utc_time("700101000050Z"))}),
            ac::attribute(ac::kNestedSignatureOid, {ac::content_info(deepest)})};
        return s.build();
      }());
  const Bytes second = signed_data({certificate("CA", "Second Nested")}, ac::authenticode_signer());
  const Bytes outer = signed_data(
      {certificate("CA", "Outer")},
      countersigned_signer("700101000140Z",
                           {ac::attribute(ac::kNestedSignatureOid,
                                          {ac::content_info(first), ac::content_info(second)})}));
  // Shows how values combine over four signatures. The latest time is the maximum, 100, but the
  // delta comes from the last signature visited that has a time, the one at 50 s, giving 50 - 30 =
  // 20. Two signatures lack a countersigner and the value is still 1, so it is a flag and not a
  // count. max_certificates is the largest of 1, 2, 1 and 1.
  expect_summary(summarize_authenticode(pe_with_signature(outer), 30),
                 {.signatures = 4,
                  .no_program_name = 1,
                  .no_countersigner = 1,
                  .max_certificates = 2,
                  .latest_signing_time = 100,
                  .signing_time_delta = 50 - 30,
                  .signers = {"Outer", "First Nested", "Deepest", "Second Nested"}});
}

// The year 60 is read as 1960, 3653 days before the epoch. The latest time starts at 0 and a
// negative time cannot raise it, so it stays 0, while the delta becomes -315619200 - 100 =
// -315619300.
TEST(AuthenticodeSummary, TimesBeforeTheEpochOnlySetTheDelta) {
  const Bytes signature =
      signed_data({certificate("CA", "Old")}, countersigned_signer("600101000000Z"));  // -315619200
  expect_summary(summarize_authenticode(pe_with_signature(signature), 100),
                 {.signatures = 1,
                  .max_certificates = 1,
                  .signing_time_delta = -315619200.0 - 100,
                  .signers = {"Old"}});
}

// The order of the certificates is part of the input. An empty signers list means no leaf was
// found, whereas a list holding "" means a leaf was found but gave no readable common name.
struct LeafCase {
  const char* label;
  std::vector<Bytes> certificates;
  double self_signed;
  std::vector<std::string> signers = {};
};

TEST(AuthenticodeSummary, FindsTheLeafAndSelfIssuedCertificates) {
  ac::Certificate printable;  // same name text as "CA", different encoding
  printable.issuer =
      der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::printable_string("CA")})})});
  printable.subject = printable.issuer;
  ac::Certificate no_common_name;
  no_common_name.subject = ac::name({{ac::kOrganizationOid, "Org Only"}});
  ac::Certificate bad_subject;
  bad_subject.issuer = ac::common_name("Intermediate");
  // The common name is a UTF8String holding the single byte FF, which is not valid UTF-8. A bad
  // text value like this gives an empty name and leaves parse_error at 0.
  bad_subject.subject =
      der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::hex("0C 01 FF")})})});
  // The expected leaf is the first certificate whose subject is not the issuer of another one.
  // Issuing itself does not rule it out, so "Self" is a leaf, while A and B issue each other and
  // leave none. self_signed needs a second certificate and a self-issued one in first place, so
  // the same chain gives 0 with the leaf first and 1 with the root first.
  const LeafCase cases[] = {
      {"chain, leaf first", kChain, 0, {"Leaf Signer"}},
      {"chain, root first", {kChain[2], kChain[1], kChain[0]}, 1, {"Leaf Signer"}},
      {"single self-issued", {certificate("Self", "Self")}, 0, {"Self"}},
      {"self-issued, then another",
       {certificate("Self", "Self"), certificate("X", "Y")},
       1,
       {"Self"}},
      {"issue each other", {certificate("A", "B"), certificate("B", "A")}, 0, {}},
      {"duplicates", {certificate("CA", "Twin"), certificate("CA", "Twin")}, 0, {"Twin"}},
      {"names compared as bytes", {printable.build(), certificate("CA", "Other")}, 1, {"CA"}},
      {"no common name", {no_common_name.build()}, 0, {""}},
      {"undecodable leaf subject", {kChain[1], bad_subject.build()}, 0, {""}},
      {"none", {}, 0, {}},
  };
  // Checks just the fields that depend on the certificates; these signatures also lack a
  // countersigner, which other tests cover.
  for (const LeafCase& c : cases) {
    SCOPED_TRACE(c.label);
    const AuthenticodeSummary summary = summarize_authenticode(
        pe_with_signature(signed_data(c.certificates, ac::authenticode_signer())), 0);
    EXPECT_EQ(summary.parse_error, 0);
    EXPECT_EQ(summary.self_signed, c.self_signed);
    EXPECT_EQ(summary.max_certificates, static_cast<double>(c.certificates.size()));
    EXPECT_EQ(summary.signers, c.signers);
  }
}

TEST(AuthenticodeSummary, StructureErrorsKeepEarlierValuesAndPrintOnce) {
  const Bytes good_entry = ac::win_certificate(ac::content_info(
      signed_data({certificate("CA", "First")}, countersigned_signer("700101000140Z"))));
  // Identifies the signer by a [0] key identifier instead of issuer and serial number. The
  // expected summary has signatures at 0, so the signature is rejected before it is counted.
  const Bytes ski_signer = [] {
    ac::SignerInfo s;
    s.sid = der::ctx(0, {1, 2, 3}, false);
    return s.build();
  }();
  ac::Certificate bad_name;
  // The subject holds one relative name with no attributes in it, the source of the "empty rdn"
  // message.
  bad_name.subject = der::seq({der::set({})});
  // Subject and issuer both undecodable, each in its own way: the subject is decoded first.
  ac::Certificate bad_names = bad_name;
  // This attribute has a type but no value. If the issuer were decoded first, the message would no
  // longer be "empty rdn".
  bad_names.issuer = der::seq({der::set({der::seq({der::oid("2.5.4.3")})})});
  Bytes unaligned = ac::content_info(ac::SignedData{}.build());
  while (unaligned.size() % 8 != 3) unaligned.push_back(0);  // ignored bytes after the element
  // With the 8-byte entry header the content ends at 3 modulo 8, so the next entry starts 5 bytes
  // later. A reader that did not round up to 8 would miss good_entry and the signer "First".
  const Bytes odd_length_entry = ac::win_certificate(unaligned);

  struct Case {
    const char* label;
    Bytes file;
    ExpectedSummary expected;
    const char* message;  // nullptr: no structure error
  };
  // Values of good_entry alone: 00:01:40 on 1 January 1970 is 100 s, and the stamp of 10 used in
  // the loop leaves a delta of 90.
  const ExpectedSummary first = {.signatures = 1,
                          .max_certificates = 1,
                          .latest_signing_time = 100,
                          .signing_time_delta = 90,
                          .signers = {"First"}};
  // A broken second entry must add only parse_error and leave the values of the first entry as
  // they were.
  ExpectedSummary first_then_error = first;
  first_then_error.parse_error = 1;
  // Shows the order of work inside one signature: the signature, its certificates and the lack of
  // a countersigner are recorded before the self-issued test fails, but no signer name has been
  // added by then.
  ExpectedSummary self_test_error = {
      .signatures = 1, .no_countersigner = 1, .parse_error = 1, .max_certificates = 2};
  // An entry whose revision or type is not accepted gives no error, and a good entry before or
  // after it still counts. An accepted header with unreadable content behind it does set
  // parse_error. Messages are given without the "authenticode: " prefix, which the loop adds.
  const std::vector<Case> cases = {
      {"subject key identifier",
       pe_with_signature(signed_data({}, ski_signer)),
       {.parse_error = 1},
       "sid is subject_key_identifier"},
      {"garbage after good entry",
       pe_with_entries({good_entry, ac::win_certificate(der::hex("FF FF FF"))}), first_then_error,
       "bad tag"},
      {"bad revision after good entry",
       pe_with_entries({good_entry, ac::win_certificate(der::hex("30 00"), 0x0100)}), first,
       nullptr},
      {"type 1 before good entry",
       pe_with_entries({ac::win_certificate({1, 2, 3}, 0x0200, 1), good_entry}), first, nullptr},
      {"entries padded to 8 bytes",
       pe_with_entries({odd_length_entry, good_entry}),
       {.signatures = 2,
        .no_countersigner = 1,
        .max_certificates = 1,
        .latest_signing_time = 100,
        .signing_time_delta = 90,
        .signers = {"Test Signer", "First"}},
       nullptr},
      {"not signed data",
       pe_with_entries({ac::win_certificate(der::seq({der::oid("1.2.840.113549.1.7.1")}))}),
       {.parse_error = 1},
       "ContentInfo does not contain SignedData"},
      {"empty content info",
       pe_with_entries({ac::win_certificate(der::seq({}))}),
       {.parse_error = 1},
       "ContentInfo does not contain SignedData"},
      {"no content",
       pe_with_entries({ac::win_certificate(der::seq({der::oid(ac::kSignedDataOid)}))}),
       {.parse_error = 1},
       "content"},
      {"empty content",
       pe_with_entries(
           {ac::win_certificate(der::seq({der::oid(ac::kSignedDataOid), der::ctx(0, {})}))}),
       {.parse_error = 1},
       "content empty"},
      {"self-issued test cannot decode",
       pe_with_signature(
           signed_data({bad_name.build(), certificate("CA", "Other")}, ac::authenticode_signer())),
       self_test_error, "empty rdn"},
      {"self-issued test decodes the subject first",
       pe_with_signature(
           signed_data({bad_names.build(), certificate("CA", "Other")}, ac::authenticode_signer())),
       self_test_error, "empty rdn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AuthenticodeSummary summary;
    const std::string printed = summarize_capturing(c.file, 10, true, summary);
    expect_summary(summary, c.expected);
    // Comparing the whole text also proves that the message is printed once; a second line would
    // fail the test.
    EXPECT_EQ(printed, c.message ? "authenticode: " + std::string(c.message) + "\n" : "");
    // Without AV_DEBUG the same file prints nothing.
    EXPECT_EQ(summarize_capturing(c.file, 10, false, summary), "");
  }
}

// Wraps a plain signature in 300 further layers, from the inside out. Since signatures stays 0,
// not even the outermost layer is counted: the depth limit rejects the structure before values are
// taken from it.
TEST(AuthenticodeSummary, DeepNestingCountsAsAStructureError) {
  Bytes nested = ac::SignedData{}.build();
  for (int i = 0; i < 300; ++i) {
    nested = signed_data({}, ac::authenticode_signer({ac::attribute(ac::kNestedSignatureOid,
                                                                    {ac::content_info(nested)})}));
  }
  AuthenticodeSummary summary;
  EXPECT_EQ(summarize_capturing(pe_with_signature(nested), 0, true, summary),
            "authenticode: nesting too deep\n");
  expect_summary(summary, {.parse_error = 1});
}

TEST(AuthenticodeSummary, AnEntryListingTooManyElementsIsAStructureError) {
  // A ContentInfo whose [0] holds millions of empty NULLs: listing them would
  // cost ~48 bytes each, so the entry's element budget ends the read.
  Bytes nulls;
  nulls.reserve(static_cast<size_t>(kMaxListedElements) * 2);
  // Adds as many NULLs as the budget constant says, each two bytes long, hence the reserve of
  // twice that number. The test follows the constant if its value changes.
  for (int64_t i = 0; i < kMaxListedElements; ++i) nulls.insert(nulls.end(), {0x05, 0x00});
  const Bytes content_info =
      der::seq({der::tlv(0x06, der::hex("2A 86 48 86 F7 0D 01 07 02")), der::tlv(0xA0, nulls)});
  AuthenticodeSummary summary;
  EXPECT_EQ(summarize_capturing(pe_with_entries({ac::win_certificate(content_info)}), 0, true,
                                summary),
            "authenticode: too many elements\n");
  expect_summary(summary, {.parse_error = 1});
}

// ---------------------------------------------------------------------------
// Images signed by osslsigncode (see fixtures/make_signed_fixtures.sh): the
// expected values follow from the certificates the script makes. No signature
// has a countersigner; osslsigncode writes the CA certificate first, and the
// CA is self-issued, so a two-certificate signature counts as self-signed.

Bytes fixture(const char* name) { return test::fixture(std::string("features/fixtures/") + name); }

/// File offset of the certificate table, read the way the PE format lays it out.
size_t table_offset(const Bytes& file) {
  // Does not check bounds, so the file must be a complete PE image with a certificate directory.
  // The 24 bytes skipped are the 4-byte signature and the 20-byte file header. Directory 4 is then
  // at pe + 152 in PE32 and at pe + 168 in PE32+. Unlike other directories, its address field
  // holds a file offset, so no section mapping is needed.
  const size_t pe = av::load_le<uint32_t>(file.data() + 60);
  const uint16_t magic = av::load_le<uint16_t>(file.data() + pe + 24);
  const size_t entry = pe + 24 + (magic == 0x20B ? 112 : 96) + 4 * 8;
  return av::load_le<uint32_t>(file.data() + entry);
}

TEST(AuthenticodeSummary, SignedFixtures) {
  const ExpectedSummary one = {.signatures = 1,
                        .self_signed = 1,
                        .no_countersigner = 1,
                        .max_certificates = 2,
                        .signers = {"Corvelane Test Signer"}};
  // Neither signature has a countersigner and the expected value is still 1, the same flag
  // behaviour as in the nested test above. The names come in visiting order, outer signature
  // first.
  const ExpectedSummary nested = {.signatures = 2,
                           .self_signed = 1,
                           .no_program_name = 1,
                           .no_countersigner = 1,
                           .max_certificates = 2,
                           .signers = {"Corvelane Test Signer", "Corvelane Nested Signer"}};
  // The only certificate is self-issued, yet self_signed is 0, because a signature with a single
  // certificate is not counted there.
  const ExpectedSummary self = {.signatures = 1,
                         .no_countersigner = 1,
                         .max_certificates = 1,
                         .signers = {"Corvelane Self Signed"}};
  const std::pair<const char*, ExpectedSummary> cases[] = {
      {"one_signature.exe", one}, {"nested_signature.exe", nested}, {"self_signed.exe", self}};
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    AuthenticodeSummary summary;
    EXPECT_EQ(summarize_capturing(fixture(name), 0, true, summary), "");
    expect_summary(summary, expected);
  }
}

TEST(AuthenticodeSummary, DamagedSignedFixtures) {
  const Bytes original = fixture("one_signature.exe");
  // ASSERT stops the test here if the fixture is too small, since the code below reads header
  // fields and cuts off 100 bytes without checking.
  ASSERT_GT(original.size(), 1024u);
  const size_t table = table_offset(original);

  // The file ends before the table does: no readable table, nothing reported.
  const Bytes cut(original.begin(), original.end() - 100);
  AuthenticodeSummary summary;
  EXPECT_EQ(summarize_capturing(cut, 0, true, summary), "");
  expect_summary(summary, {});

  // The table holds garbage behind a valid WIN_CERTIFICATE header.
  Bytes garbage = original;
  // A fixed seed makes the garbage the same on every run, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition, and the bytes are taken from bit 16 up because the
  // low bits of such a generator repeat quickly.
  uint32_t state = 12345;
  // Starts 8 bytes in to keep the entry's length, revision and type intact. Damage there would
  // make this a framing case, which gives zeros instead of parse_error.
  for (size_t i = table + 8; i < garbage.size(); ++i) {
    state = state * 1103515245 + 12345;
    garbage[i] = static_cast<uint8_t>(state >> 16);
  }
  garbage[table + 8] = 0x30;  // a SEQUENCE header whose length runs past the entry
  garbage[table + 9] = 0x84;
  expect_summary(summarize_authenticode(garbage, 0), {.parse_error = 1});

  // The entry's declared length cuts the signature short.
  Bytes short_entry = original;
  // The length includes the 8-byte header, so 192 bytes of content remain, fewer than the
  // signature's outer SEQUENCE declares. The missing bytes are still in the file, so this checks
  // that reading stops at the entry's own length.
  put_u32(short_entry, table, 200);
  expect_summary(summarize_authenticode(short_entry, 0), {.parse_error = 1});
}

}  // namespace
}  // namespace ember
