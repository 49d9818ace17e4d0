/*
 * Writes JSON values as text, parses text into values and reads typed members from parsed objects.
 * Text from memory or a file ends up in the two-argument parse_json, which checks for NUL bytes
 * and depth before the parser builds anything and reports refusal as a discarded value. The
 * getters look keys up through member; a discarded value is no object, so they answer fallback for
 * it.
 */
#include "foundation/json.hpp"

#include <limits>

#include "foundation/encoding.hpp"
#include "foundation/files.hpp"

namespace av {
namespace {

/// The member under `key`, or null when `object` is no object or lacks it.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // The pointer leads into object, so it is good only while object lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string json_text(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text_as_read(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  // Going through the real writer and parser keeps this answer the same as what a reader gets. A
  // NUL in text survives, because the writer escapes it before parse_json looks for raw ones.
  const nlohmann::json read = parse_json(json_text(nlohmann::json(std::string(text))));
  return read.is_string() ? read.get<std::string>() : std::string();
}

bool json_nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and brackets after it stay uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer at depth 0 is left for the parser to refuse; decrementing there would wrap
      // the unsigned depth.
      --depth;
    }
  }
  return false;
}

nlohmann::json parse_json(std::string_view text) { return parse_json(text, nullptr); }

nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& filter) {
  // The parser takes a raw NUL for the end of the input and would accept
  // whatever follows it unread: `{"a":1}` NUL garbage. JSON never holds one
  // (inside a string it is written \u0000).
  if (text.find('\0') != std::string_view::npos || json_nests_deeper_than(text, kMaxJsonDepth)) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text.begin(), text.end(), filter, /*allow_exceptions=*/false,
                               /*ignore_comments=*/false);
}

nlohmann::json read_json_file(const std::filesystem::path& path, uint64_t max_bytes) {
  std::string text;
  if (read_regular_file(path, max_bytes, text) != ReadStatus::Ok) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return parse_json(text);
}

bool json_bool(const nlohmann::json& object, std::string_view key, bool fallback) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_boolean() ? value->get<bool>() : fallback;
}

double json_number(const nlohmann::json& object, std::string_view key, double fallback) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_number() ? value->get<double>() : fallback;
}

int64_t json_int(const nlohmann::json& object, std::string_view key, int64_t fallback) {
  const nlohmann::json* value = member(object, key);
  if (!value) return fallback;
  // The parser stores non-negative integers as unsigned, and is_number_integer holds for those
  // too, so this case comes first: 9223372036854775808 gives fallback instead of turning negative.
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? fallback
                                                                          : static_cast<int64_t>(u);
  }
  return value->is_number_integer() ? value->get<int64_t>() : fallback;
}

std::string json_string(const nlohmann::json& object, std::string_view key, std::string fallback) {
  const nlohmann::json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

std::vector<std::string> json_strings(const nlohmann::json& object, std::string_view key,
                                      std::vector<std::string> fallback) {
  const nlohmann::json* value = member(object, key);
  if (!value || !value->is_array()) return fallback;
  std::vector<std::string> texts;
  for (const nlohmann::json& element : *value) {
    // ["a", 1, "b"] gives a and b; an array without texts gives an empty list, not fallback.
    if (element.is_string()) texts.push_back(element.get<std::string>());
  }
  return texts;
}

}  // namespace av
