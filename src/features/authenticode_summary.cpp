#include "features/authenticode_summary.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <unordered_map>

#include "features/internal/authenticode_structure.hpp"
#include "features/internal/certificate_table.hpp"

namespace ember {
namespace {

constexpr ContentInfoMessages kEntryMessages = {"ContentInfo does not contain SignedData",
                                                "ContentInfo does not contain SignedData",
                                                "content", "content empty"};

std::string_view name_bytes(const Tlv& name) { return content_of(name).as_chars(); }

/// A SignedData and every nested one, in pre-order. The tree's depth was
/// bounded when it was read.
void collect_signatures(const SignedDataInfo& info, std::vector<const SignedDataInfo*>& out) {
  out.push_back(&info);
  for (const SignedDataInfo& nested : info.signer.nested) collect_signatures(nested, out);
}

/// Whether any certificate but the last is self-issued (its issuer Name
/// decodes to the same pairs as its subject Name). Every tested Name is
/// decoded, so an undecodable one is a structure error wherever it stands.
bool has_self_issued_certificate(const std::vector<CertificateNames>& certificates) {
  bool found = false;
  for (size_t i = 0; i + 1 < certificates.size(); ++i) {
    // Two statements: the operands of == are evaluated in no fixed order, and
    // when both Names are broken the subject's error is the one reported.
    const auto subject = parse_name(certificates[i].subject);
    if (subject == parse_name(certificates[i].issuer)) found = true;
  }
  return found;
}

/// The first certificate whose subject issues no other certificate of the
/// list, or null when every one does. One pass of counting issuers keeps
/// this linear for tables of many tiny certificates.
const CertificateNames* find_leaf(const std::vector<CertificateNames>& certificates) {
  std::unordered_map<std::string_view, size_t> issuer_counts;
  for (const CertificateNames& certificate : certificates) {
    ++issuer_counts[name_bytes(certificate.issuer)];
  }
  for (const CertificateNames& certificate : certificates) {
    const std::string_view subject = name_bytes(certificate.subject);
    const auto found = issuer_counts.find(subject);
    size_t issued_by_others = found == issuer_counts.end() ? 0 : found->second;
    // A certificate is compared only with the others, never with itself.
    if (subject == name_bytes(certificate.issuer)) --issued_by_others;
    if (issued_by_others == 0) return &certificate;
  }
  return nullptr;
}

/// The first common name of the leaf's subject; empty when it has none or
/// its subject does not decode.
std::string leaf_common_name(const CertificateNames& leaf) {
  try {
    for (const auto& [type, text] : parse_name(leaf.subject)) {
      if (type == oid::kCommonName) return text;
    }
  } catch (const ParseFail&) {
    // An undecodable signer name is not a structure error of the signature.
  }
  return {};
}

void summarize_signature(const SignedDataInfo& info, uint32_t time_date_stamp,
                         AuthenticodeSummary& summary) {
  const SignerFacts& signer = info.signer;
  summary.signatures += 1;
  if (!signer.has_program_name) summary.no_program_name = 1;
  if (signer.has_countersigner) {
    if (!signer.has_countersigned_time) throw ParseFail("countersigner without time");
    const double t = signer.countersigned_time;
    if (t >= summary.latest_signing_time) summary.latest_signing_time = t;
    summary.signing_time_delta = t - static_cast<double>(time_date_stamp);
  } else {
    summary.no_countersigner = 1;
  }
  const double certificates = static_cast<double>(info.certificates.size());
  if (certificates > summary.max_certificates) summary.max_certificates = certificates;
  if (has_self_issued_certificate(info.certificates)) summary.self_signed = 1;
  if (const CertificateNames* leaf = find_leaf(info.certificates)) {
    summary.signers.push_back(leaf_common_name(*leaf));
  }
}

void summarize_entry(av::ByteView entry, uint32_t time_date_stamp, AuthenticodeSummary& summary) {
  const ElementBudget budget;
  Tlv content_info;
  der_read(content_info, entry.begin(), entry.end());
  const SignedDataInfo signed_data =
      parse_signed_data(signed_data_of(content_info, kEntryMessages), true);
  std::vector<const SignedDataInfo*> signatures;
  collect_signatures(signed_data, signatures);
  for (const SignedDataInfo* info : signatures)
    summarize_signature(*info, time_date_stamp, summary);
}

}  // namespace

AuthenticodeSummary summarize_authenticode(const std::vector<uint8_t>& file,
                                           uint32_t time_date_stamp) {
  AuthenticodeSummary summary;
  try {
    const av::ByteView bytes(file);
    walk_certificate_table(bytes, find_certificate_table(bytes), [&](av::ByteView entry) {
      summarize_entry(entry, time_date_stamp, summary);
    });
  } catch (const PEParseFail&) {
    // No usable certificate table: nothing to describe, nothing to report.
  } catch (const std::exception& error) {
    summary.parse_error = 1;
    if (std::getenv("AV_DEBUG")) std::fprintf(stderr, "authenticode: %s\n", error.what());
  }
  return summary;
}

}  // namespace ember
