// How the local server frames a request before the HTTP library parses it:
// where the head ends, the body length it announces, and the ranges it hides.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "frontend/internal/request_head.hpp"

namespace av::internal {
namespace {

TEST(RequestHeadSize, EndsAtTheFirstLineThatIsExactlyCrLf) {
  const struct {
    const char* name;
    std::string bytes;
    size_t size;  // 0: no end yet
  } cases[] = {
      {"Headers", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"NoHeaders", "GET / HTTP/1.1\r\n\r\n", 18},
      {"BodyFollows", "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody", 38},
      {"NextRequestFollows", "GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 18},
      {"NotYet", "GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"NotYetHalfTheEnd", "GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      // The library skips a line that ends in a bare "\n", even an empty one.
      {"AfterABareLfLine", "GET / HTTP/1.1\r\nA: b\n\r\nbody", 23},
      {"NotAtAnEmptyBareLfLine", "GET / HTTP/1.1\r\nA: b\r\n\nC: d\r\n\r\n", 31},
      {"NotAtTwoBareLfs", "GET / HTTP/1.1\r\nA: b\n\nC: d\r\n", 0},
      // The request line is the first line, whatever it holds.
      {"EmptyRequestLine", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 4},
      {"Nothing", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_head_size(c.bytes), c.size) << c.name;
    // Grown a byte at a time, each call told what the one before searched:
    // the end is found as soon as it is there, and only then.
    size_t searched = 0;
    for (size_t n = 1; n <= c.bytes.size(); ++n) {
      const size_t found = request_head_size(std::string_view(c.bytes).substr(0, n), searched);
      EXPECT_EQ(found, c.size != 0 && n >= c.size ? c.size : 0) << c.name << " at " << n;
      if (found != 0) break;
      searched = n;
    }
  }
}

TEST(BodyFraming, TakesOnlyOnePlainDecimalLength) {
  const std::string start = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:1\r\n";
  const struct {
    const char* name;
    std::string lines;
    bool valid;
    uint64_t length;
  } cases[] = {
      {"None", "", true, 0},
      {"Plain", "Content-Length: 5\r\n", true, 5},
      {"Zero", "Content-Length: 0\r\n", true, 0},
      {"AnyCaseNoSpace", "content-LENGTH:12\r\n", true, 12},
      {"SpacesAround", "Content-Length: \t 5 \t\r\n", true, 5},
      {"LeadingZeros", "Content-Length: 007\r\n", true, 7},
      {"Largest", "Content-Length: 18446744073709551615\r\n", true, UINT64_MAX},
      {"OtherNamesAlike", "X-Content-Length: abc\r\nContent-Lengths: x\r\n", true, 0},
      {"Letters", "Content-Length: abc\r\n", false, 0},
      {"DigitsThenLetters", "Content-Length: 2abc\r\n", false, 0},
      {"List", "Content-Length: 2, 500\r\n", false, 0},
      {"SameValueListed", "Content-Length: 2,2\r\n", false, 0},
      {"TwoValues", "Content-Length: 2\r\nContent-Length: 500\r\n", false, 0},
      {"SameValueTwice", "Content-Length: 2\r\ncontent-length: 2\r\n", false, 0},
      {"Plus", "Content-Length: +2\r\n", false, 0},
      {"Minus", "Content-Length: -2\r\n", false, 0},
      {"Hexadecimal", "Content-Length: 0x2\r\n", false, 0},
      {"Exponent", "Content-Length: 1e3\r\n", false, 0},
      {"Spaced", "Content-Length: 2 2\r\n", false, 0},
      {"Empty", "Content-Length:\r\n", false, 0},
      {"Blank", "Content-Length:  \r\n", false, 0},
      // The library decodes "%32" to "2".
      {"Escaped", "Content-Length: %32\r\n", false, 0},
      {"CarriageReturn", "Content-Length: 2\r\r\n", false, 0},
      {"AboveUint64", "Content-Length: 18446744073709551616\r\n", false, 0},
      {"Overflowing", "Content-Length: 99999999999999999999999999\r\n", false, 0},
      // The library skips a line that ends in a bare "\n"; a client means it.
      {"OnABareLfLine", "Content-Length: 2abc\n", false, 0},
      {"PlainOnABareLfLine", "Content-Length: 3\n", true, 3},
      {"BareLfLineAndAnother", "Content-Length: 3\nContent-Length: 3\r\n", false, 0},
      {"SpaceBeforeColon", "Content-Length : 5\r\n", false, 0},
      {"TabBeforeColon", "Transfer-Encoding\t: chunked\r\n", false, 0},
      {"FoldedLine", "Content-Length: 5\r\n 6\r\n", false, 0},
      {"FoldedWithTab", "X-A: b\r\n\tContent-Length: 5\r\n", false, 0},
  };
  for (const auto& c : cases) {
    const std::string head = start + c.lines + "\r\n";
    ASSERT_EQ(request_head_size(head), head.size()) << c.name;
    const BodyFraming framing = body_framing(head);
    EXPECT_EQ(framing.valid, c.valid) << c.name;
    EXPECT_EQ(framing.length, c.length) << c.name;
  }
  // Only header lines count: not the request line, nor what follows the head.
  EXPECT_TRUE(body_framing("GET /Content-Length:x HTTP/1.1\r\nContent-Length: 1\r\n\r\n").valid);
  EXPECT_EQ(body_framing("GET / HTTP/1.1\r\n\r\nContent-Length: x\r\n\r\n").length, 0u);
  EXPECT_TRUE(body_framing("GET / HTTP/1.1\r\n\r\nContent-Length: x\r\n\r\n").valid);
}

TEST(HideRanges, RenamesEveryRangeLineAndNothingElse) {
  const std::string head =
      "GET /range: HTTP/1.1\r\n"
      "Range: bytes=0-1\r\n"
      "If-Range: x\r\n"
      "range:items=0-1\r\n"
      "RANGE: bytes=x\n"
      "Range : bytes=5-1\r\n"
      "X-Range: bytes=0-\r\n"
      "Ranges: y\r\n"
      "\r\n"
      "Range: after the head\r\n";
  const std::string expected =
      "GET /range: HTTP/1.1\r\n"
      "Xange: bytes=0-1\r\n"
      "If-Range: x\r\n"
      "Xange:items=0-1\r\n"
      "XANGE: bytes=x\n"
      "Range : bytes=5-1\r\n"
      "X-Range: bytes=0-\r\n"
      "Ranges: y\r\n"
      "\r\n"
      "Range: after the head\r\n";
  std::vector<char> bytes(head.begin(), head.end());
  hide_ranges(bytes);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

}  // namespace
}  // namespace av::internal
