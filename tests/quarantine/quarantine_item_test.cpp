/*
 * Pins down the scrambling of content, the JSON form of a quarantined item and the checks a stored
 * object must pass before it is read back. Items go out through to_json and come back through
 * item_from_json, so several tests close that circle and compare both ends. The validation tests
 * start from a known good object, change or drop one key per case and expect a plain yes or no,
 * which ties a rejection to that single change. A path that is not UTF-8 needs two keys, a
 * readable text with replacements and the exact bytes in hex, and the later tests hold the two
 * against each other.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "quarantine/internal/scramble.hpp"
#include "quarantine/quarantine.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

// The vectors fix the stored format: a change to the key or to the way it is applied would leave
// content scrambled earlier unreadable. Each byte is XORed with a repeating key, so the first one
// goes from 0x68 ('h') to 0x23 with key byte 0x4b. Zero bytes come out as the key itself, and
// twenty of them show it starting over after sixteen.
TEST(Scramble, MatchesKnownVectors) {
  const struct {
    std::string plain;
    std::string hex;
  } cases[] = {
      {"hello, quarantine!", "23001f181d435610250d1b0f0a011b0b2e44"},
      {std::string(20, '\0'), "4b657374726f7661506c696e647572654b657374"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string payload = scrambled(c.plain);
    EXPECT_EQ(to_hex(std::vector<uint8_t>(payload.begin(), payload.end())), c.hex);
    // XOR undoes itself, so there is no separate function for the way back.
    EXPECT_EQ(scrambled(payload), c.plain) << "scrambling twice gives the content back";
  }
}

TEST(Scramble, PiecesAtTheirOffsetsMatchTheWhole) {
  std::string content(1000, '\0');
  // The step 37 is odd, so the low byte takes all 256 values before it repeats, and a piece put
  // through at a wrong offset cannot pass unnoticed in a run of equal bytes.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 37 + 11);
  const std::string whole = scrambled(content);
  // Piece lengths that cross the key's 16-byte period at every phase.
  for (const size_t piece : {1u, 7u, 15u, 16u, 17u, 333u}) {
    SCOPED_TRACE(piece);
    std::string pieces = content;
    for (size_t at = 0; at < pieces.size(); at += piece) {
      // The last argument is the piece's offset in the whole content, which sets where in the key
      // it begins. With pieces of 7 bytes the second one must start at key byte 7; passing 0 there
      // would start the key over and break the match. The minimum trims the last piece: 333 leaves
      // a single byte at offset 999.
      internal::scramble(pieces.data() + at, std::min(piece, pieces.size() - at), at);
    }
    EXPECT_EQ(pieces, whole);
  }
}

// The path here is valid UTF-8 although it holds quotes, so no original_path_hex appears and the
// count stays at seven. The keys come out in alphabetical order, not in the order of the fields,
// and a negative time is written as it is.
TEST(QuarantineItem, ObjectHasSevenSortedKeys) {
  const QuarantineItem item{"0123456789abcdef01234567",
                            "/home/u/a \"b\".exe",
                            "Win32/AI.Malicious",
                            "model score 0.93",
                            std::string(64, 'e'),
                            1234,
                            -5};
  EXPECT_EQ(json_text(item.to_json(), 2),
            "{\n"
            "  \"detail\": \"model score 0.93\",\n"
            "  \"id\": \"0123456789abcdef01234567\",\n"
            "  \"name\": \"Win32/AI.Malicious\",\n"
            "  \"original_path\": \"/home/u/a \\\"b\\\".exe\",\n"
            "  \"quarantined_at\": -5,\n"
            "  \"sha256\": \"" +
                std::string(64, 'e') +
                "\",\n"
                "  \"size\": 1234\n"
                "}");
  QuarantineItem back;
  ASSERT_TRUE(item_from_json(item.to_json(), back));
  // Comparing the JSON of both items covers every field in one go.
  EXPECT_EQ(back.to_json(), item.to_json());
}

// Each of the two invalid bytes becomes one U+FFFD in the text, while the hex keeps them as "fffe"
// between the bytes of "/home/u/" and "-x.exe".
TEST(QuarantineItem, PathThatIsNotUtf8IsShownWithReplacementsAndKeptInHex) {
  const QuarantineItem item{"0123456789abcdef01234567",
                            "/home/u/\xff\xfe-x.exe",
                            "Win32/AI.Malicious",
                            "model score 0.93",
                            "",
                            12,
                            7};
  EXPECT_EQ(json_text(item.to_json(), 2),
            "{\n"
            "  \"detail\": \"model score 0.93\",\n"
            "  \"id\": \"0123456789abcdef01234567\",\n"
            "  \"name\": \"Win32/AI.Malicious\",\n"
            "  \"original_path\": \"/home/u/\xef\xbf\xbd\xef\xbf\xbd-x.exe\",\n"
            "  \"original_path_hex\": \"2f686f6d652f752ffffe2d782e657865\",\n"
            "  \"quarantined_at\": 7,\n"
            "  \"sha256\": \"\",\n"
            "  \"size\": 12\n"
            "}");
  QuarantineItem back;
  // The object goes through real JSON text here, as it would on disk, so the bytes 0xFF 0xFE can
  // only come back by way of the hex.
  ASSERT_TRUE(item_from_json(parse_json(json_text(item.to_json())), back));
  EXPECT_EQ(back.original_path, item.original_path);
  EXPECT_EQ(back.to_json(), item.to_json());
}

TEST(QuarantineItem, IsLowerHex) {
  // Length and alphabet must both fit: "abc" and "abcde" fail for 4 on length alone. The last case
  // gives its length explicitly because a plain literal would end at the NUL and be refused for
  // having two characters instead of for the NUL.
  const struct {
    std::string text;
    size_t length;
    bool expected;
  } cases[] = {
      {"", 0, true},
      {"0123456789abcdef", 16, true},
      {"0123456789ABCDEF", 16, false},
      {"abc", 4, false},
      {"abcde", 4, false},
      {"abg0", 4, false},
      {"ab 0", 4, false},
      {std::string("ab\0c", 4), 4, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_lower_hex(c.text, c.length), c.expected) << c.text;
}

/// A valid stored item object to take apart.
nlohmann::json valid_object() {
  return parse_json(R"({"id": "00112233445566778899aabb", "original_path": "/home/u/x.exe",
      "name": "EICAR-Test-File", "detail": "d", "sha256": "", "size": 68, "quarantined_at": 1})");
}

// Size and time differ on purpose in what they accept: a size must be an integer from 0 up to the
// signed 64-bit maximum, so 9223372036854775808 is one too many, while a time may be negative or
// beyond that range. Both refuse fractions. A path must be absolute, name something below the root
// and have no "." or ".." as a whole component, which is why "..x" and ".hidden" pass.
TEST(QuarantineItem, ValidatesStoredObjects) {
  const struct {
    const char* why;
    const char* key;
    // Kept as text so that the spelling of a number reaches the parser: 68 is read as an integer,
    // but 68.0 and 1e2 are read as floating point and refused although their values are whole.
    std::optional<std::string> value;  // JSON text; none removes the key
    bool valid;
  } cases[] = {
      {"id of 23 characters", "id", R"("00112233445566778899aab")", false},
      {"id of 25 characters", "id", R"("00112233445566778899aabbc")", false},
      {"upper-case id", "id", R"("00112233445566778899AABB")", false},
      {"missing id", "id", std::nullopt, false},
      {"id as a number", "id", "12", false},
      {"negative size", "size", "-1", false},
      {"size with a fraction", "size", "68.5", false},
      {"size written as a fraction", "size", "68.0", false},
      {"size in exponent form", "size", "1e2", false},
      {"size as text", "size", R"("68")", false},
      {"size past the signed range", "size", "9223372036854775808", false},
      {"time with a fraction", "quarantined_at", "1.5", false},
      {"time as null", "quarantined_at", "null", false},
      {"upper-case digest", "sha256", nlohmann::json(std::string(64, 'A')).dump(), false},
      {"short digest", "sha256", nlohmann::json(std::string(63, 'a')).dump(), false},
      {"digest as a number", "sha256", "0", false},
      {"name as a number", "name", "1", false},
      {"detail as null", "detail", "null", false},
      {"empty path", "original_path", R"("")", false},
      {"missing path", "original_path", std::nullopt, false},
      {"relative path", "original_path", R"("home/u/x.exe")", false},
      {"path ending in /..", "original_path", R"("/home/u/..")", false},
      {"path ending in /.", "original_path", R"("/home/u/.")", false},
      {"path through ..", "original_path", R"("/home/u/../../etc/passwd")", false},
      {"path through .", "original_path", R"("/home/./u/x.exe")", false},
      {"root alone", "original_path", R"("/")", false},
      {"path ending in /", "original_path", R"("/home/u/")", false},
      {"path with NUL", "original_path", R"("/home/u/x\u0000.exe")", false},
      {"path as an array", "original_path", R"(["/home/u/x.exe"])", false},
      // What the store itself may have written, or a hand-edited store holds.
      {"as written", "size", "68", true},
      {"empty file", "size", "0", true},
      {"missing size", "size", std::nullopt, true},
      {"missing digest", "sha256", std::nullopt, true},
      {"a digest", "sha256", nlohmann::json(std::string(64, 'c')).dump(), true},
      {"missing name", "name", std::nullopt, true},
      {"negative time", "quarantined_at", "-1", true},
      {"time past the signed range", "quarantined_at", "18446744073709551615", true},
      {"non-ASCII path", "original_path", R"("/home/ü/файл.exe")", true},
      {"doubled separator", "original_path", R"("/home//u/x.exe")", true},
      {"dots inside names", "original_path", R"("/home/u/..x/.hidden")", true},
      {"extra keys are ignored", "comment", R"("hand edited")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    nlohmann::json object = valid_object();
    if (c.value) {
      object[c.key] = parse_json(*c.value);
      // A discarded value would mean that the case's own text is not JSON, and its rejection would
      // then prove nothing about the check it names.
      ASSERT_FALSE(object[c.key].is_discarded());
    } else {
      object.erase(c.key);
    }
    QuarantineItem item;
    EXPECT_EQ(item_from_json(object, item), c.valid);
  }
  QuarantineItem item;
  // Valid JSON that is not an object has to be answered with false as well, not with an exception
  // from a key lookup.
  for (const char* other : {"[]", "null", R"("text")", "7"}) {
    EXPECT_FALSE(item_from_json(parse_json(other), item)) << other;
  }
  ASSERT_TRUE(item_from_json(valid_object(), item));
  EXPECT_EQ(item.id, "00112233445566778899aabb");
  EXPECT_EQ(item.original_path, "/home/u/x.exe");
  EXPECT_EQ(item.name, "EICAR-Test-File");
  EXPECT_EQ(item.detail, "d");
  EXPECT_EQ(item.sha256, "");
  EXPECT_EQ(item.size, 68);
  EXPECT_EQ(item.quarantined_at, 1);
}

/// A stored object of a path that is not UTF-8: "/home/u/x" 0xFF ".exe".
nlohmann::json object_in_bytes() {
  nlohmann::json object = valid_object();
  object["original_path"] = "/home/u/x\xef\xbf\xbd.exe";
  // These bytes differ from the text above in one place: 0xFF stands where the text has the three
  // bytes of U+FFFD.
  object["original_path_hex"] = "2f686f6d652f752f78ff2e657865";
  return object;
}

// When the hex is there it decides the path, and the text must be exactly what those bytes read
// as. Changing 78 to 79 turns x into y and no longer fits the text, but 0xFE in place of 0xFF
// still reads as U+FFFD and is accepted. Without the hex the text is taken literally, since U+FFFD
// is itself valid UTF-8.
TEST(QuarantineItem, ValidatesThePathInBytesAsStrictlyAsText) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* why;
    const char* key;
    // A nullptr in the table becomes a JSON null that stays in the object, so "hex as null" and
    // "hex missing" are separate cases with opposite results.
    std::optional<nlohmann::json> value;  // none removes the key
    bool valid;
  } cases[] = {
      {"as written", "size", 68, true},
      {"hex in upper case", "original_path_hex", "2F686F6D652F752F78FF2E657865", false},
      {"hex of odd length", "original_path_hex", "2f686f6d652f752f78ff2e65786", false},
      {"hex with a stray character", "original_path_hex", "2f686f6d652f752f78fg2e657865", false},
      {"empty hex", "original_path_hex", "", false},
      {"hex as a number", "original_path_hex", 12, false},
      {"hex as null", "original_path_hex", nullptr, false},
      {"hex of another name", "original_path_hex", "2f686f6d652f752f79ff2e657865", false},
      {"hex of other invalid bytes that read alike", "original_path_hex",
       "2f686f6d652f752f78fe2e657865", true},
      {"hex of a UTF-8 path", "original_path_hex", "2f686f6d652f752f782e657865", false},
      {"text of another name", "original_path", "/home/u/y" + fffd + ".exe", false},
      {"text with the bytes undone", "original_path", "/home/u/x.exe", false},
      {"text missing", "original_path", std::nullopt, false},
      {"text as a number", "original_path", 5, false},
      {"hex missing, text with U+FFFD", "original_path_hex", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    nlohmann::json object = object_in_bytes();
    if (c.value) {
      object[c.key] = *c.value;
    } else {
      object.erase(c.key);
    }
    QuarantineItem item;
    EXPECT_EQ(item_from_json(object, item), c.valid);
  }
  QuarantineItem item;
  ASSERT_TRUE(item_from_json(object_in_bytes(), item));
  // The byte 0xFF shows that the path was taken from the hex and not from the text.
  EXPECT_EQ(item.original_path, "/home/u/x\xff.exe");

  // Bytes in hex with the text that reads as they do: the restorable-path
  // checks apply to the bytes, and a UTF-8 path has its text as its only form.
  const struct {
    const char* why;
    std::string bytes;
    bool valid;
  } paths[] = {
      {"one component", "/\xff", true},
      {"relative", "home/x\xff", false},
      {"through ..", "/home/../x\xff", false},
      {"through .", "/x\xff/./y", false},
      {"ending in ..", "/x\xff/..", false},
      {"ending in /", "/x\xff/", false},
      {"holding NUL", std::string("/x\0x\xff", 5), false},
      {"UTF-8 in hex", "/home/u/x.exe", false},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.why);
    nlohmann::json object = valid_object();
    // Writing the bytes as JSON text and parsing that again yields the very text the bytes read
    // as. The two keys therefore agree in every case, and a rejection can only come from the path
    // itself or from hex used for a UTF-8 path.
    object["original_path"] = parse_json(json_text(nlohmann::json(c.bytes)));
    object["original_path_hex"] = to_hex(std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
    EXPECT_EQ(item_from_json(object, item), c.valid);
  }

  // An object made in code may hold bytes that JSON text cannot: without the
  // hex they are no stored form.
  nlohmann::json raw = valid_object();
  raw["original_path"] = "/home/u/x\xff.exe";
  EXPECT_FALSE(item_from_json(raw, item));
}

}  // namespace
}  // namespace av::test
