/*
 * Checks the form and freshness of random_hex() output and holds now_ms() against the C library's
 * clock.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>

#include "foundation/identifiers.hpp"

namespace av {
namespace {

TEST(RandomHex, GivesTwoLowercaseDigitsPerByte) {
  for (size_t n : {0u, 1u, 6u, 8u, 12u, 24u}) {
    SCOPED_TRACE(n);
    const std::string text = random_hex(n);
    EXPECT_EQ(text.size(), 2 * n);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

TEST(RandomHex, DrawsFreshValues) {
  // 64 draws of 128 bits: any repeat means the device is not consulted per call.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) seen.insert(random_hex(16));
  EXPECT_EQ(seen.size(), 64u);
}

TEST(NowMs, AgreesWithTheSecondsClock) {
  // std::time() drops the fraction, so the upper bound adds a second: at 10.4 s the bounds are
  // 10000 and 11000, around 10400.
  const int64_t before = static_cast<int64_t>(std::time(nullptr)) * 1000;
  const int64_t now = now_ms();
  const int64_t after = (static_cast<int64_t>(std::time(nullptr)) + 1) * 1000;
  EXPECT_GE(now, before);
  EXPECT_LT(now, after);
}

}  // namespace
}  // namespace av
