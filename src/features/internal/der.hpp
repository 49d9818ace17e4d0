#pragma once

// Reader of DER and the BER forms that real Authenticode signatures use
// (indefinite lengths, constructed OCTET STRINGs, non-minimal lengths).
// Every structure error throws ember::ParseFail with a short message.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "features/internal/authenticode_errors.hpp"
#include "foundation/byte_view.hpp"

namespace ember {

/// One element as read. It never owns memory: `data` points into the buffer
/// it was read from, which must outlive it.
struct Tlv {
  int32_t tag_class = 0;  ///< 0 universal, 1 application, 2 context-specific, 3 private
  bool constructed = false;
  uint32_t tag = 0;
  const uint8_t* data = nullptr;  ///< first content byte
  uint64_t length = 0;  ///< content bytes; for the indefinite form, those before the end marker
  uint64_t total = 0;   ///< header + content (+ the two end-of-contents bytes)
  bool indefinite = false;
};

/// The content bytes of an element, as a bounded view.
inline av::ByteView content_of(const Tlv& t) {
  return av::ByteView(t.data, static_cast<size_t>(t.length));
}

/// Universal tag numbers the reader compares.
inline constexpr uint32_t kTagInteger = 2;
inline constexpr uint32_t kTagBitString = 3;
inline constexpr uint32_t kTagOctetString = 4;
inline constexpr uint32_t kTagNull = 5;
inline constexpr uint32_t kTagOid = 6;
inline constexpr uint32_t kTagUtf8String = 12;
inline constexpr uint32_t kTagSequence = 16;
inline constexpr uint32_t kTagSet = 17;
inline constexpr uint32_t kTagNumericString = 18;
inline constexpr uint32_t kTagPrintableString = 19;
inline constexpr uint32_t kTagT61String = 20;
inline constexpr uint32_t kTagIa5String = 22;
inline constexpr uint32_t kTagUtcTime = 23;
inline constexpr uint32_t kTagGeneralizedTime = 24;
inline constexpr uint32_t kTagVisibleString = 26;
inline constexpr uint32_t kTagUniversalString = 28;
inline constexpr uint32_t kTagBmpString = 30;

inline constexpr int32_t kClassUniversal = 0;
inline constexpr int32_t kClassContext = 2;

/// Deepest nesting the whole reader follows at once, counted across nested
/// indefinite lengths, nested OCTET STRING pieces, nested signatures and
/// countersignatures together. Deeper input throws ParseFail("nesting too deep")
/// instead of exhausting the stack; real signatures nest a handful of levels.
inline constexpr int kMaxNestingDepth = 128;

/// Holds one level of the reader's shared nesting budget for its lifetime.
/// The count lives per thread, so concurrent summaries do not interfere, and
/// it is back to zero whenever no reader frame is active.
class NestingGuard {
 public:
  NestingGuard();
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

/// Most elements the reader lists or walks while it reads one certificate-
/// table entry, all reads together. A listed child takes a record of some 48
/// bytes although it may take only 2 bytes of the file, and every level that
/// reads a nested indefinite-length element walks its subtree again, so a
/// crafted entry could otherwise cost gigabytes or minutes; beyond the budget
/// reading throws ParseFail("too many elements"). Real signatures read a few
/// thousand elements.
inline constexpr int64_t kMaxListedElements = 4'000'000;

/// Gives the calling thread an element budget of kMaxListedElements for its
/// lifetime (restoring the previous one afterwards); without an active budget
/// listings are not counted.
class ElementBudget {
 public:
  ElementBudget();
  ~ElementBudget();
  ElementBudget(const ElementBudget&) = delete;
  ElementBudget& operator=(const ElementBudget&) = delete;

 private:
  int64_t saved_;
};

/// The digest algorithms an AlgorithmIdentifier may name: MD5, SHA-1,
/// SHA-256, SHA-384, SHA-512.
inline constexpr std::array<std::string_view, 5> accepted_digest_oids = {
    "1.2.840.113549.2.5", "1.3.14.3.2.26", "2.16.840.1.101.3.4.2.1", "2.16.840.1.101.3.4.2.2",
    "2.16.840.1.101.3.4.2.3"};

/// Reads the element starting at `p`, with `end` one past the last readable
/// byte, into `t` (cleared first) and returns it.
Tlv& der_read(Tlv& t, const uint8_t* p, const uint8_t* end);

/// The children of a constructed element, in encoding order.
std::vector<Tlv> der_children(const Tlv& t);

/// Appends an OCTET STRING's content to `out`, joining constructed pieces.
void der_octets(const Tlv& t, std::vector<uint8_t>& out);

/// The dotted decimal text of an OBJECT IDENTIFIER.
std::string der_oid(const Tlv& t);

/// Whether `t` is an OBJECT IDENTIFIER whose text is `oid`; anything that is
/// not an OBJECT IDENTIFIER at all simply does not match.
bool is_oid(const Tlv& t, std::string_view oid);

/// Whether `t` is universal with tag number `tag`.
inline bool is_universal(const Tlv& t, uint32_t tag) {
  return t.tag_class == kClassUniversal && t.tag == tag;
}

/// Whether `t` is context-specific with tag number `tag`.
inline bool is_context(const Tlv& t, uint32_t tag) {
  return t.tag_class == kClassContext && t.tag == tag;
}

/// Throws unless `t` is an AlgorithmIdentifier naming an accepted digest
/// with absent, NULL or empty parameters.
void check_digest_algorithm(const Tlv& t);

/// A UTCTime or GeneralizedTime as seconds since 1970-01-01T00:00:00Z,
/// fraction included.
double der_time(const Tlv& t);

/// Throws when a universal primitive string or time holds content that is
/// not valid for its type; other elements pass.
void decode_der_string(const Tlv& t);

/// Checks every string in the tree below `t`; with `general_names`, also
/// that the rfc822Name, dNSName and URI forms of GeneralName are ASCII.
/// Callers pass depth 0; nesting that reaches depth 65 throws "too deep".
void check_strings(const Tlv& t, int32_t depth, bool general_names);

/// Appends the code point in its 1- to 4-byte UTF-8 form, unchecked.
void append_utf8(std::string& out, uint32_t cp);

/// An element read from a private copy of some bytes (an unwrapped OCTET
/// STRING, an extension value). The copy and the element live and die
/// together: the object can be neither copied nor moved, so the element's
/// view can never outlive the bytes it points into.
class OwnedElement {
 public:
  /// Takes `bytes` (which must not be empty) and reads one element from them;
  /// bytes after that element are ignored.
  explicit OwnedElement(std::vector<uint8_t> bytes);
  OwnedElement(const OwnedElement&) = delete;
  OwnedElement& operator=(const OwnedElement&) = delete;

  const Tlv& tlv() const { return tlv_; }

 private:
  const std::vector<uint8_t> bytes_;
  Tlv tlv_;
};

}  // namespace ember
