/*
 * Pins down how JSON text is written and read: writing replaces bytes that are not UTF-8, parsing
 * answers a discarded value for text it refuses, and the getters return the caller's default for a
 * missing key or a wrong type. Parsing is checked with and without a filter, as both must refuse
 * the same kinds of text, and written text is parsed back to confirm json_text_as_read().
 */
#include "foundation/json.hpp"

#include <gtest/gtest.h>

namespace av::test {
namespace {

TEST(JsonText, ReplacesInvalidUtf8InsteadOfThrowing) {
  const nlohmann::json doc = {{"path", std::string("/tmp/bad\xFFname")}, {"n", 1}};
  // nlohmann::json keeps object keys sorted, so "n" comes before "path" although it was given
  // second. The one bad byte becomes the three bytes of U+FFFD.
  EXPECT_EQ(json_text(doc), "{\"n\":1,\"path\":\"/tmp/bad\xEF\xBF\xBDname\"}");
  EXPECT_EQ(json_text(nlohmann::json::array(), 2), "[]");
  EXPECT_EQ(json_text(nlohmann::json{{"a", {1, 2}}}, 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(ParseJson, GivesADiscardedValueForAnythingButOneValue) {
  for (const char* text : {"", "{", "{} x", "// c\n{}", "{\"a\":1,}"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_json(text).is_discarded());
  }
  EXPECT_EQ(parse_json(" {\"a\": [1]} ")["a"][0], 1);
}

TEST(ParseJson, RawNulAnywhereMakesTheTextInvalid) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string made with the s suffix keeps what follows a NUL; a plain literal would be cut
    // there, leaving valid JSON in "after a number".
    std::string text;
  };
  const Case cases[] = {
      {"alone", "\0"s},
      {"at the start", "\0{\"a\":1}"s},
      {"before the value", " \0 {\"a\":1}"s},
      {"in the middle", "{\"a\":\0 1}"s},
      {"between members", "{\"a\":1,\0\"b\":2}"s},
      {"after a complete value", "{\"a\":1}\0"s},
      {"after a value, garbage behind", "{\"a\":1}\0 trailing garbage"s},
      {"after a number", "42\0"s},
      {"inside a string", "{\"a\":\"x\0y\"}"s},
      {"inside a key", "{\"a\0b\":1}"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(parse_json(c.text).is_discarded());
    // This filter keeps every value and so discards nothing itself; the refusal must come from the
    // text.
    EXPECT_TRUE(parse_json(c.text, [](int, auto, auto&) { return true; }).is_discarded());
  }
  // The escaped form is the text's own NUL.
  EXPECT_EQ(parse_json(R"({"a":"x\u0000y"})")["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonTextAsRead, IsWhatAReaderOfTheWrittenDocumentGets) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string read;
  };
  const Case cases[] = {
      {"plain/path", "plain/path"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF\xFEname", "bad\xEF\xBF\xBD\xEF\xBF\xBDname"},
      {"cut\xC3", "cut\xEF\xBF\xBD"},
      {"quote\" and \\ and \n", "quote\" and \\ and \n"},
      {"nul\0inside"s, "nul\0inside"s},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_text_as_read(c.text), c.read) << c.text;
    // The same bytes a reader gets out of a whole document.
    EXPECT_EQ(parse_json(json_text({{"path", c.text}}))["path"].get<std::string>(), c.read);
  }
}

TEST(ParseJson, FilterDropsValuesAsTheyAreRead) {
  using Event = nlohmann::json::parse_event_t;
  int seen = 0;
  // Keeps the top array and its numbers below 10.
  const auto small_numbers = [&](int depth, Event event, nlohmann::json& parsed) {
    ++seen;
    // Depth 0 is the top array itself, and refusing it would discard the whole result. Of its
    // elements, 50 is too big, "x" is no number, and [2] and {"a": 3} arrive as start events
    // rather than values, so they go with all they hold.
    if (depth == 0) return true;
    return event == Event::value && parsed.is_number() && parsed.get<double>() < 10;
  };
  EXPECT_EQ(parse_json(R"([1, 50, "x", [2], {"a": 3}, 9])", small_numbers),
            nlohmann::json::parse("[1, 9]"));
  EXPECT_GT(seen, 6);
  // The same flags as without a filter: no comments, nothing after the value.
  EXPECT_TRUE(parse_json("[1] x", small_numbers).is_discarded());
  EXPECT_TRUE(parse_json("// c\n[1]", small_numbers).is_discarded());
}

TEST(ParseJson, RefusesTextNestedDeeperThanTheLimit) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_FALSE(parse_json(nested(kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth + 1)).is_discarded());
  // A million levels would otherwise be parsed, then overflow the stack when written.
  EXPECT_TRUE(parse_json(nested(1'000'000)).is_discarded());
  // Brackets inside strings, escaped quotes included, do not count.
  const std::string in_string = "[\"" + std::string(100, '[') + "\\\"{\"]";
  // The string holds 100 '[', an escaped quote and '{', 102 characters once read, inside a single
  // real level. Taking the escaped quote for the end of the string would count the '{' as a second
  // level.
  EXPECT_FALSE(json_nests_deeper_than(in_string, 1));
  EXPECT_EQ(parse_json(in_string)[0].get<std::string>().size(), 102u);
}

TEST(JsonGetters, FallBackWhenTheTypeIsWrong) {
  const nlohmann::json doc = nlohmann::json::parse(R"({
    "flag": true, "text": "x", "yes": "yes", "int": 5, "neg": -3, "real": 0.5, "huge": 18446744073709551615,
    "list": ["a", 1, "b"], "null": null
  })");
  EXPECT_TRUE(json_bool(doc, "flag", false));
  EXPECT_FALSE(json_bool(doc, "yes", false));
  EXPECT_TRUE(json_bool(doc, "missing", true));
  EXPECT_EQ(json_number(doc, "int", 0.8), 5.0);
  EXPECT_EQ(json_number(doc, "real", 0.8), 0.5);
  EXPECT_EQ(json_number(doc, "text", 0.8), 0.8);
  EXPECT_EQ(json_int(doc, "neg", 7), -3);
  EXPECT_EQ(json_int(doc, "real", 7), 7);
  // 18446744073709551615 is 2^64 - 1, too big for a signed 64-bit integer, so the default comes
  // back and not a wrapped -1.
  EXPECT_EQ(json_int(doc, "huge", 7), 7);
  EXPECT_EQ(json_string(doc, "text", "d"), "x");
  EXPECT_EQ(json_string(doc, "null", "d"), "d");
  // Elements that are not strings are skipped, while a value that is no list gives the default.
  EXPECT_EQ(json_strings(doc, "list", {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_strings(doc, "int", {"home"}), (std::vector<std::string>{"home"}));
  // Not an object at all.
  EXPECT_TRUE(json_bool(nlohmann::json::array(), "flag", true));
}

}  // namespace
}  // namespace av::test
