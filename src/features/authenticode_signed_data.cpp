// SignedData framing, certificates and the two kinds of signed content
// (SpcIndirectDataContent and TSTInfo).

#include <algorithm>

#include "features/internal/authenticode_structure.hpp"

namespace ember {
namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

/// Joins an OCTET STRING's pieces into a private copy, for an OwnedElement;
/// `empty_message` is thrown when there are no bytes.
std::vector<uint8_t> joined_octets(const Tlv& t, const char* empty_message) {
  std::vector<uint8_t> bytes;
  der_octets(t, bytes);
  if (bytes.empty()) throw ParseFail(empty_message);
  return bytes;
}

// The OID comes first and the value last, so this reads extensions with and without a critical
// flag. The OCTET STRING tag is demanded for unknown OIDs too, but their content is not opened.
void check_extension(const Tlv& extension) {
  const std::vector<Tlv> parts = der_children(extension);
  if (parts.size() < 2) throw ParseFail("extension");
  const std::string id = der_oid(parts[0]);
  const Tlv& value = parts.back();  // a critical flag in between is not looked at
  if (!is_universal(value, kTagOctetString)) throw ParseFail("extn_value");
  // Returning before the join means that an empty value is an error only for the listed
  // extensions.
  if (!contains(known_extension_oids, id)) return;
  const OwnedElement decoded(joined_octets(value, "empty extension value"));
  check_strings(decoded.tlv(), 0, contains(general_name_extension_oids, id));
}

// Walks the certificate in field order and throws at the first field of the wrong shape, so the
// order of the checks decides which message is reported. Only the issuer and subject are kept for
// the caller; the rest is read just for its form.
CertificateNames read_certificate(const Tlv& certificate) {
  const std::vector<Tlv> parts = der_children(certificate);
  if (parts.size() < 3) throw ParseFail("cert");
  check_strings(parts[1], 0, false);
  if (!is_universal(parts[2], kTagBitString)) throw ParseFail("signature value");

  const std::vector<Tlv> tbs = der_children(parts[0]);
  if (tbs.empty()) throw ParseFail("tbs short");
  // The version is optional and shifts every later field by one. With it, the serial is tbs[1],
  // the issuer tbs[3] and the key tbs[6], so seven fields are needed; without it they are 0, 2 and
  // 5, and six are enough. The field at base + 1 is not looked at.
  size_t base = 0;
  if (is_context(tbs[0], 0)) {
    const std::vector<Tlv> version = der_children(tbs[0]);
    if (version.empty() || !is_universal(version[0], kTagInteger)) throw ParseFail("version");
    base = 1;
  } else if (tbs[0].tag_class == kClassContext) {
    // Both branches throw: another context tag cannot be a serial number, and the size only
    // chooses the message.
    if (tbs.size() < 6) throw ParseFail("tbs short");
    throw ParseFail("serial");
  }
  if (tbs.size() < base + 6) throw ParseFail("tbs short");

  const Tlv& serial = tbs[base];
  const Tlv& issuer = tbs[base + 2];
  const Tlv& validity = tbs[base + 3];
  const Tlv& subject = tbs[base + 4];
  const Tlv& spki = tbs[base + 5];
  if (!is_universal(serial, kTagInteger)) throw ParseFail("serial");
  if (!is_universal(issuer, kTagSequence)) throw ParseFail("issuer");
  if (!is_universal(validity, kTagSequence)) throw ParseFail("validity");
  const std::vector<Tlv> period = der_children(validity);
  if (period.size() < 2) throw ParseFail("validity");
  // The two times are not kept; the calls reject a period that cannot be decoded.
  der_time(period[0]);
  der_time(period[1]);
  if (!is_universal(subject, kTagSequence)) throw ParseFail("subject");
  if (!is_universal(spki, kTagSequence)) throw ParseFail("spki");
  const std::vector<Tlv> key = der_children(spki);
  if (key.size() < 2 || !is_universal(key[0], kTagSequence) ||
      !is_universal(key[1], kTagBitString)) {
    throw ParseFail("spki");
  }
  check_strings(key[0], 0, false);

  // The fields after the key are optional. Only [3] holds extensions; others, such as the unique
  // identifiers, are passed over.
  for (size_t i = base + 6; i < tbs.size(); ++i) {
    if (!is_context(tbs[i], 3)) continue;
    const std::vector<Tlv> wrapper = der_children(tbs[i]);
    if (wrapper.empty()) throw ParseFail("extensions");
    // The [3] tag is explicit, so the extensions are the children of the one element inside it,
    // not of the tag itself.
    for (const Tlv& extension : der_children(wrapper[0])) check_extension(extension);
  }
  return CertificateNames{issuer, subject};
}

// Expects the data type first and the digest info second. It returns nothing: content of the right
// form passes, and anything else throws.
void check_spc_content(const Tlv& content) {
  const std::vector<Tlv> parts = der_children(content);
  if (parts.size() < 2) throw ParseFail("spc");
  const std::vector<Tlv> data = der_children(parts[0]);
  if (data.empty() || !is_oid(data[0], oid::kSpcPeImageData)) {
    throw ParseFail("SpcInfo does not contain SpcPeImageData");
  }
  const std::vector<Tlv> digest_info = der_children(parts[1]);
  if (digest_info.size() < 2) throw ParseFail("digest info");
  check_digest_algorithm(digest_info[0]);
}

/// Reads a TSTInfo and returns its genTime.
double read_tst_info(const Tlv& tst_info) {
  const std::vector<Tlv> parts = der_children(tst_info);
  // The fifth field, parts[4], is the genTime, so five are the least that can be read; optional
  // fields after it are ignored.
  if (parts.size() < 5) throw ParseFail("tstinfo short");
  const Tlv& version = parts[0];
  // The length is tested before data[0] is read, so an empty INTEGER fails without touching a
  // byte.
  if (!is_universal(version, kTagInteger) || version.length != 1 || version.data[0] != 1) {
    throw ParseFail("TSTInfo version");
  }
  der_oid(parts[1]);
  const std::vector<Tlv> imprint = der_children(parts[2]);
  if (imprint.size() < 2) throw ParseFail("message imprint");
  check_digest_algorithm(imprint[0]);
  return der_time(parts[4]);
}

}  // namespace

