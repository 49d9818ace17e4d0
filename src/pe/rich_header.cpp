// The rich header: linker build records XOR-ed with a key, found between the
// DOS stub and the NT headers.

#include <algorithm>
#include <string_view>

#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr uint32_t kDanS = 0x536E6144;
constexpr uint32_t kRich = 0x68636952;
/// The header is looked for from here on (the end of a standard DOS stub).
constexpr int64_t kRichSearchStart = 128;

}  // namespace

void PE::parse_rich_header() {
  if (opt_header_offset < kRichSearchStart + 4) return;
  const int64_t size = file_size();
  // "Rich" must start before the optional header ends its 4 bytes and inside the file.
  const int64_t last = std::min(opt_header_offset - 4, size - 4);
  if (last < kRichSearchStart) return;
  const std::string_view window = slice_view(kRichSearchStart, last + 4).as_chars();
  const size_t found = window.find("Rich");
  if (found == std::string_view::npos) return;
  const int64_t rich_at = kRichSearchStart + static_cast<int64_t>(found);

  const av::ByteView bytes = slice_view(kRichSearchStart, rich_at + 8);
  const size_t word_count = bytes.size() / 4;
  const auto word = [&](size_t i) { return *bytes.read_le<uint32_t>(4 * i); };

  size_t rich_word = word_count;
  for (size_t i = 0; i < word_count; ++i) {
    if (word(i) == kRich) {
      rich_word = i;
      break;
    }
  }
  if (rich_word == word_count) return;  // "Rich" not on a word boundary
  if (rich_word + 1 >= word_count || word_count < 4) throw NotPE("rich header IndexError");

  const uint32_t key = word(rich_word + 1);
  if ((word(0) ^ key) != kDanS || word(1) != key || word(2) != key || word(3) != key) {
    warn("Rich Header is not in Microsoft format, possibly malformed");
  }
  has_rich_header = true;
  for (size_t first = 4; first + 1 < word_count; first += 2) {
    if (word(first) == kRich) {
      if (word(first + 1) != key) warn("Rich Header is malformed");
      break;
    }
    rich_values.push_back(word(first) ^ key);
    rich_values.push_back(word(first + 1) ^ key);
  }
}

}  // namespace ember
