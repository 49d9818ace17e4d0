#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace av {

/// The one writer of JSON documents: compact when `indent` is negative, else
/// indented by that many spaces. Bytes that are not valid UTF-8 (a file named
/// with byte 0xFF) are written as U+FFFD, so no document ever fails to write.
std::string json_text(const nlohmann::json& value, int indent = -1);

/// The text a reader of `json_text`'s documents gets back for `text`: the same
/// bytes, with every one that is not valid UTF-8 replaced by U+FFFD as the
/// writer replaces it. A front end that names a file by such a text names it
/// by this, not by the file's own bytes.
std::string json_text_as_read(std::string_view text);

/// Deepest nesting of arrays and objects that `parse_json` accepts. Writing a
/// value recurses once per level, so a document read from a file or a request
/// that nests deeper is treated as no JSON at all rather than risk the stack.
inline constexpr size_t kMaxJsonDepth = 64;

/// Whether arrays and objects in `text` nest deeper than `limit`, counted
/// outside strings; a cheap test before the parser builds anything.
bool json_nests_deeper_than(std::string_view text, size_t limit);

/// Parses `text` without exceptions and without comments; a discarded value
/// (`is_discarded()`) when it is not one JSON value, holds a NUL byte anywhere
/// or nests deeper than `kMaxJsonDepth`.
nlohmann::json parse_json(std::string_view text);

/// The parsed JSON of the regular file at `path` when it holds at most
/// `max_bytes`; a discarded value when it is missing, larger, unreadable or
/// not JSON.
nlohmann::json read_json_file(const std::filesystem::path& path, uint64_t max_bytes);

/// Parses like `parse_json`, handing every value to `filter` as it is read;
/// a value for which it answers false is dropped at once, so a reader can keep
/// memory bounded on a large or hostile document.
nlohmann::json parse_json(std::string_view text, const nlohmann::json::parser_callback_t& filter);

// Typed getters: the value under `key` of `object` when `object` is an object
// holding the key with that type, else `fallback`. A hand-edited file with
// "ai_enabled": "yes" then reads as the default instead of throwing.

bool json_bool(const nlohmann::json& object, std::string_view key, bool fallback);
/// Integers and floating-point numbers alike.
double json_number(const nlohmann::json& object, std::string_view key, double fallback);
/// Integers only (no fraction or exponent form); unsigned values above the
/// signed range give `fallback`.
int64_t json_int(const nlohmann::json& object, std::string_view key, int64_t fallback);
std::string json_string(const nlohmann::json& object, std::string_view key, std::string fallback);
/// The texts of an array, in order, passing over elements that are not texts;
/// `fallback` when the value is not an array.
std::vector<std::string> json_strings(const nlohmann::json& object, std::string_view key,
                                      std::vector<std::string> fallback);

}  // namespace av