// Both kinds of SignedData share the framing down to the signer infos. With `authenticode` set the
// content must be an SpcIndirectDataContent; otherwise it must be a TSTInfo, whose genTime becomes
// the signer's time. The same flag picks the role under which the signers are read.
SignedDataInfo parse_signed_data(const Tlv& signed_data, bool authenticode) {
  // Nested signatures and time-stamp tokens re-enter here.
  NestingGuard level;
  if (!is_universal(signed_data, kTagSequence)) throw ParseFail("signed data not sequence");
  const std::vector<Tlv> parts = der_children(signed_data);
  if (parts.size() < 4) throw ParseFail("signed data short");

  const std::vector<Tlv> digest_algorithms = der_children(parts[1]);
  if (digest_algorithms.size() != 1) throw ParseFail("digest algorithms count");
  check_digest_algorithm(digest_algorithms[0]);

  const std::vector<Tlv> encap = der_children(parts[2]);
  if (encap.empty()) throw ParseFail("encap");
  if (!is_oid(encap[0], authenticode ? oid::kSpcIndirectDataContent : oid::kTstInfo)) {
    throw ParseFail("content type mismatch");
  }
  const Tlv* content = nullptr;
  // Declared outside the block because `content` points into it and is used until the end of the
  // function. A missing content is reported only after the certificates and signers have been
  // read.
  std::vector<Tlv> explicit_content;
  if (encap.size() > 1 && is_context(encap[1], 0)) {
    explicit_content = der_children(encap[1]);
    if (!explicit_content.empty()) content = &explicit_content[0];
  }

  // Certificates and CRLs are both optional, so the index moves only past those present: the
  // signer infos are parts[5] with both, parts[4] with one and parts[3] with neither.
  size_t next = 3;
  const Tlv* certificates = nullptr;
  const Tlv* crls = nullptr;
  if (is_context(parts[3], 0)) certificates = &parts[next++];
  if (next < parts.size() && is_context(parts[next], 1)) crls = &parts[next++];
  if (next >= parts.size()) throw ParseFail("signer infos missing");
  const Tlv& signer_infos = parts[next];

  SignedDataInfo info;
  if (certificates) {
    for (const Tlv& certificate : der_children(*certificates)) {
      // Attribute certificates and other choices are not X.509 certificates.
      if (!is_universal(certificate, kTagSequence)) continue;
      info.certificates.push_back(read_certificate(certificate));
    }
  }

  // Every signer is read before the count is tested, so a malformed second signer reports its own
  // error and not the count.
  std::vector<SignerFacts> signers;
  for (const Tlv& signer : der_children(signer_infos)) {
    signers.push_back(
        parse_signer_info(signer, authenticode ? SignerRole::Authenticode : SignerRole::Timestamp));
  }

  if (authenticode) {
    if (!content) throw ParseFail("spc content missing");
    // The content may be wrapped in an OCTET STRING or stand there directly; wrapped bytes are
    // joined first, then both take the same check.
    if (is_universal(*content, kTagOctetString)) {
      const OwnedElement unwrapped(joined_octets(*content, "empty content"));
      check_spc_content(unwrapped.tlv());
    } else {
      check_spc_content(*content);
    }
    if (signers.size() != 1) throw ParseFail("signer count");
    // An empty CRL field is accepted; only one with content is refused.
    if (crls && crls->length != 0) throw ParseFail("crls present");
    info.signer = std::move(signers[0]);
    return info;
  }

  if (!content || !is_universal(*content, kTagOctetString)) throw ParseFail("tst content");
  // Must outlive the read below, which works on the element inside it. The time comes out as a
  // plain number and does not depend on it.
  const OwnedElement tst_info(joined_octets(*content, "tst content"));
  const double gen_time = read_tst_info(tst_info.tlv());
  if (signers.size() != 1) throw ParseFail("rfc3161 signer count");
  info.signer = std::move(signers[0]);
  // Replaces any signing time attribute the signer had: the token's own genTime is what the caller
  // takes as the countersigned time.
  info.signer.signing_time = gen_time;
  info.signer.has_signing_time = true;
  return info;
}

}  // namespace ember
