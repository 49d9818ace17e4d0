#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_vector.hpp"
#include "support/authenticode_builder.hpp"

namespace ember {
namespace {

namespace ac = av::test::authenticode;
namespace der = av::test::der;

using feature_offset::kAuthenticode;


struct ExpectedGroup {
  float values[8];
  bool signed_ok;
  std::vector<std::string> signers;
};

void expect_group(const std::vector<uint8_t>& bytes, const ExpectedGroup& e, const std::string& what) {
  FileFacts facts;
  const std::vector<float> v = extract_features(bytes, &facts);
  ASSERT_TRUE(facts.is_pe) << what;
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(v[kAuthenticode + i], e.values[i]) << what << ", value " << i;
  EXPECT_EQ(facts.signed_ok, e.signed_ok) << what;
  EXPECT_EQ(facts.signers, e.signers) << what;
}

// Values in order: signatures, self-signed, no program name, no countersigner,
// parse error, most certificates, latest signing time, time minus TimeDateStamp.
// The osslsigncode fixtures (make_signed_fixtures.sh) carry no time stamps;
// their certificates are CA first, then the signer, so the self-issued CA is
// tested (it is not the last one) while a lone self-issued certificate is not.
TEST(PeAuthenticodeGroup, SignedFixtures) {
  expect_group(test::fixture("features/fixtures/one_signature.exe"),
               {{1, 1, 0, 1, 0, 2, 0, 0}, true, {"Corvelane Test Signer"}}, "one signature");
  expect_group(test::fixture("features/fixtures/nested_signature.exe"),
               {{2, 1, 1, 1, 0, 2, 0, 0}, true, {"Corvelane Test Signer", "Corvelane Nested Signer"}},
               "nested signature without a program name");
  expect_group(test::fixture("features/fixtures/self_signed.exe"),
               {{1, 0, 0, 1, 0, 1, 0, 0}, true, {"Corvelane Self Signed"}}, "self-signed");
}

// A countersignature at 2020-01-01 00:00:00 UTC (1577836800) on a file stamped
// 1500000000: delta 77836800; both are exact floats.
TEST(PeAuthenticodeGroup, CountersignedAndBrokenSignatures) {
  av::test::PeBuilder image;
  image.time_date_stamp = 1500000000;
  ac::SignedData countersigned;
  countersigned.signer_infos = {ac::authenticode_signer(
      {ac::attribute(ac::kCountersignatureOid, {ac::countersigner(der::utc_time("200101000000Z"))})})};
  expect_group(ac::with_certificate_table(image, ac::win_certificate(ac::content_info(countersigned.build()))),
               {{1, 0, 0, 0, 0, 1, 1577836800.0f, 77836800.0f}, true, {"Test Signer"}}, "countersigned");

  // A signer identified by subjectKeyIdentifier is a structure error: the
  // signature is not "signed ok" whatever was counted before the error.
  ac::SignerInfo by_key;
  by_key.sid = der::ctx(0, {1, 2, 3}, false);
  ac::SignedData broken;
  broken.signer_infos = {by_key.build()};
  FileFacts facts;
  const std::vector<float> v = extract_features(
      ac::with_certificate_table(image, ac::win_certificate(ac::content_info(broken.build()))), &facts);
  EXPECT_EQ(v[kAuthenticode + 4], 1.0f) << "parse error";
  EXPECT_FALSE(facts.signed_ok);

  // No certificate table: eight zeros, nothing signed.
  expect_group(image.build(), {{0, 0, 0, 0, 0, 0, 0, 0}, false, {}}, "unsigned");
}

}  // namespace
}  // namespace ember
