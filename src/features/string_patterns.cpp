/*
 * Holds the table of string counters and the test of a single row against a single text. A row's
 * kind selects the test: a plain search in the original or lower-case text, or one of the position
 * matchers, which ignore the pattern field. match_string_patterns reads the same table to test all
 * rows at once, so a change to a kind's meaning has to be made in both places. Row positions are
 * part of the output order, so inserting or moving a row shifts the counters after it.
 */
#include "features/string_patterns.hpp"

#include "features/internal/string_matchers.hpp"

namespace ember {

// Names are kept as trained, misspellings included ("onlick"); rows 32 and 53
// share the MAC matcher, so they always count alike.
const std::array<StringPattern, kStringPatternCount> string_patterns = {{
    {".click(", "click", kMatchClickNotFirst},
    {"/EmbeddedFile", "/EmbeddedFile", kMatchSubstring},
    {"/FlateDecode", "/FlateDecode", kMatchSubstring},
    {"/URI", "/URI", kMatchSubstring},
    {"/bin/", "/bin/", kMatchSubstring},
    {"/dev/", "/dev/", kMatchSubstring},
    {"/proc/", "/proc/", kMatchSubstring},
    {"/tmp/", "/tmp/", kMatchSubstring},
    {"/usr/", "/usr/", kMatchSubstring},
    {"<script", "<script", kMatchLowerSubstring},
    {"Invoke-Command", "Invoke-Command", kMatchSubstring},
    {"Invoke-Expression", "Invoke-Expression", kMatchSubstring},
    {"Start-process", "Start-process", kMatchSubstring},
    {"base64", "base64", kMatchLowerSubstring},
    {"base64string", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678",
     kMatchBase64Run},
    {"btc_wallet", "", kMatchBase58},
    {"cache", "cache", kMatchLowerSubstring},
    {"certificate", "certificate", kMatchLowerSubstring},
    {"clipboard", "clipboard", kMatchLowerSubstring},
    {"command", "command", kMatchLowerSubstring},
    {"connect", "connect", kMatchLowerSubstring},
    {"cookie", "cookie", kMatchLowerSubstring},
    {"create", "create", kMatchLowerSubstring},
    {"crypt", "crypt", kMatchSubstring},
    {"debug", "debug", kMatchLowerSubstring},
    {"decode", "decode", kMatchLowerSubstring},
    {"delete", "delete", kMatchLowerSubstring},
    {"desktop", "desktop", kMatchLowerSubstring},
    {"directory", "directory", kMatchLowerSubstring},
    {"disk", "disk", kMatchLowerSubstring},
    {"dos_msg", "!This program ", kMatchSubstring},
    {"download", "download", kMatchLowerSubstring},
    {"email_addr", "", kMatchMac},
    {"encode", "encode", kMatchLowerSubstring},
    {"enum", "enum", kMatchLowerSubstring},
    {"environment", "environment", kMatchLowerSubstring},
    {"exit", "exit", kMatchLowerSubstring},
    {"file", "file", kMatchLowerSubstring},
    {"file_path", "", kMatchDrivePath},
    {"ftp", "ftp:", kMatchLowerSubstring},
    {"get", "get /", kMatchLowerSubstring},
    {"hidden", "hidden", kMatchLowerSubstring},
    {"hostname", "hostname", kMatchLowerSubstring},
    {"html", "html", kMatchLowerSubstring},
    {"http", "http/", kMatchLowerSubstring},
    {"http://", "http://", kMatchLowerSubstring},
    {"https://", "https://", kMatchLowerSubstring},
    {"install", "install", kMatchLowerSubstring},
    {"internet", "internet", kMatchLowerSubstring},
    {"ipv4_addr", "", kMatchIpv4},
    {"ipv6_addr", "", kMatchIpv6},
    {"javascript", "javascript", kMatchLowerSubstring},
    {"keyboard", "keyboard", kMatchLowerSubstring},
    {"mac_addr", "", kMatchMac},
    {"memory", "memory", kMatchLowerSubstring},
    {"module", "module", kMatchLowerSubstring},
    {"mutex", "mutex", kMatchLowerSubstring},
    {"onlick", "onclick", kMatchLowerSubstring},
    {"password", "password", kMatchLowerSubstring},
    {"post", "post /", kMatchLowerSubstring},
    {"powershell", "powershell", kMatchLowerSubstring},
    {"privilege", "privilege", kMatchLowerSubstring},
    {"process", "process", kMatchLowerSubstring},
    {"registry_key", "", kMatchRegistryRoot},
    {"remote", "remote", kMatchLowerSubstring},
    {"resource", "resource", kMatchLowerSubstring},
    {"security", "security", kMatchLowerSubstring},
    {"service", "service", kMatchLowerSubstring},
    {"shell", "shell", kMatchLowerSubstring},
    {"snapshot", "snapshot", kMatchLowerSubstring},
    {"system", "system", kMatchLowerSubstring},
    {"thread", "thread", kMatchLowerSubstring},
    {"token", "token", kMatchLowerSubstring},
    {"url", "", kMatchWebAddress},
    {"useragent", "user-agent", kMatchLowerSubstring},
    {"wallet", "wallet", kMatchLowerSubstring},
    {"window", "window", kMatchLowerSubstring},
}};

// The caller supplies lower so that one conversion can serve many rows. Patterns of the lower-case
// kinds must themselves be written in lower case, or they could never be found in it.
bool string_pattern_matches(const StringPattern& row, std::string_view text,
                            std::string_view lower) {
  using namespace internal;
  switch (row.kind) {
    case kMatchBase64Run:
      // The table's pattern stops at "8", so at least one "9" and then "/" must follow:
      // "...67899/" matches, "...678/" does not.
      return match_pattern_nines_slash(text, row.pattern);
    case kMatchSubstring:
      return text.find(row.pattern) != std::string_view::npos;
    case kMatchLowerSubstring:
      return lower.find(row.pattern) != std::string_view::npos;
    case kMatchClickNotFirst:
      // Starting at 1 skips a match at the very beginning: "click" fails, "xclick" and "click
      // click" pass. A start beyond the end of an empty text simply finds nothing.
      return lower.find("click", 1) != std::string_view::npos;
    case kMatchWebAddress:
      return match_web_address(text);
    case kMatchIpv4:
      return match_ipv4(text);
    case kMatchIpv6:
      // Short forms count as well: in "12:34:56" the colon after 12 is followed by a group, a
      // colon and a group, which is sufficient.
      return match_ipv6(text);
    case kMatchMac:
      return match_mac(text);
    case kMatchBase58:
      // Needs a "1" or "3" and then 25 more Base58 characters in the same run, 26 in all; no word
      // boundary is required.
      return match_base58(text);
    case kMatchDrivePath:
      return match_drive_path(text);
    case kMatchRegistryRoot:
      return match_registry_root(text);
  }
  // The kind is a plain integer, so a value outside the enum ends up here and matches nothing. A
  // new kind needs a case above, and in PatternSet a slot, a trigger and a check in hits_from.
  return false;
}

}  // namespace ember
