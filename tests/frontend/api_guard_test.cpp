// The request guard of the local API: the exact host, the token from the
// header or the first "t" query value, and what is answered before routing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/files.hpp"
#include "frontend/api_fixture.hpp"
#include "frontend/http_api.hpp"

namespace av::test {
namespace {

struct GuardCase {
  const char* name;
  std::string method;
  /// "$" stands for the token, "#" for the port.
  std::string target;
  std::string host;  // empty: no Host header at all
  std::string token_header;
  int status;
  /// The expected body's start; "-" for an empty body.
  std::string body;
};

std::string fill(std::string text, const std::string& token, int port) {
  for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, token);
  for (size_t at; (at = text.find('#')) != std::string::npos;)
    text.replace(at, 1, std::to_string(port));
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

TEST_F(ApiTest, GuardAdmitsOnlyTheExactHostWithTheToken) {
  const std::string forbidden = R"({"error":"forbidden"})";
  const GuardCase cases[] = {
      {"HeaderToken", "GET", "/api/state", "127.0.0.1:#", "$", 200, "{"},
      {"QueryToken", "GET", "/api/state?t=$", "127.0.0.1:#", "", 200, "{"},
      {"Localhost", "GET", "/api/state", "localhost:#", "$", 200, "{"},
      {"LocalhostInCapitals", "GET", "/api/state", "LOCALHOST:#", "$", 403, "-"},
      {"HostWithoutPort", "GET", "/api/state", "127.0.0.1", "$", 403, "-"},
      {"OtherPort", "GET", "/api/state", "127.0.0.1:1", "$", 403, "-"},
      {"OtherName", "GET", "/api/state", "rebound.example:#", "$", 403, "-"},
      {"NoHost", "GET", "/api/state", "", "$", 403, "-"},
      {"PageNeedsTheHostToo", "GET", "/", "evil.example", "", 403, "-"},
      {"PageWithoutToken", "GET", "/", "127.0.0.1:#", "", 200, "<!doctype html>"},
      {"NoToken", "GET", "/api/state", "127.0.0.1:#", "", 403, forbidden},
      {"WrongToken", "GET", "/api/state", "127.0.0.1:#", "0123", 403, forbidden},
      {"TokenInCapitals", "GET", "/api/state", "127.0.0.1:#", "UPPER", 403, forbidden},
      {"WrongHeaderRightQuery", "GET", "/api/state?t=$", "127.0.0.1:#", "x", 403, forbidden},
      {"FirstQueryValueWrong", "GET", "/api/state?t=x&t=$", "127.0.0.1:#", "", 403, forbidden},
      {"FirstQueryValueRight", "GET", "/api/state?t=$&t=x", "127.0.0.1:#", "", 200, "{"},
      {"ActionWithoutToken", "POST", "/api/quit", "127.0.0.1:#", "", 403, forbidden},
      {"UnknownApiPathWithoutToken", "GET", "/api/nothing", "127.0.0.1:#", "", 403, forbidden},
      {"UnknownApiPath", "GET", "/api/nothing", "127.0.0.1:#", "$", 404, "-"},
      {"UnknownPath", "GET", "/nothing", "127.0.0.1:#", "", 404, "-"},
      {"UnknownMethod", "DELETE", "/api/state", "127.0.0.1:#", "$", 404, "-"},
      {"UnknownMethodWithoutToken", "PUT", "/api/state", "127.0.0.1:#", "", 403, forbidden},
  };
  for (const GuardCase& c : cases) {
    std::string request = c.method + " " + fill(c.target, token, port) + " HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + fill(c.host, token, port) + "\r\n";
    if (c.token_header == "UPPER") {
      request += "X-AV-Token: " + upper(token) + "\r\n";
    } else if (!c.token_header.empty()) {
      request += "X-AV-Token: " + fill(c.token_header, token, port) + "\r\n";
    }
    request += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const RawReply reply = raw_request(port, request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (c.body == "-") {
      EXPECT_EQ(reply.body, "") << c.name;
    } else {
      EXPECT_EQ(reply.body.rfind(c.body, 0), 0u) << c.name << ": " << reply.body;
    }
    // Only JSON replies of the routes carry the no-store header; refusals do not.
    const bool no_store = reply.head.find("Cache-Control: no-store") != std::string::npos;
    EXPECT_EQ(no_store, c.status == 200) << c.name;
  }
}

TEST_F(ApiTest, BodiesAreReadOnlyForAdmittedRequestsAndOnlyUpToALimit) {
  // Without the token the head alone is answered: the 5 MiB it announces never
  // come, and a server that waited for them would answer only after its timeout.
  const std::string head =
      "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: 5242880\r\nConnection: close\r\n";
  const RawReply refused = raw_request(port, head + "\r\n");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"forbidden"})");
  // With it, a body above the limit is refused whole, from the head: the
  // server closes the connection without reading the body, so the send of it
  // may be cut short.
  const RawExchange too_large =
      exchange_raw(port, head + "X-AV-Token: " + token + "\r\n\r\n" + std::string(5242880, ' '),
                   std::chrono::seconds(10));
  const std::vector<RawReply> too_large_replies = split_replies(too_large.received, nullptr);
  ASSERT_EQ(too_large_replies.size(), 1u) << too_large.received.substr(0, 300);
  EXPECT_EQ(too_large_replies[0].status, 413);
  EXPECT_TRUE(too_large.closed);
  const std::string small = R"({"note":")" + std::string(1000, 'x') + R"("})";
  EXPECT_EQ(call("POST", "/api/settings", small)["note"].get<std::string>().size(), 1000u);

  // Bodies whose size the limit cannot hold to: chunked (no length up front)
  // or compressed (a few KiB inflate to any size). Both are refused from the
  // head alone, as a server that read them would answer only after its timeout.
  const std::string admitted = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(port) + "\r\nX-AV-Token: " + token +
                               "\r\nConnection: close\r\n";
  const struct {
    std::string framing;
    int status;
  } unbounded[] = {
      {"Transfer-Encoding: chunked\r\n", 411},
      {"Content-Encoding: gzip\r\nContent-Length: 3000\r\n", 415},
      {"Content-Encoding: deflate\r\nContent-Length: 3000\r\n", 415},
  };
  for (const auto& c : unbounded) {
    const RawReply reply = raw_request(port, admitted + c.framing + "\r\n");
    EXPECT_EQ(reply.status, c.status) << c.framing;
    EXPECT_EQ(reply.body, "") << c.framing;
  }
}

TEST_F(ApiTest, AHeadOfEndlessHeaderLinesIsCutOff) {
  // Each header line is within the library's line limit, but their number has
  // none: a server that read them all would hold every byte in memory before
  // the guard ever ran. Sent with the token, so that only the head's size can
  // end it.
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  const std::string head = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nX-AV-Token: " + token + "\r\n";
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 8; ++i) text += "X-Fill: " + std::string(8000, 'a') + "\r\n";
    return text;
  }();
  constexpr size_t kFlood = 32 * 1024 * 1024;
  size_t sent = 0;
  bool broken = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size());
  while (!broken && sent < kFlood) {
    const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    broken = n <= 0;
    if (!broken) sent += static_cast<size_t>(n);
  }
  ::close(fd);
  // The server ends the connection long before the flood is through (what the
  // loopback buffers hold aside).
  EXPECT_TRUE(broken);
  EXPECT_LT(sent, kFlood / 2);
  // And goes on answering, also a head of a few dozen KiB.
  const RawReply large = raw_request(
      port, head + lines.substr(0, 4 * (lines.size() / 8)) + "Connection: close\r\n\r\n");
  EXPECT_EQ(large.status, 200);
}

