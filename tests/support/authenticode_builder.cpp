/*
 * Builds DER from the inside out: the helpers return finished elements as byte strings, and the
 * build methods join them in ASN.1 order, leaving out optional parts that a test has cleared. A
 * signed PE file comes from passing a SignedData through build, content_info, win_certificate and
 * with_certificate_table in that order. Digests and signature values are fixed filler, so the
 * results exercise parsing and would not pass cryptographic verification.
 */
#include "support/authenticode_builder.hpp"

#include "foundation/endian.hpp"

namespace av::test::authenticode {

using der::cat;
using der::ctx;
using der::seq;

Bytes algorithm(std::string_view algorithm) { return seq({der::oid(algorithm), der::null()}); }

Bytes name(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<Bytes> rdns;
  for (const auto& [type, value] : pairs) {
    rdns.push_back(der::set({seq({der::oid(type), der::utf8_string(value)})}));
  }
  return seq(rdns);
}

Bytes common_name(std::string_view cn) { return name({{kCommonNameOid, cn}}); }

Bytes Certificate::build() const {
  const Bytes signature_algorithm = seq({der::oid("1.2.840.10045.4.3.2")});
  std::vector<Bytes> tbs;
  // X.509 makes the version optional, and 2 stands for v3. Without it the serial number comes
  // first and every later field moves up by one.
  if (with_version) tbs.push_back(ctx(0, der::integer(2)));
  tbs.push_back(der::integer(0x1234));
  tbs.push_back(signature_algorithm);
  tbs.push_back(issuer);
  tbs.push_back(seq({not_before, not_after}));
  tbs.push_back(subject);
  tbs.push_back(seq({seq({der::oid("1.2.840.10045.2.1"), der::oid("1.2.840.10045.3.1.7")}),
                     der::bit_string(der::hex("04 01 02"))}));
  if (!extensions.empty()) tbs.push_back(ctx(3, seq(extensions)));
  return seq({seq(tbs), signature_algorithm, der::bit_string(der::hex("30 00"))});
}

Bytes extension(std::string_view oid, const Bytes& value) {
  return seq({der::oid(oid), der::octet_string(value)});
}

Bytes attribute(std::string_view oid, const std::vector<Bytes>& values) {
  return seq({der::oid(oid), der::set(values)});
}

Bytes opus_info(std::string_view program) {
  if (program.empty()) return seq({});
  // SpcString is a CHOICE, so the outer [0] wraps a whole element, while the inner [1] replaces
  // the string's own tag.
  return seq({ctx(0, ctx(1, der::text_bytes(program), false))});
}

Bytes SignerInfo::build() const {
  std::vector<Bytes> parts = {der::integer(1), sid, digest_algorithm};
  // The [0] tag takes the place of the SET tag, so the attributes are joined without der::set. An
  // empty list still gives an empty [0]; nullopt gives none.
  if (signed_attributes) parts.push_back(ctx(0, cat(*signed_attributes)));
  parts.push_back(seq({der::oid("1.2.840.10045.4.3.2")}));
  parts.push_back(der::octet_string(der::hex("30 00")));
  if (!unsigned_attributes.empty()) parts.push_back(ctx(1, cat(unsigned_attributes)));
  return seq(parts);
}

std::vector<Bytes> authenticode_attributes(std::optional<std::string_view> program,
                                           std::optional<Bytes> signing_time) {
  std::vector<Bytes> attributes = {
      attribute(kContentTypeOid, {der::oid(kSpcIndirectDataOid)}),
      attribute(kMessageDigestOid, {der::octet_string(Bytes(32, 0xAB))}),
  };
  // nullopt drops the attribute, while an empty name keeps it with an empty SEQUENCE as its value.
  if (program) attributes.push_back(attribute(kOpusInfoOid, {opus_info(*program)}));
  if (signing_time) attributes.push_back(attribute(kSigningTimeOid, {*signing_time}));
  return attributes;
}

Bytes countersigner(const Bytes& signing_time) {
  SignerInfo signer;
  signer.signed_attributes = std::vector<Bytes>{
      attribute(kContentTypeOid, {der::oid("1.2.840.113549.1.7.1")}),
      attribute(kSigningTimeOid, {signing_time}),
      attribute(kMessageDigestOid, {der::octet_string(Bytes(32, 0xCD))}),
  };
  return signer.build();
}

Bytes spc_indirect_data() {
  return seq({seq({der::oid(kSpcPeImageDataOid), seq({der::bit_string({}), ctx(0, ctx(2, {}))})}),
              seq({algorithm(), der::octet_string(Bytes(32, 0x11))})});
}

Bytes SignedData::build() const {
  std::vector<Bytes> encap = {der::oid(content_type)};
  if (content) encap.push_back(ctx(0, *content));
  std::vector<Bytes> parts = {der::integer(1), digest_algorithms, seq(encap)};
  // The flag decides, not the list: an empty list with the flag set gives an empty [0].
  if (with_certificates) parts.push_back(ctx(0, cat(certificates)));
  if (crls) parts.push_back(ctx(1, *crls));
  parts.push_back(der::set(signer_infos));
  return seq(parts);
}

Bytes content_info(const Bytes& signed_data) {
  return seq({der::oid(kSignedDataOid), ctx(0, signed_data)});
}

Bytes timestamp_token(const Bytes& gen_time) {
  const Bytes tst_info =
      seq({der::integer(1), der::oid("1.2.3.4"),
           seq({algorithm(), der::octet_string(Bytes(32, 0x22))}), der::integer(99), gen_time});
  SignerInfo signer;
  signer.signed_attributes = std::vector<Bytes>{
      attribute(kContentTypeOid, {der::oid(kTstInfoOid)}),
      attribute(kMessageDigestOid, {der::octet_string(Bytes(32, 0xEF))}),
  };
  SignedData token;
  token.content_type = std::string(kTstInfoOid);
  // RFC 3161 carries the TSTInfo inside an OCTET STRING, whereas the Authenticode content sits in
  // [0] as a plain SEQUENCE.
  token.content = der::octet_string(tst_info);
  Certificate tsa;
  tsa.issuer = common_name("TSA CA");
  tsa.subject = common_name("TSA");
  token.certificates = {tsa.build()};
  token.signer_infos = {signer.build()};
  return content_info(token.build());
}

Bytes authenticode_signer(std::vector<Bytes> unsigned_attributes,
                          std::optional<std::string_view> program) {
  SignerInfo signer;
  signer.signed_attributes = authenticode_attributes(program);
  signer.unsigned_attributes = std::move(unsigned_attributes);
  return signer.build();
}

Bytes win_certificate(const Bytes& content, uint16_t revision, uint16_t type) {
  Bytes out;
  // The length counts the 8-byte header but not the padding: 13 bytes of content give 21 here, and
  // three zeros then bring the entry to 24.
  append_le<uint32_t>(out, static_cast<uint32_t>(content.size() + 8));
  append_le<uint16_t>(out, revision);
  append_le<uint16_t>(out, type);
  out.insert(out.end(), content.begin(), content.end());
  while (out.size() % 8 != 0) out.push_back(0);
  return out;
}

Bytes with_certificate_table(PeBuilder image, const Bytes& table) {
  const size_t end = image.build().size();
  // Rounds up to the next multiple of 8: an image of 1021 bytes puts the table at 1024, behind
  // three zero bytes.
  const size_t offset = (end + 7) / 8 * 8;
  image.overlay = Bytes(offset - end, 0);
  image.overlay.insert(image.overlay.end(), table.begin(), table.end());
  // Entry 4 holds a file offset, unlike the other directories, which hold RVAs.
  image.directory(4, static_cast<uint32_t>(offset), static_cast<uint32_t>(table.size()));
  return image.build();
}

size_t certificate_directory_offset(const PeBuilder& image) {
  // An overridden magic wins over the flag. The directories start 112 bytes into a PE32+ optional
  // header and 96 into a PE32 one, so entry 4 lies at 144 or 128.
  const bool pe32_plus = image.magic ? *image.magic == 0x20B : image.pe32_plus;
  return image.optional_header_offset() + (pe32_plus ? 112 : 96) + 4 * 8;
}

}  // namespace av::test::authenticode
