#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/json.hpp"
#include "quarantine/internal/item_keys.hpp"
#include "quarantine/internal/store_layout.hpp"
#include "quarantine/quarantine.hpp"

namespace av {
namespace {

/// Reads the text under `key` (empty when absent); false for another type.
bool read_text(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

/// Reads the integer under `key` (0 when absent); false for another type, a
/// fraction or an exponent form. `beyond` is set for an unsigned value past
/// the signed range, which `out` then holds wrapped.
bool read_integer(const nlohmann::json& object, const char* key, int64_t& out, bool& beyond) {
  beyond = false;
  const auto it = object.find(key);
  if (it == object.end()) {
    out = 0;
    return true;
  }
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    beyond = value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    out = static_cast<int64_t>(value);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

/// The bytes that the lowercase hex `text` spells, two digits a byte; false
/// for an odd length or any other character.
bool bytes_of_hex(std::string_view text, std::string& out) {
  if (text.size() % 2 != 0 || !is_lower_hex(text, text.size())) return false;
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1])));
  }
  return true;
}

/// Reads the original path's bytes: from the hex member when there is one,
/// else from "original_path", which must then be UTF-8 text.
bool read_original_path(const nlohmann::json& object, std::string& out) {
  std::string shown;
  if (!read_text(object, internal::kKeyOriginalPath, shown)) return false;
  if (!object.contains(internal::kKeyOriginalPathHex)) {
    out = std::move(shown);
    return is_valid_utf8(out);
  }
  std::string hex;
  if (!read_text(object, internal::kKeyOriginalPathHex, hex) || !bytes_of_hex(hex, out)) {
    return false;
  }
  // A UTF-8 path is never written in hex, so each path has one stored form;
  // and the text must be this path's, or the list would show one file while
  // restore brought back another.
  return !is_valid_utf8(out) && json_text_as_read(out) == shown;
}

/// Whether `text` is an absolute, lexically normal path to a named entry:
/// restore walks it component by component and must never climb with "..".
bool is_restorable_path(std::string_view text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos)
    return false;
  // The last component is the file name: none (a final "/") is refused.
  size_t start = 1;
  for (;;) {
    const size_t end = std::min(text.find('/', start), text.size());
    const std::string_view part = text.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (end == text.size()) return !part.empty();
    start = end + 1;
  }
}

}  // namespace

nlohmann::json QuarantineItem::to_json() const {
  nlohmann::json object = {{internal::kKeyId, id},
                           {internal::kKeyOriginalPath, json_text_as_read(original_path)},
                           {internal::kKeyName, name},
                           {internal::kKeyDetail, detail},
                           {internal::kKeySha256, sha256},
                           {internal::kKeySize, size},
                           {internal::kKeyQuarantinedAt, quarantined_at}};
  // U+FFFD stands for any invalid bytes, so the text alone would lose which
  // name the file had; the hex keeps it for restore.
  if (!is_valid_utf8(original_path)) {
    object[internal::kKeyOriginalPathHex] =
        to_hex(std::vector<uint8_t>(original_path.begin(), original_path.end()));
  }
  return object;
}

bool is_lower_hex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool item_from_json(const nlohmann::json& value, QuarantineItem& item) {
  if (!value.is_object()) return false;
  bool size_beyond = false;
  bool time_beyond = false;
  if (!read_text(value, internal::kKeyId, item.id) ||
      !read_original_path(value, item.original_path) ||
      !read_text(value, internal::kKeyName, item.name) ||
      !read_text(value, internal::kKeyDetail, item.detail) ||
      !read_text(value, internal::kKeySha256, item.sha256) ||
      !read_integer(value, internal::kKeySize, item.size, size_beyond) ||
      !read_integer(value, internal::kKeyQuarantinedAt, item.quarantined_at, time_beyond)) {
    return false;
  }
  return is_lower_hex(item.id, internal::kIdLength) && !size_beyond && item.size >= 0 &&
         (item.sha256.empty() || is_lower_hex(item.sha256, internal::kDigestLength)) &&
         is_restorable_path(item.original_path);
}

}  // namespace av
