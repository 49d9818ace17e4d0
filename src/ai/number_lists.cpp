#include <cstdint>
#include <string>
#include <vector>

#include "ai/internal/c_numbers.hpp"
#include "ai/model.hpp"

namespace ai {
namespace {

/// Items separated by runs of spaces; each item starts exactly where the
/// previous one ended. `read(at, &end)` reads one item, leaving `end` at `at`
/// when nothing can be read, which makes the whole list unreadable.
template <class T, class Read>
bool parse_list(const std::string& text, std::vector<T>& out, Read read) {
  out.clear();
  const char* at = text.c_str();
  const char* const stop = at + text.size();
  while (at != stop) {
    while (at != stop && *at == ' ') ++at;
    if (at == stop) break;
    const char* end = at;
    const T value = read(at, &end);
    if (end == at) return false;
    out.push_back(value);
    at = end;
  }
  return true;
}

}  // namespace

bool parse_ints(const std::string& text, std::vector<int32_t>& out) {
  return parse_list(text, out, [](const char* at, const char** end) {
    return static_cast<int32_t>(static_cast<uint32_t>(internal::read_int64(at, end)));
  });
}

bool parse_doubles(const std::string& text, std::vector<double>& out) {
  return parse_list(text, out, internal::read_double);
}

bool parse_int64s(const std::string& text, std::vector<int64_t>& out) {
  return parse_list(text, out, internal::read_int64);
}

}  // namespace ai
