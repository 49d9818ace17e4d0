// SignerInfo, its attributes, and what they lead to: countersignatures,
// nested signatures and time-stamp tokens.

#include <unordered_map>

#include "features/internal/authenticode_structure.hpp"

namespace ember {
namespace {

// Returns a pointer into the list, valid only while the list is neither changed nor destroyed.
// Lists from parse_attributes hold each type once, so the first match is the only one.
const Attribute* find_attribute(const std::vector<Attribute>& attributes, std::string_view id) {
  for (const Attribute& attribute : attributes) {
    if (attribute.oid == id) return &attribute;
  }
  return nullptr;
}

/// The element every value of an attribute of type `id` must be, or 0 when
/// the type's values are not checked.
uint32_t expected_value_tag(std::string_view id) {
  if (id == oid::kContentType) return kTagOid;
  if (id == oid::kMessageDigest) return kTagOctetString;
  if (id == oid::kCountersignature || id == oid::kNestedSignature || id == oid::kTimestampToken ||
      id == oid::kSpcSpOpusInfo || id == oid::kSpcStatementType) {
    return kTagSequence;
  }
  return 0;
}

void check_attribute_values(const Attribute& attribute) {
  // Handled apart from the table above because a time may have either of two tags.
  if (attribute.oid == oid::kSigningTime) {
    for (const Tlv& value : attribute.values) {
      if (!is_universal(value, kTagUtcTime) && !is_universal(value, kTagGeneralizedTime)) {
        throw ParseFail("signing time tag");
      }
    }
    return;
  }
  const uint32_t tag = expected_value_tag(attribute.oid);
  if (tag == 0) return;
  // An attribute without values passes here; readers that need exactly one value test the count
  // themselves.
  for (const Tlv& value : attribute.values) {
    if (!is_universal(value, tag)) throw ParseFail("attribute value tag");
  }
}

constexpr ContentInfoMessages kNestedMessages = {"nested content info", "nested not signed data",
                                                 "nested content", "nested content empty"};
constexpr ContentInfoMessages kTokenMessages = {"rfc3161 not signed data",
                                                "rfc3161 not signed data", "rfc3161 content",
                                                "rfc3161 content empty"};

// Records only that a program name is present, not its text. The whole value goes through
// check_strings first, so that check also covers the fields skipped in the loop.
void read_opus_info(const Attribute& opus_info, SignerFacts& facts) {
  if (opus_info.values.size() != 1) throw ParseFail("opus info count");
  const Tlv& value = opus_info.values[0];
  check_strings(value, 0, false);
  for (const Tlv& field : der_children(value)) {
    if (!is_context(field, 0)) continue;  // moreInfo and unknown fields carry no program name
    const std::vector<Tlv> program_name = der_children(field);
    if (program_name.empty()) throw ParseFail("program name");
    // SpcString: [0] Unicode or [1] ASCII.
    if (!is_context(program_name[0], 0) && !is_context(program_name[0], 1)) {
      throw ParseFail("SpcString choice");
    }
    facts.has_program_name = true;
  }
}

// Each type is looked for in one set only: statement type and opus info among the signed
// attributes, nested signatures and time-stamp tokens among the unsigned ones. In the other set
// they have no effect here.
void read_authenticode_attributes(const std::vector<Attribute>& signed_attributes,
                                  const std::vector<Attribute>& unsigned_attributes,
                                  SignerFacts& facts) {
  if (const Attribute* statement = find_attribute(signed_attributes, oid::kSpcStatementType)) {
    if (statement->values.size() != 1) throw ParseFail("statement type count");
    // The purposes are not kept; decoding them makes a malformed OID an error.
    for (const Tlv& purpose : der_children(statement->values[0])) der_oid(purpose);
  }
  if (const Attribute* opus = find_attribute(signed_attributes, oid::kSpcSpOpusInfo)) {
    read_opus_info(*opus, facts);
  }
  if (const Attribute* nested = find_attribute(unsigned_attributes, oid::kNestedSignature)) {
    // Every value is a complete signature and is read like the outer one, which can lead back to
    // this function. The NestingGuard in parse_signed_data bounds that recursion.
    for (const Tlv& content_info : nested->values) {
      facts.nested.push_back(
          parse_signed_data(signed_data_of(content_info, kNestedMessages), true));
    }
  }
  if (const Attribute* token = find_attribute(unsigned_attributes, oid::kTimestampToken)) {
    // Both forms fill the same countersigner fields, so accepting the two together would let the
    // token overwrite the time that parse_signer_info has already stored.
    if (find_attribute(unsigned_attributes, oid::kCountersignature)) {
      throw ParseFail("countersignature and rfc3161 both present");
    }
    if (token->values.size() != 1) throw ParseFail("rfc3161 count");
    const SignedDataInfo stamp =
        parse_signed_data(signed_data_of(token->values[0], kTokenMessages), false);
    facts.has_countersigner = true;
    // This is the token's genTime, which parse_signed_data puts in place of the signer's own
    // signing time.
    facts.countersigned_time = stamp.signer.signing_time;
    facts.has_countersigned_time = stamp.signer.has_signing_time;
  }
}

}  // namespace

// Unwraps a ContentInfo: the OID must be SignedData and the element is the first child of the
// explicit [0]. Each step has its own message from the caller. The OID is tested before the size,
// so a wrong type without content is reported as the wrong type.
Tlv signed_data_of(const Tlv& content_info, const ContentInfoMessages& messages) {
  const std::vector<Tlv> parts = der_children(content_info);
  if (parts.empty()) throw ParseFail(messages.empty);
  if (!is_oid(parts[0], oid::kSignedData)) throw ParseFail(messages.not_signed_data);
  if (parts.size() < 2 || !is_context(parts[1], 0)) throw ParseFail(messages.no_content);
  const std::vector<Tlv> content = der_children(parts[1]);
  if (content.empty()) throw ParseFail(messages.content_empty);
  return content[0];
}

std::vector<Attribute> parse_attributes(const Tlv* set) {
  std::vector<Attribute> attributes;
  // An absent optional set counts as an empty one, so callers pass null instead of branching.
  if (!set) return attributes;
  // Where each type stands in the list: a set may hold any number of distinct
  // types, and searching the list for each would take quadratic time.
  std::unordered_map<std::string, size_t> positions;
  for (const Tlv& element : der_children(*set)) {
    const std::vector<Tlv> parts = der_children(element);
    if (parts.size() < 2) throw ParseFail("attr");
    // Braces evaluate left to right, so a bad OID is reported before a bad value set.
    Attribute attribute{der_oid(parts[0]), der_children(parts[1])};
    // Runs before duplicates are merged, so values that a later element replaces are checked as
    // well.
    check_attribute_values(attribute);
    // The stored index is where push_back will put a new type. For types A, B, A the positions are
    // A = 0 and B = 1; the third element adds nothing and replaces the values at 0, leaving A, B.
    const auto [position, added] = positions.try_emplace(attribute.oid, attributes.size());
    if (added) {
      attributes.push_back(std::move(attribute));
    } else {
      // The later values win, in the earlier place.
      attributes[position->second].values = std::move(attribute.values);
    }
  }
  return attributes;
}

// Checks the fields of one signer and gathers the facts the summary needs. The role decides which
// content type is accepted, whether a signing time is required, whether a countersignature is
// allowed and whether the Authenticode attributes are read.
SignerFacts parse_signer_info(const Tlv& signer_info, SignerRole role) {
  // Countersignatures may carry countersignatures of their own.
  NestingGuard level;
  const std::vector<Tlv> parts = der_children(signer_info);
  if (parts.size() < 5) throw ParseFail("signerinfo short");
  if (!is_universal(parts[1], kTagSequence)) throw ParseFail("sid is subject_key_identifier");
  if (der_children(parts[1]).size() < 2) throw ParseFail("issuer and serial");

  // Signed attributes are optional in the layout and shift what follows. With them the algorithm
  // is parts[4], the signature parts[5] and the unsigned set parts[6]; without them these are 3, 4
  // and 5. Two fields past the shift are required, the unsigned set is not.
  const bool has_signed_attributes = is_context(parts[3], 0);
  const size_t first_after = has_signed_attributes ? 4 : 3;
  if (parts.size() < first_after + 2) throw ParseFail("signerinfo fields");
  const Tlv& signature_algorithm = parts[first_after];
  const Tlv& signature = parts[first_after + 1];
  const Tlv* unsigned_set = nullptr;
  if (parts.size() > first_after + 2 && is_context(parts[first_after + 2], 1)) {
    unsigned_set = &parts[first_after + 2];
  }

  const std::vector<Tlv> algorithm = der_children(signature_algorithm);
  if (algorithm.empty()) throw ParseFail("signature algorithm");
  der_oid(algorithm[0]);
  if (!is_universal(signature, kTagOctetString)) throw ParseFail("signature");

  const std::vector<Attribute> signed_attributes =
      parse_attributes(has_signed_attributes ? &parts[3] : nullptr);
  const Attribute* content_type = find_attribute(signed_attributes, oid::kContentType);
  const Attribute* message_digest = find_attribute(signed_attributes, oid::kMessageDigest);
  const Attribute* signing_time = find_attribute(signed_attributes, oid::kSigningTime);
  // Without signed attributes the list is empty, so such a signer fails here. A countersignature
  // must also carry its time, as that is what the outer signer takes from it.
  if (!content_type || !message_digest || (role == SignerRole::Countersignature && !signing_time)) {
    throw ParseFail("required attribute missing");
  }

  const std::vector<Attribute> unsigned_attributes = parse_attributes(unsigned_set);
  check_digest_algorithm(parts[2]);

  if (message_digest->values.size() != 1) throw ParseFail("message digest count");
  if (content_type->values.size() != 1) throw ParseFail("content type count");
  const std::string type = der_oid(content_type->values[0]);
  // A countersignature's content type must decode but may be any OID.
  if ((role == SignerRole::Authenticode && type != oid::kSpcIndirectDataContent) ||
      (role == SignerRole::Timestamp && type != oid::kTstInfo)) {
    throw ParseFail("unexpected content type");
  }

  SignerFacts facts;
  if (signing_time) {
    if (signing_time->values.size() != 1) throw ParseFail("signing time count");
    facts.signing_time = der_time(signing_time->values[0]);
    facts.has_signing_time = true;
  }

  if (const Attribute* counter = find_attribute(unsigned_attributes, oid::kCountersignature)) {
    if (counter->values.size() != 1) throw ParseFail("countersigner count");
    if (role == SignerRole::Timestamp) throw ParseFail("countersigner in rfc3161");
    const SignerFacts countersigner =
        parse_signer_info(counter->values[0], SignerRole::Countersignature);
    facts.has_countersigner = true;
    facts.countersigned_time = countersigner.signing_time;
    facts.has_countersigned_time = countersigner.has_signing_time;
  }

  // Program names, nested signatures and tokens count only for an Authenticode signer; in the
  // other roles these attributes get no more than the checks in parse_attributes.
  if (role == SignerRole::Authenticode) {
    read_authenticode_attributes(signed_attributes, unsigned_attributes, facts);
  }
  return facts;
}

}  // namespace ember
