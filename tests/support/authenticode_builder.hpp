#pragma once

// Assembles Authenticode signatures (certificates, SignerInfos, SignedData,
// countersignatures, time-stamp tokens, nested signatures) and PE files that
// carry them in a certificate table. Every part has a well-formed default
// that a test changes in one place to show one fault.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/der_builder.hpp"
#include "support/pe_builder.hpp"

namespace av::test::authenticode {

using der::Bytes;

inline constexpr std::string_view kSha256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view kSignedDataOid = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
inline constexpr std::string_view kSpcPeImageDataOid = "1.3.6.1.4.1.311.2.1.15";
inline constexpr std::string_view kTstInfoOid = "1.2.840.113549.1.9.16.1.4";
inline constexpr std::string_view kContentTypeOid = "1.2.840.113549.1.9.3";
inline constexpr std::string_view kMessageDigestOid = "1.2.840.113549.1.9.4";
inline constexpr std::string_view kSigningTimeOid = "1.2.840.113549.1.9.5";
inline constexpr std::string_view kCountersignatureOid = "1.2.840.113549.1.9.6";
inline constexpr std::string_view kStatementTypeOid = "1.3.6.1.4.1.311.2.1.11";
inline constexpr std::string_view kOpusInfoOid = "1.3.6.1.4.1.311.2.1.12";
inline constexpr std::string_view kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";
inline constexpr std::string_view kTimestampTokenOid = "1.3.6.1.4.1.311.3.3.1";
inline constexpr std::string_view kCommonNameOid = "2.5.4.3";
inline constexpr std::string_view kOrganizationOid = "2.5.4.10";

/// AlgorithmIdentifier naming `algorithm`, with NULL parameters.
Bytes algorithm(std::string_view algorithm = kSha256);

/// Name of one RDN per (type OID, UTF8String value) pair.
Bytes name(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
/// Name holding a single common name.
Bytes common_name(std::string_view cn);

struct Certificate {
  Bytes issuer = common_name("Test CA");
  Bytes subject = common_name("Test Signer");
  bool with_version = true;
  Bytes not_before = der::utc_time("200101000000Z");
  Bytes not_after = der::utc_time("300101000000Z");
  std::vector<Bytes> extensions;  ///< Extension elements; none means no [3] wrapper
  Bytes build() const;
};

/// Extension element: OID and the DER of its value, wrapped in an OCTET STRING.
Bytes extension(std::string_view oid, const Bytes& value);

/// Attribute element: OID and a SET of the values.
Bytes attribute(std::string_view oid, const std::vector<Bytes>& values);

/// SpcSpOpusInfo whose programName is the ASCII SpcString `program`, or has no
/// programName when `program` is empty.
Bytes opus_info(std::string_view program);

/// Signed attributes of an Authenticode signer: contentType, messageDigest and,
/// when given, an SpcSpOpusInfo with that program name and a signingTime.
std::vector<Bytes> authenticode_attributes(std::optional<std::string_view> program = "Test Program",
                                           std::optional<Bytes> signing_time = std::nullopt);

struct SignerInfo {
  Bytes sid = der::seq({common_name("Test CA"), der::integer(7)});
  Bytes digest_algorithm = algorithm();
  /// nullopt: no signed attributes at all.
  std::optional<std::vector<Bytes>> signed_attributes = authenticode_attributes();
  std::vector<Bytes> unsigned_attributes;  ///< empty: no [1] element
  Bytes build() const;
};

/// A PKCS#9 countersigner SignerInfo whose signingTime is `signing_time`.
Bytes countersigner(const Bytes& signing_time);

/// SpcIndirectDataContent for a PE image with a SHA-256 digest.
Bytes spc_indirect_data();

struct SignedData {
  Bytes digest_algorithms = der::set({algorithm()});
  std::string content_type = std::string(kSpcIndirectDataOid);
  std::optional<Bytes> content = spc_indirect_data();  ///< inside [0]; nullopt: none
  std::vector<Bytes> certificates = {Certificate{}.build()};
  bool with_certificates = true;
  std::optional<Bytes> crls;  ///< content of a [1] element
  std::vector<Bytes> signer_infos = {SignerInfo{}.build()};
  Bytes build() const;
};

/// ContentInfo of type signedData around `signed_data`.
Bytes content_info(const Bytes& signed_data);

/// An RFC 3161 time-stamp token (a ContentInfo) whose TSTInfo has `gen_time`.
Bytes timestamp_token(const Bytes& gen_time);

/// A SignerInfo with the usual Authenticode signed attributes and the given
/// unsigned attributes.
Bytes authenticode_signer(std::vector<Bytes> unsigned_attributes = {},
                          std::optional<std::string_view> program = "Test Program");

/// WIN_CERTIFICATE entry: header and content, padded to a multiple of 8.
Bytes win_certificate(const Bytes& content, uint16_t revision = 0x0200, uint16_t type = 2);

/// `image` with `table` as its certificate table: appended at the end of the
/// file on an 8-byte boundary and named by data directory 4.
Bytes with_certificate_table(PeBuilder image, const Bytes& table);

/// File offset of the certificate-table directory entry (offset, then size).
size_t certificate_directory_offset(const PeBuilder& image);

}  // namespace av::test::authenticode
