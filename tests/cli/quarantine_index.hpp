#pragma once

// The quarantine's index as the program left it in its data folder, and the
// form in which the index keeps a path that is not UTF-8.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"

namespace av::test {

/// U+FFFD in UTF-8: what "original_path" shows for bytes that are not UTF-8.
inline constexpr char kFffd[] = "\xef\xbf\xbd";

/// `bytes` in lowercase hex, as "original_path_hex" keeps such a path.
inline std::string hex_of(const std::string& bytes) {
  return to_hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

/// The index of the quarantine in the data folder `data`; an empty array
/// when the program never made one.
inline nlohmann::json quarantine_index(const std::filesystem::path& data) {
  const std::filesystem::path index = data / "quarantine" / "index.json";
  std::error_code ec;
  if (!std::filesystem::exists(index, ec)) return nlohmann::json::array();
  return parse_json(read_file(index));
}

/// The "original_path" of every item in the quarantine of `data`, in order.
inline std::vector<std::string> quarantined_paths(const std::filesystem::path& data) {
  std::vector<std::string> paths;
  const nlohmann::json index = quarantine_index(data);
  if (!index.is_array()) return {"(not an index: " + json_text(index) + ")"};
  for (const nlohmann::json& item : index) paths.push_back(item.value("original_path", ""));
  return paths;
}

}  // namespace av::test
