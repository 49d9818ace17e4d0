/*
 * Checks the hash, hex, base64url, CRC-32 and UTF-8 helpers against known answers. digest_cases()
 * feeds the hash tests: SHA-256 is checked in one call, through its class whole and in pieces, and
 * through the raw block functions on padding built here; SHA-1 through its class in pieces. The
 * routes share their expected digests, so a length that fails in one route alone narrows down
 * where to look.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/internal/sha256_compress.hpp"
#include "foundation/sha1.hpp"
#include "foundation/sha256.hpp"

namespace av {
namespace {

struct DigestCase {
  std::string message;
  const char* sha256;
  const char* sha1;
};

// Published FIPS 180-4 vectors and messages of 'a' repeated around the block edges.
std::vector<DigestCase> digest_cases() {
  // A block is 64 bytes and the padding takes at least 9, one marker byte and an 8-byte length. So
  // 55 bytes still fit one block (55 + 1 + 8 = 64) and 56 spill into a second, while 63, 64 and 65
  // lie around a full block of message.
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
       "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
       "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
       "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
       "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0",
       "11655326c708d70319be2610e8a57d9a5b959d3b"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
}

std::string hex_of(const std::string& bytes) {
  return to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

/// Hashes `message` through the class in pieces cycling through `sizes`.
template <class Hash>
std::string hash_in_pieces(const std::string& message, const std::vector<size_t>& sizes) {
  Hash hash;
  size_t off = 0;
  // An empty message makes no update() call, so finish() must work on a fresh object. An empty
  // size list would divide by zero, and one of zeros alone would never end. With {1, 0, 63, 0, 64,
  // 65} a 65-byte message goes in as 1, 0, 63, 0 and 1 bytes.
  for (size_t i = 0; off < message.size(); ++i) {
    const size_t take = std::min(sizes[i % sizes.size()], message.size() - off);
    hash.update(message.data() + off, take);
    off += take;
  }
  return to_hex(hash.finish());
}

// Pieces of 63 and 65 shift against the block edge, 64 stays on it. In the mixed list 1 + 63
// completes a block exactly, and the zero-length updates must change nothing.
const std::vector<std::vector<size_t>> kPieceSizes = {{1}, {63}, {64}, {65}, {1, 0, 63, 0, 64, 65}};

TEST(Sha256, OneShotAndIncrementalMatchPublishedDigests) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.message.size());
    EXPECT_EQ(to_hex(sha256(c.message.data(), c.message.size())), c.sha256);
    Sha256 whole;
    whole.update(c.message.data(), c.message.size());
    EXPECT_EQ(to_hex(whole.finish()), c.sha256);
    for (const auto& sizes : kPieceSizes) {
      EXPECT_EQ(hash_in_pieces<Sha256>(c.message, sizes), c.sha256);
    }
  }
}

// Each compression path on its own, through the raw block interface.
void check_compression(internal::Sha256CompressFn compress) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.message.size());
    std::string padded = c.message;
    // The marker byte is followed by zeros up to 8 bytes short of a block end. 55 bytes need no
    // zeros and end as one block; 56 become 57, take 63 zeros to reach 120 and end as two blocks.
    padded.push_back('\x80');
    while (padded.size() % 64 != 56) padded.push_back('\0');
    // The length is that of the unpadded message in bits, highest byte first: "abc" gives 24, so
    // seven zero bytes and then 0x18.
    const uint64_t bits = uint64_t{c.message.size()} * 8;
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<char>(bits >> (8 * i)));
    uint32_t state[8];
    std::copy(std::begin(internal::kSha256Init), std::end(internal::kSha256Init), state);
    compress(state, reinterpret_cast<const uint8_t*>(padded.data()), padded.size() / 64);
    std::string digest;
    // The digest is the state words written highest byte first, whatever the machine's byte order:
    // 0xba7816bf becomes ba 78 16 bf.
    for (uint32_t word : state) {
      for (int shift = 24; shift >= 0; shift -= 8) digest.push_back(static_cast<char>(word >> shift));
    }
    EXPECT_EQ(hex_of(digest), c.sha256);
  }
}

TEST(Sha256, PortableCompression) { check_compression(internal::sha256_compress_portable); }

TEST(Sha256, ShaExtensionCompression) {
  // The skip returns before the call below, as running these instructions on a CPU without them
  // would kill the test program.
  if (!internal::cpu_has_sha_extensions()) GTEST_SKIP() << "CPU has no SHA extensions";
  check_compression(internal::sha256_compress_sha_ni);
}

TEST(Sha1, MatchesPublishedDigestsInAnyPieces) {
  for (const auto& c : digest_cases()) {
    SCOPED_TRACE(c.message.size());
    for (const auto& sizes : kPieceSizes) EXPECT_EQ(hash_in_pieces<Sha1>(c.message, sizes), c.sha1);
  }
  Sha1 empty;
  EXPECT_EQ(to_hex(empty.finish()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Encoding, ToHexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(to_hex({0x00, 0x0f, 0xab, 0xcd, 0xef, 0xff}), "000fabcdefff");
}

TEST(Encoding, Base64UrlWithoutPadding) {
  // The last case covers both characters that differ from plain base64: fb ff splits into the
  // 6-bit values 62, 63 and 60, which are '-', '_' and '8'.
  const struct {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(b64url_encode(c.in.data(), c.in.size()), c.out) << c.in;
}

TEST(Encoding, Crc32ChainsAcrossPieces) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(crc32("123456789", 9, 0), 0xCBF43926u);
  EXPECT_EQ(crc32(text.data(), text.size(), 0), 0x414FA339u);
  // The sum so far goes back in as the start value, so 10 bytes and then 33 must give the sum of
  // all 43.
  const uint32_t first = crc32(text.data(), 10, 0);
  EXPECT_EQ(crc32(text.data() + 10, text.size() - 10, first), 0x414FA339u);
  EXPECT_EQ(crc32(text.data(), 0, 0x12345678u), 0x12345678u);
}

TEST(Encoding, Utf8Validity) {
  // An overlong form spends more bytes than its value needs: C0 AF carries the bits 00000 101111,
  // which is 0x2F, the one-byte "/".
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain /home/user/file.exe", true},
      {"\xC3\xA9t\xC3\xA9", true},                  // two-byte forms
      {"\xE2\x82\xAC \xEF\xBF\xBD", true},          // three-byte forms, U+FFFD
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true},  // four-byte forms up to U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xFF", false},                          // never a UTF-8 byte
      {"\x80", false},                          // stray continuation byte
      {"\xC3", false},                          // truncated at the end
      {"\xE2\x82", false},                      // truncated three-byte form
      {"\xC3(", false},                         // continuation byte missing
      {"\xC0\xAF", false},                      // overlong "/"
      {"\xE0\x80\xAF", false},                  // overlong three-byte form
      {"\xF0\x80\x80\xAF", false},              // overlong four-byte form
      {"\xED\xA0\x80", false},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", false},              // U+110000
      {"\xF5\x80\x80\x80", false},              // lead byte past U+10FFFF
      {"ok\xE2\x82\xACok\xE2\x28\xA1", false},  // bad byte after valid text
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace av
