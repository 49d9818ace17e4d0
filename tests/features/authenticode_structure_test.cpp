/*
 * Builds DER-encoded signatures, timestamp tokens, attribute sets and names, usually with one part
 * altered, and checks what the parsers make of them. The helpers start from a valid default
 * object, let a callback change it and encode it afterwards; hand-assembled sequences cover shapes
 * that are easier to write out directly. The bytes go through `read` into `parse_signed_data`,
 * `parse_signer_info`, `parse_attributes` or `parse_name`. Error tables compare the exact message,
 * so they also pin the order in which the parser checks things. The tests share helpers but no
 * changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "features/der_test_helpers.hpp"
#include "features/internal/authenticode_structure.hpp"
#include "support/authenticode_builder.hpp"

namespace ember {
namespace {

namespace der = av::test::der;
namespace ac = av::test::authenticode;
using der::Bytes;

using test::failure;
using test::read;

// The change is made before encoding, so the enclosing lengths are computed from the altered parts
// and only the intended fault remains.
Bytes signed_data_with(const std::function<void(ac::SignedData&)>& change) {
  ac::SignedData signed_data;
  change(signed_data);
  return signed_data.build();
}

// Works as `signed_data_with` does, one level further in: the result is one encoded certificate,
// ready to be put in a certificate list.
Bytes certificate_with(const std::function<void(ac::Certificate&)>& change) {
  ac::Certificate certificate;
  change(certificate);
  return certificate.build();
}

/// An Authenticode SignedData carrying one certificate built by `change`.
Bytes with_certificate(const std::function<void(ac::Certificate&)>& change) {
  // The default certificate list is replaced, not extended, so a certificate error can only come
  // from the one built here. The reference capture is fine because the callback runs before this
  // function returns.
  return signed_data_with([&](ac::SignedData& s) { s.certificates = {certificate_with(change)}; });
}

/// An Authenticode SignedData whose one signer is `signer`.
Bytes with_signer(const Bytes& signer) {
  // Assigning the list keeps the count at one; a second signer would be an error of its own.
  return signed_data_with([&](ac::SignedData& s) { s.signer_infos = {signer}; });
}

/// An Authenticode signer with the usual signed attributes changed by `change`.
Bytes signer_with(const std::function<void(ac::SignerInfo&)>& change) {
  ac::SignerInfo signer;
  // Filled in before `change` runs, so callbacks may dereference the optional and rely on its
  // order: index 0 is the content type, 1 the message digest and 2 the opus info.
  signer.signed_attributes = ac::authenticode_attributes();
  change(signer);
  return signer.build();
}

/// A certificate whose tbsCertificate is `tbs`.
Bytes raw_certificate(const std::vector<Bytes>& tbs) {
  // The outer algorithm and the bit string are acceptable as they stand, so a row that uses this
  // helper fails because of `tbs`.
  const Bytes algorithm = der::seq({der::oid("1.2.840.10045.4.3.2")});
  return der::seq({der::seq(tbs), algorithm, der::bit_string({0})});
}

// The six mandatory fields, without the optional version: 0 serial, 1 signature algorithm, 2
// issuer, 3 validity, 4 subject, 5 public key info. The indexes given to `tbs_with` depend on this
// order.
std::vector<Bytes> tbs_fields() {
  return {der::integer(5),
          der::seq({der::oid("1.2.840.10045.4.3.2")}),
          ac::common_name("Issuer"),
          der::seq({der::utc_time("200101000000Z"), der::utc_time("300101000000Z")}),
          ac::common_name("Subject"),
          der::seq({der::seq({der::oid("1.2.840.10045.2.1")}), der::bit_string({4})})};
}

// Swaps one field and leaves the others valid; `index` must be below 6, as the access is
// unchecked. For example, `tbs_with(3, der::set({}))` spoils only the validity.
std::vector<Bytes> tbs_with(size_t index, const Bytes& replacement) {
  std::vector<Bytes> fields = tbs_fields();
  fields[index] = replacement;
  return fields;
}

// The extra element lands after the public key info, where the optional trailing fields such as
// the extensions belong.
std::vector<Bytes> tbs_plus(const Bytes& extra) {
  std::vector<Bytes> fields = tbs_fields();
  fields.push_back(extra);
  return fields;
}

// Nothing is added to `rest`, so a content info can be made without its [0] element, with another
// tag in its place, or with an empty one. An empty `rest` gives a sequence that holds only the
// OID.
Bytes content_info_of(std::string_view type, const std::vector<Bytes>& rest) {
  std::vector<Bytes> parts = {der::oid(type)};
  parts.insert(parts.end(), rest.begin(), rest.end());
  return der::seq(parts);
}

// One table row. An empty `message` means that parsing has to succeed, which lets accepted
// variants stand next to the rejected ones they resemble.
struct FailureCase {
  const char* label;
  Bytes signed_data;
  const char* message;
};

// Runs the whole table in one mode: `authenticode` is true for a file signature and false for the
// signed data inside a timestamp token. A mismatch does not stop the loop, and the trace names the
// row it belongs to.
void expect_failures(const std::vector<FailureCase>& cases, bool authenticode) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // `read` is called inside the lambda, so an error in the outermost element would be compared
    // with the message as well.
    EXPECT_EQ(failure([&] { parse_signed_data(read(c.signed_data), authenticode); }), c.message);
  }
}

// The first row is the control: the unchanged default parses, so the later failures come from what
// each row alters. The hand-built rows leave out trailing fields, which the builder callbacks used
// here do not do.
TEST(SignedData, ReportsFramingErrors) {
  const Bytes valid = ac::SignedData{}.build();
  expect_failures(
      {
          {"valid", valid, ""},
          {"set", der::set({der::integer(1)}), "signed data not sequence"},
          {"three children", der::seq({der::integer(1), der::set({ac::algorithm()}), der::seq({})}),
           "signed data short"},
          {"two digests", signed_data_with([](ac::SignedData& s) {
             // The two algorithms are equal and still refused: the set must hold exactly one
             // element, and the empty set in the next row gives the same message.
             s.digest_algorithms = der::set({ac::algorithm(), ac::algorithm()});
           }),
           "digest algorithms count"},
          {"no digest",
           signed_data_with([](ac::SignedData& s) { s.digest_algorithms = der::set({}); }),
           "digest algorithms count"},
          {"SHA-224", signed_data_with([](ac::SignedData& s) {
             // The identifier is well formed and alone in its set; it is the algorithm itself that
             // is refused.
             s.digest_algorithms = der::set({ac::algorithm("2.16.840.1.101.3.4.2.4")});
           }),
           "digest algorithm not accepted"},
          {"content type", signed_data_with([](ac::SignedData& s) {
             // This content type is right for a timestamp token, as `token_signed_data` shows, but
             // not when the data is parsed as an Authenticode signature.
             s.content_type = std::string(ac::kTstInfoOid);
           }),
           "content type mismatch"},
          {"certificates but no signer infos",
           der::seq({der::integer(1), der::set({ac::algorithm()}),
                     der::seq({der::oid(ac::kSpcIndirectDataOid)}), der::ctx(0, {})}),
           "signer infos missing"},
          {"crls but no signer infos",
           der::seq({der::integer(1), der::set({ac::algorithm()}),
                     der::seq({der::oid(ac::kSpcIndirectDataOid)}), der::ctx(0, {}),
                     der::ctx(1, {})}),
           "signer infos missing"},
          {"no encap",
           der::seq({der::integer(1), der::set({ac::algorithm()}), der::seq({}), der::set({})}),
           "encap"},
      },
      true);
}

// The tbs rows pin an order: version first, then the field count, then the single fields. A lone
// bad [0] therefore reports "version" and not "tbs short". A valid [0] is not counted: with five
// more fields there are six children, yet the result is "tbs short". A leading [1] is no version,
// so with six fields in all it is taken for the serial.
TEST(SignedData, ReportsCertificateErrors) {
  // Ten digits and a Z already make a complete UTCTime without seconds, here 2020-01-01 00:00, so
  // the final 0 is left over. The second time is valid, which puts the fault in the first.
  const Bytes bad_time = der::seq({der::utc_time("2001010000Z0"), der::utc_time("300101000000Z")});
  // Context tag 2 in a subjectAltName is a dNSName, which must be ASCII. The first byte, 0x61, is
  // the letter a; the second, 0xC3, is above 0x7F.
  const Bytes san_with_utf8 =
      ac::extension("2.5.29.17", der::seq({der::ctx(2, {0x61, 0xC3}, false)}));
  // Takes a certificate that is already encoded, for shapes put together by hand, and makes it the
  // only one in the list.
  const auto one = [](const Bytes& certificate) {
    return signed_data_with([&](ac::SignedData& s) { s.certificates = {certificate}; });
  };
  // Strings inside algorithm identifiers are decoded too: 0C 01 FF is a UTF8String holding a byte
  // that UTF-8 never uses, and 13 01 80 a PrintableString with a byte outside ASCII. Among the
  // trailing fields, an empty [3] is an error while an unrelated [1] is passed over.
  expect_failures(
      {
          {"without version", with_certificate([](ac::Certificate& c) { c.with_version = false; }),
           ""},
          {"two parts", one(der::seq({der::seq({}), der::seq({})})), "cert"},
          {"signature not bit string",
           one(der::seq({der::seq(tbs_fields()), der::seq({}), der::octet_string({})})),
           "signature value"},
          {"empty tbs", one(raw_certificate({})), "tbs short"},
          {"five fields",
           one(raw_certificate(
               {der::integer(1), der::seq({}), der::seq({}), der::seq({}), der::seq({})})),
           "tbs short"},
          {"version not integer", one(raw_certificate({der::ctx(0, der::octet_string({2}))})),
           "version"},
          {"version empty", one(raw_certificate({der::ctx(0, {}), der::integer(1)})), "version"},
          {"version and five fields",
           one(raw_certificate({der::ctx(0, der::integer(2)), der::integer(1), der::seq({}),
                                der::seq({}), der::seq({}), der::seq({})})),
           "tbs short"},
          {"[1] first, six fields", one(raw_certificate(tbs_with(0, der::ctx(1, der::integer(2))))),
           "serial"},
          {"[1] first, five fields",
           one(raw_certificate(
               {der::ctx(1, {}), der::integer(1), der::seq({}), der::seq({}), der::seq({})})),
           "tbs short"},
          {"serial", one(raw_certificate(tbs_with(0, der::octet_string({1})))), "serial"},
          {"issuer", one(raw_certificate(tbs_with(2, der::set({})))), "issuer"},
          {"validity type", one(raw_certificate(tbs_with(3, der::set({})))), "validity"},
          {"validity one time",
           one(raw_certificate(tbs_with(3, der::seq({der::utc_time("200101000000Z")})))),
           "validity"},
          {"validity time", one(raw_certificate(tbs_with(3, bad_time))), "trailing time data"},
          {"subject", one(raw_certificate(tbs_with(4, der::integer(1)))), "subject"},
          {"spki one part", one(raw_certificate(tbs_with(5, der::seq({der::seq({})})))), "spki"},
          {"spki key not bit string",
           one(raw_certificate(tbs_with(5, der::seq({der::seq({}), der::octet_string({})})))),
           "spki"},
          {"spki algorithm string",
           one(raw_certificate(
               tbs_with(5, der::seq({der::seq({der::hex("0C 01 FF")}), der::bit_string({})})))),
           "utf8 decode"},
          {"signature algorithm string",
           one(der::seq(
               {der::seq(tbs_fields()), der::seq({der::hex("13 01 80")}), der::bit_string({})})),
           "ascii decode"},
          {"empty extensions wrapper", one(raw_certificate(tbs_plus(der::ctx(3, {})))),
           "extensions"},
          {"[3] after other fields", one(raw_certificate(tbs_plus(der::ctx(1, {0}, false)))), ""},
          {"extension one part", with_certificate([](ac::Certificate& c) {
             // An OID alone is too short; an extension needs at least the OID and a value.
             c.extensions = {der::seq({der::oid("2.5.29.15")})};
           }),
           "extension"},
          {"extension value type", with_certificate([](ac::Certificate& c) {
             // The value must be an OCTET STRING; a BIT STRING in the same place is refused.
             c.extensions = {der::seq({der::oid("2.5.29.15"), der::bit_string({})})};
           }),
           "extn_value"},
          {"extension oid", with_certificate([](ac::Certificate& c) {
             // The value is acceptable here, so the message can only be about the INTEGER that
             // stands where the OID belongs.
             c.extensions = {der::seq({der::integer(1), der::octet_string({})})};
           }),
           "expected OID"},
          {"empty known extension", with_certificate([](ac::Certificate& c) {
             // For a recognised extension the OCTET STRING has to contain an element, so zero
             // bytes are an error.
             c.extensions = {der::seq({der::oid("2.5.29.15"), der::octet_string({})})};
           }),
           "empty extension value"},
          {"empty unknown extension", with_certificate([](ac::Certificate& c) {
             // The same empty value under an unrecognised OID is accepted, because the contents of
             // such extensions are not decoded.
             c.extensions = {der::seq({der::oid("1.2.3.4"), der::octet_string({})})};
           }),
           ""},
          {"critical flag", with_certificate([](ac::Certificate& c) {
             // With the optional BOOLEAN (01 01 FF, true) present, the value is the third child
             // and not the second. Taking it from a fixed second place would fail here.
             c.extensions = {der::seq(
                 {der::oid("2.5.29.19"), der::hex("01 01 FF"), der::octet_string(der::seq({}))})};
           }),
           ""},
          {"dNSName not ASCII",
           with_certificate([&](ac::Certificate& c) { c.extensions = {san_with_utf8}; }),
           "ascii decode (GeneralName)"},
          {"unknown extension not looked at", with_certificate([](ac::Certificate& c) {
             // The byte 0xC3 would be an error in a dNSName, but under an unrecognised OID it is
             // never reached.
             c.extensions = {ac::extension("1.2.3.4", der::seq({der::ctx(2, {0xC3}, false)}))};
           }),
           ""},
          {"known extension without GeneralNames", with_certificate([](ac::Certificate& c) {
             // This OID is recognised but does not carry GeneralNames, so context tag 2 has no
             // dNSName meaning and its bytes are not checked as ASCII.
             c.extensions = {ac::extension("2.5.29.32", der::seq({der::ctx(2, {0xC3}, false)}))};
           }),
           ""},
          {"known extension string", with_certificate([](ac::Certificate& c) {
             // Ordinary string types are still decoded in that same extension. C0 80 is an
             // overlong form of the zero character, which strict UTF-8 forbids.
             c.extensions = {ac::extension("2.5.29.32", der::seq({der::hex("0C 02 C0 80")}))};
           }),
           "utf8 decode"},
          {"known extension value not DER", with_certificate([](ac::Certificate& c) {
             // The inner element announces five content bytes and has one.
             c.extensions = {ac::extension("2.5.29.15", der::hex("04 05 00"))};
           }),
           "len beyond data"},
      },
      true);
}

// Only plain certificates are listed; elements with another tag in the certificate field are
// passed over without an error.
TEST(SignedData, ListsCertificateNamesAndSkipsOtherChoices) {
  ac::Certificate first;
  first.issuer = ac::common_name("Root");
  first.subject = ac::common_name("Leaf");
  // The odd element stands between two certificates, so the parser has to carry on after it and
  // not merely stop there. Two entries are expected from three elements.
  const Bytes bytes = signed_data_with([&](ac::SignedData& s) {
    s.certificates = {first.build(), der::ctx(1, der::seq({})), ac::Certificate{}.build()};
  });
  // `bytes` is a named variable so that the encoding still exists when the name pointers in `info`
  // are followed below.
  const SignedDataInfo info = parse_signed_data(read(bytes), true);
  // This has to stop the test on a mismatch, since the next checks index into the list.
  ASSERT_EQ(info.certificates.size(), 2u);
  // `data` points at the content, so two bytes back lies the header: one tag byte and one length
  // byte. That holds only while the name is shorter than 128 bytes, as longer lengths take more
  // header bytes. With the header included, the range can be compared with a whole encoded name.
  EXPECT_EQ(Bytes(info.certificates[0].issuer.data - 2,
                  info.certificates[0].issuer.data + info.certificates[0].issuer.length),
            ac::common_name("Root"));
  EXPECT_EQ(Bytes(info.certificates[0].subject.data - 2,
                  info.certificates[0].subject.data + info.certificates[0].subject.length),
            ac::common_name("Leaf"));

  // Here the certificate field is left out altogether. It is optional, so the result is an empty
  // list and not an error.
  const SignedDataInfo without = parse_signed_data(
      read(signed_data_with([](ac::SignedData& s) { s.with_certificates = false; })), true);
  EXPECT_TRUE(without.certificates.empty());
}

// Covers the signed content, the number of signers and the revocation lists, each changed while
// the rest of the signed data stays at its default.
TEST(SignedData, ReportsAuthenticodeContentErrors) {
  const Bytes spc = ac::spc_indirect_data();
  // `pe_image_data` and `digest_info` are the two valid halves of the content; a row that breaks
  // one of them keeps the other intact where it can.
  const Bytes pe_image_data = der::seq({der::oid(ac::kSpcPeImageDataOid)});
  const Bytes digest_info = der::seq({ac::algorithm(), der::octet_string({1})});
  // The parameter hides the outer `spc`, so the content is whatever the row passes in.
  const auto content = [](const Bytes& spc) {
    return signed_data_with([&](ac::SignedData& s) { s.content = spc; });
  };
  // The content may stand bare or inside an OCTET STRING, and that string may come in pieces: 0x24
  // is the OCTET STRING tag 0x04 with the constructed bit 0x20, here with indefinite length. The
  // split after five bytes cuts through the encoding, so the pieces must be joined before anything
  // in them is parsed.
  expect_failures(
      {
          {"no content", signed_data_with([](ac::SignedData& s) { s.content.reset(); }),
           "spc content missing"},
          {"empty [0]", signed_data_with([](ac::SignedData& s) { s.content = Bytes{}; }),
           "spc content missing"},
          {"wrapped in OCTET STRING", content(der::octet_string(ac::spc_indirect_data())), ""},
          {"wrapped in pieces",
           content(der::tlv_indefinite(
               0x24, der::cat({der::octet_string(Bytes(spc.begin(), spc.begin() + 5)),
                               der::octet_string(Bytes(spc.begin() + 5, spc.end()))}))),
           ""},
          {"empty OCTET STRING", content(der::octet_string({})), "empty content"},
          {"one part", content(der::seq({pe_image_data})), "spc"},
          {"wrong data type",
           content(der::seq({der::seq({der::oid("1.3.6.1.4.1.311.2.1.25")}), digest_info})),
           "SpcInfo does not contain SpcPeImageData"},
          {"empty data", content(der::seq({der::seq({}), digest_info})),
           "SpcInfo does not contain SpcPeImageData"},
          {"short digest info", content(der::seq({pe_image_data, der::seq({ac::algorithm()})})),
           "digest info"},
          {"digest info algorithm",
           content(der::seq(
               {pe_image_data, der::seq({ac::algorithm("1.2.3"), der::octet_string({})})})),
           "digest algorithm not accepted"},
          {"two signers", signed_data_with([](ac::SignedData& s) {
             // An Authenticode signature must have exactly one signer. Both signers are valid
             // here, and the empty list in the next row gives the same message.
             s.signer_infos = {ac::authenticode_signer(), ac::authenticode_signer()};
           }),
           "signer count"},
          {"no signer", signed_data_with([](ac::SignedData& s) { s.signer_infos = {}; }),
           "signer count"},
          {"empty CRL set", signed_data_with([](ac::SignedData& s) { s.crls = Bytes{}; }), ""},
          {"CRLs", signed_data_with([](ac::SignedData& s) { s.crls = der::seq({}); }),
           "crls present"},
      },
      true);
}

// Builds the signed data of a valid timestamp token and lets `change` alter it; parse the result
// with `authenticode` set to false.
Bytes token_signed_data(const std::function<void(ac::SignedData&)>& change) {
  ac::SignerInfo signer;
  // There is deliberately no signing-time attribute, so a time found by the parser can only come
  // from the token's content. The content type here must agree with the one set on `token` below.
  signer.signed_attributes = std::vector<Bytes>{
      ac::attribute(ac::kContentTypeOid, {der::oid(ac::kTstInfoOid)}),
      ac::attribute(ac::kMessageDigestOid, {der::octet_string({1})}),
  };
  ac::SignedData token;
  token.content_type = std::string(ac::kTstInfoOid);
  token.signer_infos = {signer.build()};
  // The five parts are version, policy, message imprint, serial number and generation time. Unlike
  // Authenticode content, they must be wrapped in an OCTET STRING; the row "not wrapped" checks
  // that.
  token.content = der::octet_string(der::seq(
      {der::integer(1), der::oid("1.2.3"), der::seq({ac::algorithm(), der::octet_string({})}),
       der::integer(5), der::generalized_time("20200101120000Z")}));
  // Runs last, so a callback can replace any of the defaults, including the signer. That signer is
  // already encoded, so changing its attributes means building a new one.
  change(token);
  return token.build();
}

// Adds only the two wrappers, so rows can drop or replace single fields of the time information.
Bytes tst_info(std::vector<Bytes> parts) { return der::octet_string(der::seq(parts)); }

// The first part reads a valid token, the second goes through the errors of its content and its
// signer.
TEST(SignedData, ReadsTimeStampTokens) {
  const SignedDataInfo info =
      parse_signed_data(read(token_signed_data([](ac::SignedData&) {})), false);
  // A time is reported although the signer has no signing-time attribute: it is the generation
  // time from the content. 2020-01-01 starts at 1577836800, and twelve hours add 43200.
  EXPECT_TRUE(info.signer.has_signing_time);
  EXPECT_EQ(info.signer.signing_time, 1577880000.0);  // 2020-01-01T12:00:00Z

  // `imprint` and `gen_time` are valid, so rows that use them fail because of another field.
  const Bytes imprint = der::seq({ac::algorithm(), der::octet_string({})});
  const Bytes gen_time = der::generalized_time("20200101120000Z");
  // Replaces the content and keeps the valid token signer.
  const auto with_content = [](const Bytes& content) {
    return token_signed_data([&](ac::SignedData& s) { s.content = content; });
  };
  // 02 02 00 01 is also the number 1, but with a needless leading zero byte that DER does not
  // allow, and it fails just like version 2. The time 20201301000000Z is refused for its month 13.
  // Four parts are too few, whatever they hold.
  expect_failures(
      {
          {"no content", token_signed_data([](ac::SignedData& s) { s.content.reset(); }),
           "tst content"},
          {"not wrapped", with_content(der::seq({der::integer(1)})), "tst content"},
          {"empty", with_content(der::octet_string({})), "tst content"},
          {"four parts",
           with_content(tst_info({der::integer(1), der::oid("1.2"), imprint, der::integer(1)})),
           "tstinfo short"},
          {"version 2",
           with_content(
               tst_info({der::integer(2), der::oid("1.2"), imprint, der::integer(1), gen_time})),
           "TSTInfo version"},
          {"version 1 in two bytes",
           with_content(tst_info(
               {der::hex("02 02 00 01"), der::oid("1.2"), imprint, der::integer(1), gen_time})),
           "TSTInfo version"},
          {"policy",
           with_content(
               tst_info({der::integer(1), der::integer(1), imprint, der::integer(1), gen_time})),
           "expected OID"},
          {"imprint",
           with_content(tst_info({der::integer(1), der::oid("1.2"), der::seq({ac::algorithm()}),
                                  der::integer(1), gen_time})),
           "message imprint"},
          {"gen time",
           with_content(tst_info({der::integer(1), der::oid("1.2"), imprint, der::integer(1),
                                  der::generalized_time("20201301000000Z")})),
           "bad time value"},
          {"two signers", token_signed_data([](ac::SignedData& s) {
             // The copy is identical, so only the count is wrong. Tokens have their own message
             // for this, distinct from the "signer count" of an Authenticode signature.
             s.signer_infos.push_back(s.signer_infos[0]);
           }),
           "rfc3161 signer count"},
          {"signer in Authenticode role", token_signed_data([](ac::SignedData& s) {
             // This signer is valid in a file signature, but its content-type attribute names the
             // Authenticode content and not the token's.
             s.signer_infos = {ac::authenticode_signer()};
           }),
           "unexpected content type"},
      },
      false);
}

// Each row is one signer, placed in otherwise valid signed data and parsed from the top. This also
// shows that errors found deep inside a signer reach the caller unchanged.
TEST(SignerInfo, ReportsFramingAndAttributeErrors) {
  // This and the next three values are valid parts for the signers assembled by hand, so that a
  // row can omit or replace exactly one.
  const Bytes issuer_and_serial = der::seq({ac::common_name("CA"), der::integer(1)});
  const Bytes signature_algorithm = der::seq({der::oid("1.2.840.10045.4.3.2")});
  const Bytes signature = der::octet_string({1});
  // The attributes are joined directly under the [0] tag, which stands in place of the SET header
  // and does not enclose one.
  const Bytes signed_attributes = der::ctx(0, der::cat(ac::authenticode_attributes()));
  // Appends to the usual attributes, so the required ones remain present and valid.
  const auto attributes_plus = [](const Bytes& extra) {
    return signer_with([&](ac::SignerInfo& s) { s.signed_attributes->push_back(extra); });
  };
  // The same for the unsigned side, where countersignatures, timestamp tokens and nested
  // signatures are carried.
  const auto unsigned_plus = [](const Bytes& extra) {
    return signer_with([&](ac::SignerInfo& s) { s.unsigned_attributes.push_back(extra); });
  };
  // All three are valid by themselves; rows using them fail because of where they stand or how
  // many there are.
  const Bytes token = ac::timestamp_token(der::generalized_time("20200101120000Z"));
  const Bytes counter = ac::countersigner(der::utc_time("200101120000Z"));
  const Bytes nested = ac::content_info(ac::SignedData{}.build());
  // A nested signature is checked from the outside in: its type, then that a [0] is present, then
  // that it is not empty. After that it is parsed as full signed data, so a nested one without
  // signers gives the usual "signer count". A token follows the same steps with its own messages,
  // except that an empty content info and a wrong type share one. Attributes of an unknown type
  // may hold values of any kind and number.
  const std::vector<std::pair<const char*, std::pair<Bytes, const char*>>> cases = {
      {"valid", {ac::authenticode_signer(), ""}},
      {"four parts",
       {der::seq({der::integer(1), issuer_and_serial, ac::algorithm(), signature_algorithm}),
        "signerinfo short"}},
      {"subject key identifier",
       {signer_with([](ac::SignerInfo& s) { s.sid = der::ctx(0, {1}, false); }),
        "sid is subject_key_identifier"}},
      {"issuer only",
       {signer_with([](ac::SignerInfo& s) { s.sid = der::seq({ac::common_name("CA")}); }),
        "issuer and serial"}},
      {"signed attributes, no signature",
       {der::seq({der::integer(1), issuer_and_serial, ac::algorithm(), signed_attributes,
                  signature_algorithm}),
        "signerinfo fields"}},
      {"empty signature algorithm",
       {der::seq({der::integer(1), issuer_and_serial, ac::algorithm(), signed_attributes,
                  der::seq({}), signature}),
        "signature algorithm"}},
      {"signature algorithm not OID",
       {der::seq({der::integer(1), issuer_and_serial, ac::algorithm(), signed_attributes,
                  der::seq({der::integer(1)}), signature}),
        "expected OID"}},
      {"signature not OCTET STRING",
       {der::seq({der::integer(1), issuer_and_serial, ac::algorithm(), signed_attributes,
                  signature_algorithm, der::bit_string({})}),
        "signature"}},
      {"no signed attributes",
       {signer_with([](ac::SignerInfo& s) { s.signed_attributes.reset(); }),
        "required attribute missing"}},
      {"no message digest",
       {signer_with([](ac::SignerInfo& s) {
          // Index 1 is the message digest; the content type and the opus info stay, so only the
          // digest is missing.
          s.signed_attributes->erase(s.signed_attributes->begin() + 1);
        }),
        "required attribute missing"}},
      {"digest algorithm",
       {signer_with([](ac::SignerInfo& s) { s.digest_algorithm = ac::algorithm("1.2.3"); }),
        "digest algorithm not accepted"}},
      {"two digests",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[1] = ac::attribute(
              ac::kMessageDigestOid, {der::octet_string({1}), der::octet_string({2})});
        }),
        "message digest count"}},
      {"two content types",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[0] =
              ac::attribute(ac::kContentTypeOid,
                            {der::oid(ac::kSpcIndirectDataOid), der::oid(ac::kSpcIndirectDataOid)});
        }),
        "content type count"}},
      {"content type",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[0] =
              ac::attribute(ac::kContentTypeOid, {der::oid("1.2.840.113549.1.7.1")});
        }),
        "unexpected content type"}},
      {"two signing times",
       {attributes_plus(ac::attribute(
            ac::kSigningTimeOid, {der::utc_time("200101000000Z"), der::utc_time("200101000000Z")})),
        "signing time count"}},
      {"bad signing time",
       {attributes_plus(ac::attribute(ac::kSigningTimeOid, {der::utc_time("200101000000")})),
        "utctime zone"}},
      {"two countersigners",
       {unsigned_plus(ac::attribute(ac::kCountersignatureOid, {counter, counter})),
        "countersigner count"}},
      {"countersigner without signing time",
       {unsigned_plus(ac::attribute(ac::kCountersignatureOid, {ac::authenticode_signer()})),
        "required attribute missing"}},
      {"two statement types",
       {attributes_plus(ac::attribute(ac::kStatementTypeOid, {der::seq({}), der::seq({})})),
        "statement type count"}},
      {"statement type not OID",
       {attributes_plus(ac::attribute(ac::kStatementTypeOid, {der::seq({der::integer(1)})})),
        "expected OID"}},
      {"statement type",
       {attributes_plus(
            ac::attribute(ac::kStatementTypeOid, {der::seq({der::oid("1.3.6.1.4.1.311.2.1.21")})})),
        ""}},
      {"two opus infos",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[2] = ac::attribute(ac::kOpusInfoOid, {der::seq({}), der::seq({})});
        }),
        "opus info count"}},
      {"empty program name",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[2] =
              ac::attribute(ac::kOpusInfoOid, {der::seq({der::ctx(0, {})})});
        }),
        "program name"}},
      {"program name [2]",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[2] = ac::attribute(
              ac::kOpusInfoOid, {der::seq({der::ctx(0, der::ctx(2, {0x41}, false))})});
        }),
        "SpcString choice"}},
      {"opus info string",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[2] =
              ac::attribute(ac::kOpusInfoOid, {der::seq({der::ctx(1, der::hex("0C 01 FF"))})});
        }),
        "utf8 decode"}},
      {"nested empty",
       {unsigned_plus(ac::attribute(ac::kNestedSignatureOid, {der::seq({})})),
        "nested content info"}},
      {"nested not signed data",
       {unsigned_plus(
            ac::attribute(ac::kNestedSignatureOid,
                          {content_info_of("1.2.840.113549.1.7.1", {der::ctx(0, der::seq({}))})})),
        "nested not signed data"}},
      {"nested without [0]",
       {unsigned_plus(
            ac::attribute(ac::kNestedSignatureOid, {content_info_of(ac::kSignedDataOid, {})})),
        "nested content"}},
      {"nested [1]",
       {unsigned_plus(
            ac::attribute(ac::kNestedSignatureOid,
                          {content_info_of(ac::kSignedDataOid, {der::ctx(1, der::seq({}))})})),
        "nested content"}},
      {"nested empty [0]",
       {unsigned_plus(ac::attribute(ac::kNestedSignatureOid,
                                    {content_info_of(ac::kSignedDataOid, {der::ctx(0, {})})})),
        "nested content empty"}},
      {"nested bad signature",
       {unsigned_plus(ac::attribute(
            ac::kNestedSignatureOid,
            {ac::content_info(signed_data_with([](ac::SignedData& s) { s.signer_infos = {}; }))})),
        "signer count"}},
      {"countersignature and token",
       {signer_with([&](ac::SignerInfo& s) {
          // Either kind of timestamp is accepted alone, as `CollectsSignerFacts` shows; the error
          // comes from having both on one signer.
          s.unsigned_attributes = {ac::attribute(ac::kTimestampTokenOid, {token}),
                                   ac::attribute(ac::kCountersignatureOid, {counter})};
        }),
        "countersignature and rfc3161 both present"}},
      {"two tokens",
       {unsigned_plus(ac::attribute(ac::kTimestampTokenOid, {token, token})), "rfc3161 count"}},
      {"token empty",
       {unsigned_plus(ac::attribute(ac::kTimestampTokenOid, {der::seq({})})),
        "rfc3161 not signed data"}},
      {"token not signed data",
       {unsigned_plus(
            ac::attribute(ac::kTimestampTokenOid,
                          {content_info_of("1.2.840.113549.1.7.1", {der::ctx(0, der::seq({}))})})),
        "rfc3161 not signed data"}},
      {"token without [0]",
       {unsigned_plus(
            ac::attribute(ac::kTimestampTokenOid, {content_info_of(ac::kSignedDataOid, {})})),
        "rfc3161 content"}},
      {"token empty [0]",
       {unsigned_plus(ac::attribute(ac::kTimestampTokenOid,
                                    {content_info_of(ac::kSignedDataOid, {der::ctx(0, {})})})),
        "rfc3161 content empty"}},
      {"token signer countersigned",
       {unsigned_plus(
            ac::attribute(
                ac::kTimestampTokenOid, {ac::content_info(token_signed_data([&](ac::SignedData& s) {
                  // The default signer of the token is already encoded, so an equal one is built
                  // anew in order to give it an unsigned attribute.
                  ac::SignerInfo signer;
                  signer.signed_attributes = std::vector<Bytes>{
                      ac::attribute(ac::kContentTypeOid, {der::oid(ac::kTstInfoOid)}),
                      ac::attribute(ac::kMessageDigestOid, {der::octet_string({1})})};
                  // The countersignature itself is valid. It is refused because the signer of a
                  // timestamp token may not be countersigned.
                  signer.unsigned_attributes = {ac::attribute(ac::kCountersignatureOid, {counter})};
                  // Assigned and not appended, because a second signer in a token is a different
                  // error.
                  s.signer_infos = {signer.build()};
                }))})),
        "countersigner in rfc3161"}},
      {"attribute without values", {attributes_plus(der::seq({der::oid("1.2.3")})), "attr"}},
      {"attribute type",
       {attributes_plus(der::seq({der::integer(1), der::set({})})), "expected OID"}},
      {"content type value",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[0] = ac::attribute(ac::kContentTypeOid, {der::octet_string({})});
        }),
        "attribute value tag"}},
      {"message digest value",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[1] = ac::attribute(ac::kMessageDigestOid, {der::bit_string({})});
        }),
        "attribute value tag"}},
      {"opus info value",
       {signer_with([](ac::SignerInfo& s) {
          (*s.signed_attributes)[2] = ac::attribute(ac::kOpusInfoOid, {der::set({})});
        }),
        "attribute value tag"}},
      {"countersignature value",
       {unsigned_plus(ac::attribute(ac::kCountersignatureOid, {der::octet_string({})})),
        "attribute value tag"}},
      {"signing time value",
       {attributes_plus(ac::attribute(ac::kSigningTimeOid, {der::integer(1)})),
        "signing time tag"}},
      {"other attribute value unchecked",
       {attributes_plus(ac::attribute("1.2.3.4", {der::integer(1), der::null()})), ""}},
  };
  for (const auto& entry : cases) {
    // The row is unpacked into ordinary variables because C++17 does not let a lambda capture a
    // structured binding, and `c` is used in the one below.
    const char* label = entry.first;
    const auto& c = entry.second;
    SCOPED_TRACE(label);
    // The message covers the whole path: the signed data, its single signer, and whatever that
    // signer contains.
    EXPECT_EQ(failure([&] { parse_signed_data(read(with_signer(c.first)), true); }), c.second);
  }
}

// Calls `parse_signer_info` directly, without signed data around it, and checks the facts
// collected from valid signers.
TEST(SignerInfo, CollectsSignerFacts) {
  // The token's time has a fraction and the countersigner's has none, so the two sources can be
  // told apart by their results.
  const Bytes token = ac::timestamp_token(der::generalized_time("20200101120000.25Z"));
  const Bytes counter = ac::countersigner(der::utc_time("200101120000Z"));

  // The baseline: a default signer has a program name but no time of its own, no countersigner and
  // no nested signatures.
  const SignerFacts plain =
      parse_signer_info(read(ac::authenticode_signer()), SignerRole::Authenticode);
  EXPECT_FALSE(plain.has_signing_time);
  EXPECT_TRUE(plain.has_program_name);
  EXPECT_FALSE(plain.has_countersigner);
  EXPECT_TRUE(plain.nested.empty());

  // The signing time given here is an attribute of the signer itself, so it appears in
  // `signing_time` and not in the countersigned time.
  const SignerFacts timed = parse_signer_info(read(signer_with([](ac::SignerInfo& s) {
                                                s.signed_attributes = ac::authenticode_attributes(
                                                    "", der::generalized_time("20200101120000Z"));
                                              })),
                                              SignerRole::Authenticode);
  EXPECT_TRUE(timed.has_signing_time);
  EXPECT_EQ(timed.signing_time, 1577880000.0);
  EXPECT_FALSE(timed.has_program_name);  // opus info without a programName

  // The countersigner's signing time is passed up to the signer it confirms, in a field separate
  // from that signer's own time.
  const SignerFacts countersigned = parse_signer_info(
      read(ac::authenticode_signer({ac::attribute(ac::kCountersignatureOid, {counter})})),
      SignerRole::Authenticode);
  EXPECT_TRUE(countersigned.has_countersigner);
  EXPECT_TRUE(countersigned.has_countersigned_time);
  EXPECT_EQ(countersigned.countersigned_time, 1577880000.0);

  // A timestamp token fills the same fields as a countersignature, so code that uses these facts
  // need not know which kind it was.
  const SignerFacts stamped = parse_signer_info(
      read(ac::authenticode_signer({ac::attribute(ac::kTimestampTokenOid, {token})})),
      SignerRole::Authenticode);
  EXPECT_TRUE(stamped.has_countersigner);
  EXPECT_TRUE(stamped.has_countersigned_time);
  // The fraction .25 survives: times are kept as fractional seconds and not cut to whole ones.
  EXPECT_EQ(stamped.countersigned_time, 1577880000.25);

  // The inner [0] chooses the Unicode form of the name, two bytes per character, so 00 41 is the
  // letter A. An inner [2] is refused in the table of the previous test.
  const SignerFacts unicode_name = parse_signer_info(
      read(signer_with([](ac::SignerInfo& s) {
        (*s.signed_attributes)[2] = ac::attribute(
            ac::kOpusInfoOid, {der::seq({der::ctx(0, der::ctx(0, {0, 0x41}, false))})});
      })),
      SignerRole::Authenticode);
  EXPECT_TRUE(unicode_name.has_program_name);

  // The same kind of string under the outer [1] is the additional information, not the name. It is
  // read without error and must not count as a program name.
  const SignerFacts more_info_only = parse_signer_info(
      read(signer_with([](ac::SignerInfo& s) {
        (*s.signed_attributes)[2] =
            ac::attribute(ac::kOpusInfoOid, {der::seq({der::ctx(1, der::ctx(0, {0x41}, false))})});
      })),
      SignerRole::Authenticode);
  EXPECT_FALSE(more_info_only.has_program_name);

  // One attribute carries two values, and each becomes a nested signature of its own.
  const Bytes two_nested = ac::authenticode_signer({ac::attribute(
      ac::kNestedSignatureOid, {ac::content_info(ac::SignedData{}.build()),
                                ac::content_info(signed_data_with([](ac::SignedData& s) {
                                  // The extra certificate marks the second signature, so the
                                  // counts 1 and 2 below also prove that the order is kept.
                                  s.certificates.push_back(s.certificates[0]);
                                }))})});
  const SignerFacts nesting = parse_signer_info(read(two_nested), SignerRole::Authenticode);
  // Stops the test before the indexing below if the number of nested signatures is wrong.
  ASSERT_EQ(nesting.nested.size(), 2u);
  EXPECT_EQ(nesting.nested[0].certificates.size(), 1u);
  EXPECT_EQ(nesting.nested[1].certificates.size(), 2u);

  // Countersigners accept any content type; their own countersigners are read and dropped.
  const SignerFacts counter_facts = parse_signer_info(read(counter), SignerRole::Countersignature);
  EXPECT_EQ(counter_facts.signing_time, 1577880000.0);
}

// When an attribute type is repeated, the result keeps the position of the first occurrence and
// the values of the last. Values are replaced, not merged.
TEST(Attributes, LaterDuplicateReplacesValuesInPlace) {
  // The signing time appears first with one value for 2020 and again, after another attribute,
  // with two values for 2021 and 2022.
  const Bytes set = der::ctx(
      0, der::cat({
             ac::attribute(ac::kSigningTimeOid, {der::utc_time("200101000000Z")}),
             ac::attribute("1.2.3", {der::integer(1)}),
             ac::attribute(ac::kSigningTimeOid,
                           {der::utc_time("210101000000Z"), der::utc_time("220101000000Z")}),
         }));
  // Kept in a variable because `parse_attributes` takes a pointer to the element.
  const Tlv element = read(set);
  const std::vector<Attribute> attributes = parse_attributes(&element);
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(attributes[0].oid, ac::kSigningTimeOid);
  // Two values, not three: the value from the first occurrence is gone.
  ASSERT_EQ(attributes[0].values.size(), 2u);
  // The first remaining value is from 2021. Had the old one been kept in front, this would be
  // 2020.
  EXPECT_EQ(der_time(attributes[0].values[0]), 1609459200.0);  // 2021-01-01
  EXPECT_EQ(attributes[1].oid, "1.2.3");
  // A null pointer stands for an absent attribute field and gives an empty list, not an error.
  EXPECT_TRUE(parse_attributes(nullptr).empty());

  // Repeats of several types, interleaved: first places, last values.
  const Bytes interleaved = der::ctx(0, der::cat({
                                            ac::attribute("1.2.1", {der::integer(1)}),
                                            ac::attribute("1.2.2", {der::integer(2)}),
                                            ac::attribute("1.2.1", {der::integer(3)}),
                                            ac::attribute("1.2.3", {der::integer(4)}),
                                            ac::attribute("1.2.2", {der::integer(5)}),
                                            ac::attribute("1.2.2", {der::integer(6)}),
                                        }));
  const Tlv interleaved_element = read(interleaved);
  const std::vector<Attribute> merged = parse_attributes(&interleaved_element);
  // 1.2.1 occurs with 1 and then 3, 1.2.2 with 2, 5 and 6, and 1.2.3 once with 4. The order
  // follows the first occurrences, so the late repeats of 1.2.2 do not move it behind 1.2.3.
  const std::vector<std::pair<std::string, uint8_t>> expected = {
      {"1.2.1", 3}, {"1.2.2", 6}, {"1.2.3", 4}};
  // The sizes must agree before the loop indexes both lists by the same position.
  ASSERT_EQ(merged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(merged[i].oid, expected[i].first);
    ASSERT_EQ(merged[i].values.size(), 1u);
    // The integers are small enough for one content byte, so the first byte is the whole value.
    EXPECT_EQ(merged[i].values[0].data[0], expected[i].second);
  }
}

// Wraps `value` as the only attribute of a one-part name and returns the text the parser makes of
// it. If there is not exactly one pair, a marker comes back, so the comparison fails visibly
// instead of indexing into an empty list.
std::string name_text(const Bytes& value) {
  const Bytes name = der::seq({der::set({der::seq({der::oid("2.5.4.3"), value})})});
  const auto pairs = parse_name(read(name));
  if (pairs.size() != 1) return "<not one pair>";
  return pairs[0].second;
}

// 1E is a BMPString: D83D DE00 is a surrogate pair, 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. 1C
// is a UniversalString with four bytes per character and yields the same one. Types that are not
// strings become class, colon, tag, colon and the raw content: 02 gives 0:2: and 80 gives 2:0:.
TEST(Names, DecodesEachValueType) {
  const std::pair<Bytes, Bytes> cases[] = {
      {der::utf8_string("Caf\xC3\xA9"), der::text_bytes("Caf\xC3\xA9")},
      {der::printable_string("Test"), der::text_bytes("Test")},
      {der::hex("1E 04 D8 3D DE 00"), der::hex("F0 9F 98 80")},
      {der::hex("1E 04 00 41 00 E9"), der::hex("41 C3 A9")},
      {der::hex("1C 04 00 01 F6 00"), der::hex("F0 9F 98 80")},
      {der::hex("14 02 41 E9"), der::hex("41 C3 A9")},           // T61String as Latin-1
      {der::hex("02 01 07"), der::hex("30 3A 32 3A 07")},        // 0:2: and the raw content
      {der::hex("80 02 41 FF"), der::hex("32 3A 30 3A 41 FF")},  // not UTF-8 and kept so
  };
  for (const auto& [value, expected] : cases) {
    const std::string text = name_text(value);
    // Compared byte by byte, since the text of the last row is not valid UTF-8.
    EXPECT_EQ(Bytes(text.begin(), text.end()), expected);
  }
}

// A relative name may hold several attributes, but only its first is reported, so the result has
// one pair for each relative name.
TEST(Names, UsesTheFirstValueOfEachRdn) {
  const Bytes name = der::seq({
      der::set({der::seq({der::oid("2.5.4.3"), der::utf8_string("First")}),
                der::seq({der::oid("2.5.4.10"), der::utf8_string("Second")})}),
      der::set({der::seq({der::oid("2.5.4.6"), der::printable_string("NL")})}),
  });
  const auto pairs = parse_name(read(name));
  // The input has three attributes in two relative names; the organisation "Second" must not
  // appear.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"2.5.4.3", "First"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"2.5.4.6", "NL"}));
  // A name with no parts is valid and gives no pairs, whereas an empty part inside a name is an
  // error.
  EXPECT_TRUE(parse_name(read(der::seq({}))).empty());
}

// The rows go from the outside in: the name, its parts, the attribute with its type and value,
// then the decoding of the text. 1E 02 DC 00 is a BMPString with a low surrogate that has no high
// one before it.
TEST(Names, ReportsErrors) {
  const std::pair<Bytes, const char*> cases[] = {
      {der::set({}), "name not sequence"},
      {der::seq({der::set({})}), "empty rdn"},
      {der::seq({der::set({der::seq({der::oid("2.5.4.3")})})}), "bad atv"},
      {der::seq({der::set({der::seq({der::integer(3), der::utf8_string("x")})})}), "expected OID"},
      {der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::hex("0C 01 FF")})})}),
       "utf8 decode"},
      {der::seq({der::set({der::seq({der::oid("2.5.4.3"), der::hex("1E 02 DC 00")})})}),
       "utf-16 surrogate"},
  };
  // Unpacked by hand so that the lambda below can capture `name`.
  for (const auto& entry : cases) {
    const Bytes& name = entry.first;
    const char* message = entry.second;
    SCOPED_TRACE(message);
    EXPECT_EQ(failure([&] { parse_name(read(name)); }), message);
  }
}

// Parsing recurses into nested signatures and into countersigners. Both ways must hit a depth
// limit and report it as an ordinary parse error.
TEST(Nesting, DeepSignatureChainsFailInsteadOfExhaustingTheStack) {
  Bytes nested = ac::SignedData{}.build();
  for (int i = 0; i < 300; ++i) {
    // Each round wraps the previous result in a new signer, so the encoding grows outwards and
    // ends up 300 levels deep. Every level is valid; only the depth can be at fault.
    nested = signed_data_with([&](ac::SignedData& s) {
      s.signer_infos = {ac::authenticode_signer(
          {ac::attribute(ac::kNestedSignatureOid, {ac::content_info(nested)})})};
    });
  }
  EXPECT_EQ(failure([&] { parse_signed_data(read(nested), true); }), "nesting too deep");

  // The second chain goes through countersignatures and contains no nested signatures, so it tests
  // the limit on the other way down.
  Bytes counter = ac::countersigner(der::utc_time("200101000000Z"));
  for (int i = 0; i < 300; ++i) {
    ac::SignerInfo signer;
    // These are the attributes a countersigner needs. The content type is arbitrary, which is
    // allowed in this role, so no level is refused for its type.
    signer.signed_attributes =
        std::vector<Bytes>{ac::attribute(ac::kContentTypeOid, {der::oid("1.2.3")}),
                           ac::attribute(ac::kSigningTimeOid, {der::utc_time("200101000000Z")}),
                           ac::attribute(ac::kMessageDigestOid, {der::octet_string({1})})};
    signer.unsigned_attributes = {ac::attribute(ac::kCountersignatureOid, {counter})};
    // The encoded signer becomes the countersigner of the next round.
    counter = signer.build();
  }
  // Starts in the countersignature role, because the outermost signer is built as a countersigner
  // too.
  EXPECT_EQ(failure([&] { parse_signer_info(read(counter), SignerRole::Countersignature); }),
            "nesting too deep");

  // A few levels are fine.
  Bytes shallow = ac::SignedData{}.build();
  // Ten levels must still pass, so together with the first chain this places the limit for nested
  // signatures between 10 and 300.
  for (int i = 0; i < 10; ++i) {
    shallow = signed_data_with([&](ac::SignedData& s) {
      s.signer_infos = {ac::authenticode_signer(
          {ac::attribute(ac::kNestedSignatureOid, {ac::content_info(shallow)})})};
    });
  }
  const SignedDataInfo info = parse_signed_data(read(shallow), true);
  // Points into `info`, which owns all the levels and so has to outlive the walk.
  const SignedDataInfo* level = &info;
  int depth = 0;
  // Follows the first nested signature until a level has none. Ten wrappings around the innermost
  // signature make ten steps, so `depth` ends at 10 and no level was dropped.
  for (; !level->signer.nested.empty(); ++depth) level = &level->signer.nested[0];
  EXPECT_EQ(depth, 10);
}

}  // namespace
}  // namespace ember
