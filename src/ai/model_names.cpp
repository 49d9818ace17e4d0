/*
 * Works out from a model's file name which kinds of file the model is for. The name without its
 * extension is cut into lower-case tokens; one disqualifying token empties the answer, otherwise
 * recognised tokens add their kinds, returned sorted and without repeats.
 */
#include <algorithm>
#include <cctype>
#include <string_view>

#include "ai/detector.hpp"

namespace ai {
namespace {

/// Tokens that mark a file as something other than a detection model
/// (family, behaviour or packer classifiers, tag models).
constexpr std::string_view kDisqualifyingTokens[] = {
    "family", "behavior", "behaviour", "property", "packer", "exploit", "group", "tags", "tag"};

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// Maximal runs of ASCII letters and digits, lower-cased; every other byte separates.
std::vector<std::string> tokens_of(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (unsigned char c : text) {
    if (is_ascii_alnum(c)) {
      current.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (!current.empty()) {
      // A moved-from string has an unspecified value, so the clear that follows is needed before
      // the next token is collected.
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

}  // namespace

std::vector<std::string> Detector::kinds_for_name(const std::string& file_name) {
  const std::vector<std::string> tokens =
      tokens_of(std::filesystem::path(file_name).stem().string());
  // Whole tokens are compared, so "tag" in "win32_tag" disqualifies the name but "stage" does not.
  for (const auto& token : tokens) {
    if (std::find(std::begin(kDisqualifyingTokens), std::end(kDisqualifyingTokens), token) !=
        std::end(kDisqualifyingTokens)) {
      return {};
    }
  }
  std::vector<std::string> kinds;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "win32") kinds.push_back("Win32");
    if (t == "win64") kinds.push_back("Win64");
    // "dotnet" arrives as one token, "dot_net" as two; the latter adds ".NET" at "dot" and again
    // at "net".
    if (t == "dotnet" || t == "net" || (t == "dot" && i + 1 < tokens.size() && tokens[i + 1] == "net")) {
      kinds.push_back(".NET");
    }
    if (t == "apk" || t == "android") kinds.push_back("APK");
    if (t == "elf" || t == "linux") kinds.push_back("ELF");
    if (t == "pdf") kinds.push_back("PDF");
    if (t == "pe") kinds.push_back("PE");
    if (t == "all" || t == "combined" || t == "general") kinds.push_back("all");
  }
  // unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return kinds;
}

}  // namespace ai
