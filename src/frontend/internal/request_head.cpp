#include "frontend/internal/request_head.hpp"

#include <limits>

namespace av::internal {
namespace {

constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kRange = "range";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `line` begins with the header name `lower_name` (compared without
/// regard to case) followed by its colon: the library's key is what precedes
/// the first colon.
bool names_header(std::string_view line, std::string_view lower_name) {
  if (line.size() <= lower_name.size() || line[lower_name.size()] != ':') return false;
  for (size_t i = 0; i < lower_name.size(); ++i) {
    if (lower(line[i]) != lower_name[i]) return false;
  }
  return true;
}

/// Calls `visit(offset, line)` for every header line of `head` up to the
/// "\r\n" line that ends it, each without what ends it ("\r\n" or a bare "\n").
/// The library skips a line that ends in a bare "\n"; it is visited all the
/// same, so that nothing the library might read goes unchecked.
template <typename Visit>
void for_each_header_line(std::string_view head, Visit visit) {
  size_t start = head.find('\n');
  if (start == std::string_view::npos) return;
  for (++start; start < head.size();) {
    const size_t newline = head.find('\n', start);
    if (newline == std::string_view::npos) return;
    if (newline == start + 1 && head[start] == '\r') return;  // the end of the head
    const size_t end = newline > start && head[newline - 1] == '\r' ? newline - 1 : newline;
    visit(start, head.substr(start, end - start));
    start = newline + 1;
  }
}

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

/// The value of one "Content-Length" line as one plain decimal number (the
/// spaces and tabs around it are the header's, as the library trims them).
bool plain_decimal(std::string_view text, uint64_t& value) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // A length beyond 64 bits names no body the library could frame.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

}  // namespace

size_t request_head_size(std::string_view bytes, size_t searched) {
  // The first "\n" ends the request line, so every "\n\r\n" is a line break
  // followed by an empty line: the library's end of the head.
  constexpr std::string_view kEnd = "\n\r\n";
  const size_t from = searched < kEnd.size() - 1 ? 0 : searched - (kEnd.size() - 1);
  const size_t at = bytes.find(kEnd, from);
  return at == std::string_view::npos ? 0 : at + kEnd.size();
}

BodyFraming body_framing(std::string_view head) {
  BodyFraming framing;
  int lines = 0;
  for_each_header_line(head, [&](size_t, std::string_view line) {
    // A folded line, or white space before a name's colon, is refused as the
    // HTTP rules ask: read as a length by the client, the library would skip
    // it ("Content-Length : 5") and read the body as further requests.
    const size_t colon = line.find(':');
    if ((!line.empty() && is_space_or_tab(line.front())) ||
        (colon != std::string_view::npos && colon > 0 && is_space_or_tab(line[colon - 1]))) {
      framing.valid = false;
      return;
    }
    if (!names_header(line, kContentLength)) return;
    // A second line is refused even with the same value: one plain number.
    if (++lines > 1 || !plain_decimal(line.substr(kContentLength.size() + 1), framing.length)) {
      framing.valid = false;
    }
  });
  if (!framing.valid) framing.length = 0;
  return framing;
}

void hide_ranges(std::span<char> head) {
  const std::string_view text(head.data(), head.size());
  for_each_header_line(text, [&](size_t offset, std::string_view line) {
    // "Xange" is a name that nothing reads; the line keeps its length.
    if (names_header(line, kRange)) head[offset] = 'X';
  });
}

}  // namespace av::internal
