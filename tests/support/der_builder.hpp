#pragma once

// Assembles DER and BER elements byte by byte, so tests can build both
// well-formed structures and every kind of malformation.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace av::test::der {

using Bytes = std::vector<uint8_t>;

/// Identifier octets: class bits, the constructed bit and a tag number below 31.
inline constexpr uint8_t kUniversal = 0x00;
inline constexpr uint8_t kContext = 0x80;
inline constexpr uint8_t kConstructed = 0x20;

/// Bytes from text written as hexadecimal pairs, spaces allowed ("30 03 02 01 05").
Bytes hex(std::string_view text);
/// The bytes of a text as they are.
Bytes text_bytes(std::string_view text);
/// Concatenation.
Bytes cat(std::initializer_list<Bytes> parts);
Bytes cat(const std::vector<Bytes>& parts);

/// Definite length octets in their shortest form.
Bytes length_octets(uint64_t length);
/// One element with a definite length in its shortest form.
Bytes tlv(uint8_t identifier, const Bytes& content);
/// One element whose definite length uses exactly `count` length octets
/// (long form, leading zero octets allowed: a non-minimal BER length).
Bytes tlv_long_length(uint8_t identifier, const Bytes& content, size_t count);
/// One element in the indefinite-length form, end-of-contents marker included.
Bytes tlv_indefinite(uint8_t identifier, const Bytes& content);

Bytes seq(std::initializer_list<Bytes> children);
Bytes seq(const std::vector<Bytes>& children);
Bytes set(std::initializer_list<Bytes> children);
Bytes set(const std::vector<Bytes>& children);
/// Context-specific [number], constructed unless `constructed` is false.
Bytes ctx(uint8_t number, const Bytes& content, bool constructed = true);

/// OBJECT IDENTIFIER from dotted text.
Bytes oid(std::string_view dotted);
/// Non-negative INTEGER in its shortest two's-complement form.
Bytes integer(uint64_t value);
Bytes null();
Bytes octet_string(const Bytes& content);
/// BIT STRING with no unused bits.
Bytes bit_string(const Bytes& content);
/// A primitive universal string or time of type `tag` holding `text` as it is.
Bytes string(uint8_t tag, std::string_view text);
Bytes utf8_string(std::string_view text);
Bytes printable_string(std::string_view text);
Bytes ia5_string(std::string_view text);
/// BMPString from UTF-16 code units, written big-endian.
Bytes bmp_string(std::u16string_view units);
Bytes utc_time(std::string_view text);
Bytes generalized_time(std::string_view text);

/// Nests `inner` in `depth` definite-length SEQUENCEs.
Bytes nested_sequences(const Bytes& inner, size_t depth);

}  // namespace av::test::der
