#include "frontend/page_origin.hpp"

#include <gtest/gtest.h>

namespace {

constexpr char kPage[] = "http://127.0.0.1:41234/?t=0123abcd";

TEST(SameOrigin, OnlyThePagesSchemeHostAndPortMatch) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:41234/", true},
      {"http://127.0.0.1:41234/api/state?t=x#top", true},
      {"HTTP://127.0.0.1:41234/upper-case-scheme", true},
      {"https://127.0.0.1:41234/", false},
      {"http://127.0.0.1:41235/", false},
      {"http://127.0.0.1:4123/", false},
      {"http://127.0.0.1/", false},
      {"http://localhost:41234/", false},
      {"http://127.0.0.2:41234/", false},
      {"http://127.0.0.1.example.com:41234/", false},
      {"http://127.0.0.1:41234@example.com/", false},
      {"http://example.com/?http://127.0.0.1:41234/", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<p>x</p>", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"http://127.0.0.1:99999/", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& [target, allowed] : cases) {
    EXPECT_EQ(av::same_origin(kPage, target), allowed) << target;
  }
}

TEST(SameOrigin, TheSchemesDefaultPortCountsAsWritten) {
  EXPECT_TRUE(av::same_origin("http://127.0.0.1/", "http://127.0.0.1:80/x"));
  EXPECT_TRUE(av::same_origin("https://127.0.0.1:443/", "https://127.0.0.1/x"));
  EXPECT_FALSE(av::same_origin("http://127.0.0.1/", "https://127.0.0.1:80/"));
}

TEST(SameOrigin, APageWithoutAHostMatchesNothing) {
  EXPECT_FALSE(av::same_origin("about:blank", "about:blank"));
  EXPECT_FALSE(av::same_origin("file:///tmp/page.html", "file:///tmp/page.html"));
  EXPECT_FALSE(av::same_origin("", ""));
}

}  // namespace
