/*
 * Checks how match_threat_path() turns a displayed path back into one of the known paths, whose
 * bytes may not be valid UTF-8. A table drives it: one match gives Found with the real bytes, none
 * gives AsGiven with the text unchanged, and two different paths that display alike give Ambiguous
 * with an empty path.
 */
#include "app/internal/threat_paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace av::internal {
namespace {

using Kind = ThreatPathMatch::Kind;

TEST(ThreatPaths, TextMapsToTheOneKnownPathThatShowsAsIt) {
  // Neither FF nor FE can occur in UTF-8, so each is shown as its own U+FFFD (EF BF BD): two bad
  // bytes, two replacement characters.
  const std::string odd = "/f/bad\xFF\xFEname";
  const std::string shown = "/f/bad\xEF\xBF\xBD\xEF\xBF\xBDname";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> known;
    Kind kind;
    std::string path;
  };
  const Case cases[] = {
      {"nothing known", shown, {}, Kind::AsGiven, shown},
      {"no known path shows so", "/f/other", {odd, "/f/plain"}, Kind::AsGiven, "/f/other"},
      {"a plain path is itself", "/f/plain", {odd, "/f/plain"}, Kind::Found, "/f/plain"},
      {"odd bytes shown replaced", shown, {"/f/plain", odd}, Kind::Found, odd},
      {"one file listed twice", shown, {odd, odd}, Kind::Found, odd},
      {"a replaced byte is no byte of its own",
       "/f/bad\xEF\xBF\xBDname",
       {odd},
       Kind::AsGiven,
       "/f/bad\xEF\xBF\xBDname"},
      {"two files that show alike",
       "/f/x\xEF\xBF\xBD",
       {"/f/x\xFF", "/f/x\xFE"},
       Kind::Ambiguous,
       ""},
      {"a found file named as the other shows", shown, {odd, shown}, Kind::Ambiguous, ""},
  };
  for (const Case& c : cases) {
    const ThreatPathMatch match = match_threat_path(c.text, c.known);
    EXPECT_EQ(match.kind, c.kind) << c.name;
    EXPECT_EQ(match.path, c.path) << c.name;
  }
}

}  // namespace
}  // namespace av::internal