TEST_F(ApiTest, PageCarriesItsPolicyAndTheEmbeddedDocument) {
  const httplib::Result page = client->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
            "'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
  // The page is the bytes of the source file, not a copy that could drift.
  EXPECT_EQ(page->body, read_file(std::filesystem::path(AV_PAGE_SOURCE)));
}

TEST(SameToken, ComparesWholeTexts) {
  const std::string token = "0123456789abcdef";
  EXPECT_TRUE(same_token(token, token));
  for (const std::string other : {"", "0123456789abcde", "0123456789abcdef0", "1123456789abcdef",
                                  "0123456789abcdee", "0123456789ABCDEF"}) {
    EXPECT_FALSE(same_token(other, token)) << other;
  }
}

TEST(MayOpenUrl, OnlyAddressesBelowAnHttpOrigin) {
  const struct {
    std::string origin;
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://updates.example", "https://updates.example/antivirus/notes", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/x?y=1", true},
      {"https://updates.example", "https://updates.example/", true},
      {"https://updates.example", "https://updates.example", false},
      {"https://updates.example", "https://updates.example.evil/x", false},
      {"https://updates.example", "https://other.example/x", false},
      {"https://updates.example", "https://updates.example/a b", false},
      {"https://updates.example", "https://updates.example/a\tb", false},
      {"https://updates.example", "https://updates.example/a\nb", false},
      {"https://updates.example", std::string("https://updates.example/a\x7f", 26), false},
      {"https://updates.example", std::string("https://updates.example/a\0b", 27), false},
      {"", "/etc/passwd", false},
      {"", "/", false},
      {"file://", "file:///etc/passwd", false},
      {"/usr/bin", "/usr/bin/xterm", false},
      {"HTTPS://updates.example", "HTTPS://updates.example/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_open_url(c.origin, c.url), c.allowed) << c.origin << " " << c.url;
  }
}

}  // namespace
}  // namespace av::test
