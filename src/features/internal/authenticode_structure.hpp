#pragma once

// Reader of the PKCS#7 structures of an Authenticode signature: SignedData,
// certificates, SignerInfos with their attributes, nested signatures,
// countersignatures and RFC 3161 time-stamp tokens. Structure only: nothing
// is hashed or verified. Every problem throws ember::ParseFail.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/internal/der.hpp"

namespace ember {

/// Object identifiers the structure reader and the summary compare.
namespace oid {
inline constexpr std::string_view kSignedData = "1.2.840.113549.1.7.2";
inline constexpr std::string_view kSpcIndirectDataContent = "1.3.6.1.4.1.311.2.1.4";
inline constexpr std::string_view kSpcPeImageData = "1.3.6.1.4.1.311.2.1.15";
inline constexpr std::string_view kTstInfo = "1.2.840.113549.1.9.16.1.4";
inline constexpr std::string_view kContentType = "1.2.840.113549.1.9.3";
inline constexpr std::string_view kMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr std::string_view kSigningTime = "1.2.840.113549.1.9.5";
inline constexpr std::string_view kCountersignature = "1.2.840.113549.1.9.6";
inline constexpr std::string_view kSpcStatementType = "1.3.6.1.4.1.311.2.1.11";
inline constexpr std::string_view kSpcSpOpusInfo = "1.3.6.1.4.1.311.2.1.12";
inline constexpr std::string_view kNestedSignature = "1.3.6.1.4.1.311.2.4.1";
inline constexpr std::string_view kTimestampToken = "1.3.6.1.4.1.311.3.3.1";
inline constexpr std::string_view kCommonName = "2.5.4.3";
}  // namespace oid

/// Certificate extensions whose values are decoded and string-checked.
inline constexpr std::array<std::string_view, 26> known_extension_oids = {"2.5.29.9",
                                                                          "2.5.29.14",
                                                                          "2.5.29.15",
                                                                          "2.5.29.16",
                                                                          "2.5.29.17",
                                                                          "2.5.29.18",
                                                                          "2.5.29.19",
                                                                          "2.5.29.30",
                                                                          "2.5.29.31",
                                                                          "2.5.29.32",
                                                                          "2.5.29.33",
                                                                          "2.5.29.35",
                                                                          "2.5.29.36",
                                                                          "2.5.29.37",
                                                                          "2.5.29.46",
                                                                          "2.5.29.54",
                                                                          "1.3.6.1.5.5.7.1.1",
                                                                          "1.3.6.1.5.5.7.1.11",
                                                                          "1.3.6.1.5.5.7.1.24",
                                                                          "1.3.6.1.5.5.7.48.1.5",
                                                                          "1.2.840.113533.7.65.0",
                                                                          "2.16.840.1.113730.1.1",
                                                                          "1.3.6.1.4.1.11129.2.4.2",
                                                                          "1.3.6.1.4.1.311.20.2",
                                                                          "1.3.6.1.4.1.311.2.1.10",
                                                                          "1.3.6.1.4.1.311.2.1.27"};

/// The known extensions that carry GeneralNames, whose texts must be ASCII:
/// subject and issuer alternative name, CRL distribution points, freshest
/// CRL, authority and subject information access.
inline constexpr std::array<std::string_view, 6> general_name_extension_oids = {
    "2.5.29.17", "2.5.29.18", "2.5.29.31", "2.5.29.46", "1.3.6.1.5.5.7.1.1", "1.3.6.1.5.5.7.1.11"};

/// One attribute of a SignerInfo: its type and the elements of its value set.
struct Attribute {
  std::string oid;
  std::vector<Tlv> values;
};

/// A certificate's issuer and subject Name elements, pointing into the bytes
/// the certificate was read from.
struct CertificateNames {
  Tlv issuer;
  Tlv subject;
};

struct SignedDataInfo;

/// What one SignerInfo says.
struct SignerFacts {
  double signing_time = 0.0;
  bool has_signing_time = false;
  bool has_program_name = false;
  double countersigned_time = 0.0;
  bool has_countersigned_time = false;
  bool has_countersigner = false;
  std::vector<SignedDataInfo> nested;  ///< signatures nested in the unsigned attributes
};

/// What one SignedData says: its certificates and the facts of its one signer
/// (for a time-stamp token, `signer.signing_time` is the token's genTime).
/// Through `signer.nested` these records form a tree that owns its children.
struct SignedDataInfo {
  std::vector<CertificateNames> certificates;
  SignerFacts signer;
};

/// The role in which a SignerInfo is read.
enum class SignerRole {
  Authenticode = 0,      ///< the signer of an Authenticode SignedData
  Countersignature = 1,  ///< a PKCS#9 countersigner
  Timestamp = 2,         ///< the signer of an RFC 3161 time-stamp token
};

/// The messages a ContentInfo check throws, which name where it stands.
struct ContentInfoMessages {
  const char* empty;            ///< no elements at all
  const char* not_signed_data;  ///< the content type is not signedData
  const char* no_content;       ///< no [0] content element
  const char* content_empty;    ///< an empty [0]
};

/// The SignedData element inside a ContentInfo, pointing into the same bytes.
Tlv signed_data_of(const Tlv& content_info, const ContentInfoMessages& messages);

/// Reads a SignedData: `authenticode` true for an Authenticode signature,
/// false for the SignedData of a time-stamp token.
SignedDataInfo parse_signed_data(const Tlv& signed_data, bool authenticode);

/// Reads one SignerInfo in the given role.
SignerFacts parse_signer_info(const Tlv& signer_info, SignerRole role);

/// Reads an attribute set; a null pointer (the set is absent) gives an empty
/// list. A repeated attribute type replaces the earlier values in place.
std::vector<Attribute> parse_attributes(const Tlv* set);

/// Decodes an X.509 Name into (attribute-type OID, value text) pairs, one per
/// RDN. Value texts are raw bytes for most types and need not be UTF-8.
std::vector<std::pair<std::string, std::string>> parse_name(const Tlv& name);

}  // namespace ember
