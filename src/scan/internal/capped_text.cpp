#include "scan/internal/capped_text.hpp"

namespace av::internal {
namespace {

/// The longest prefix of `text` of at most `max` bytes that does not end inside
/// a UTF-8 sequence (backing off at most three continuation bytes, so bytes
/// that are no UTF-8 at all are cut at `max` or just before).
size_t cut_point(std::string_view text, size_t max) {
  size_t cut = max;
  while (cut > 0 && max - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

}  // namespace

std::string shown_member_name(std::string_view name) {
  if (name.size() <= kMaxShownNameBytes) return std::string(name);
  std::string shown(name.substr(0, cut_point(name, kMaxShownNameBytes)));
  shown += kEllipsis;
  return shown;
}

void cap_detail(std::string& detail) {
  if (detail.size() <= kMaxDetailBytes) return;
  detail.resize(cut_point(detail, kMaxDetailBytes - kEllipsis.size()));
  detail += kEllipsis;
}

}  // namespace av::internal
