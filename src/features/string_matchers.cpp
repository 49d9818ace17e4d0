#include "features/internal/string_matchers.hpp"

#include <cstddef>
#include <initializer_list>

#include "features/internal/char_classes.hpp"

namespace ember::internal {
namespace {

bool is_digit(char c) { return has_class(c, kDigit); }

bool is_hex(char c) { return has_class(c, kHexDigit); }

bool is_base58(char c) { return has_class(c, kBase58); }

bool boundary(std::string_view text, size_t pos) {
  return word_boundary_at(text.data(), text.size(), pos);
}

bool at(std::string_view text, size_t pos, char c) { return pos < text.size() && text[pos] == c; }

/// Length of the run of characters satisfying `pred` starting at `pos`,
/// counted up to `limit` (callers that only need to know "too long" stop early).
template <class Pred>
size_t run_length(std::string_view text, size_t pos, Pred pred,
                  size_t limit = std::string_view::npos) {
  size_t len = 0;
  while (len < limit && pos + len < text.size() && pred(text[pos + len])) ++len;
  return len;
}

/// A maximal run of 1 to 4 hex characters at `pos`; its length, or 0 when the
/// run is empty or longer than 4.
size_t hex_group(std::string_view text, size_t pos) {
  const size_t len = run_length(text, pos, is_hex, 5);
  return len <= 4 ? len : 0;
}

/// Whether one of `literals` starts at a word boundary of `text` and `then`
/// accepts the position right after it.
template <class Then>
bool literal_at_boundary(std::string_view text, std::initializer_list<std::string_view> literals,
                         Then then) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!boundary(text, i)) continue;
    for (std::string_view literal : literals) {
      if (text.substr(i, literal.size()) == literal && then(i + literal.size())) return true;
    }
  }
  return false;
}

bool is_address_char(char c) {
  // The 83 characters that may follow the scheme: no "/", "%", space or DEL.
  static constexpr std::string_view kAllowed =
      "!#$&'()*+,-.0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~";
  return kAllowed.find(c) != std::string_view::npos;
}

bool ipv4_at(std::string_view text, size_t pos) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (!at(text, pos, '.')) return false;
      ++pos;
    }
    const size_t len = run_length(text, pos, is_digit, 4);
    if (len < 1 || len > 3) return false;
    int value = 0;
    for (size_t k = 0; k < len; ++k) value = value * 10 + (text[pos + k] - '0');
    if (value > 255) return false;
    pos += len;
  }
  return boundary(text, pos);
}

/// The full and the "::"-shortened forms, both led by a hex group at `pos`.
bool ipv6_groups_at(std::string_view text, size_t pos) {
  for (int group = 1; group <= 7; ++group) {
    const size_t len = hex_group(text, pos);
    if (len == 0 || !at(text, pos + len, ':')) return false;
    pos += len + 1;
    if (at(text, pos, ':') && boundary(text, pos + 1)) return true;
  }
  const size_t last = hex_group(text, pos);
  return last != 0 && boundary(text, pos + last);
}

/// ":" right after a word character, then group ":" group.
bool ipv6_colon_led_at(std::string_view text, size_t pos) {
  ++pos;
  const size_t first = hex_group(text, pos);
  if (first == 0 || !at(text, pos + first, ':')) return false;
  pos += first + 1;
  const size_t second = hex_group(text, pos);
  return second != 0 && boundary(text, pos + second);
}

bool mac_at(std::string_view text, size_t pos) {
  constexpr size_t kLength = 17;
  if (pos > text.size() || text.size() - pos < kLength) return false;
  for (size_t k = 0; k < kLength; ++k) {
    const char c = text[pos + k];
    const bool separator_slot = k % 3 == 2;
    if (separator_slot ? (c != ':' && c != '-') : !is_hex(c)) return false;
  }
  return boundary(text, pos + kLength);
}

}  // namespace

bool match_pattern_nines_slash(std::string_view text, std::string_view pattern) {
  for (size_t found = text.find(pattern); found != std::string_view::npos;
       found = text.find(pattern, found + 1)) {
    const size_t after = found + pattern.size();
    const size_t nines = run_length(text, after, [](char c) { return c == '9'; });
    if (nines > 0 && at(text, after + nines, '/')) return true;
  }
  return false;
}

bool match_web_address(std::string_view text) {
  return literal_at_boundary(text, {"http://", "https://", "ftp://"}, [text](size_t next) {
    return next < text.size() && is_address_char(text[next]);
  });
}

bool match_ipv4(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_digit(text[i]) && boundary(text, i) && ipv4_at(text, i)) return true;
  }
  return false;
}

bool match_ipv6(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!boundary(text, i)) continue;
    if (is_hex(text[i]) && ipv6_groups_at(text, i)) return true;
    if (text[i] == ':' && ipv6_colon_led_at(text, i)) return true;
  }
  return false;
}

bool match_mac(std::string_view text) {
  constexpr size_t kLength = 17;
  if (text.size() < kLength) return false;
  for (size_t i = 0; i + kLength <= text.size(); ++i) {
    // The first separator rules out most starts before the boundary test.
    const char separator = text[i + 2];
    if ((separator == ':' || separator == '-') && boundary(text, i) && mac_at(text, i)) return true;
  }
  return false;
}

bool match_base58(std::string_view text) {
  constexpr size_t kMinFollowing = 25;
  // One pass: within each run of Base58 characters, count what follows its
  // first "1" or "3" (the earliest one has the most characters after it).
  bool led = false;
  size_t following = 0;
  for (char c : text) {
    if (!is_base58(c)) {
      led = false;
    } else if (led) {
      if (++following >= kMinFollowing) return true;
    } else if (c == '1' || c == '3') {
      led = true;
      following = 0;
    }
  }
  return false;
}

bool match_drive_path(std::string_view text) {
  return literal_at_boundary(text, {"C:/"}, [](size_t) { return true; });
}

bool match_registry_root(std::string_view text) {
  return literal_at_boundary(text, {"KHEY_", "KHLM", "HKCU"}, [](size_t) { return true; });
}

}  // namespace ember::internal
