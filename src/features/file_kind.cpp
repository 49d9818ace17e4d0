#include "features/file_kind.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/byte_view.hpp"

namespace ember {
namespace {

/// How far into a buffer the PDF header may start and still count.
constexpr size_t kPdfMarkerWindow = 1024;

constexpr const char* kKindNames[] = {"Other", "Win32", "Win64", ".NET", "ELF", "APK", "PDF"};

bool search(const uint8_t* data, size_t size, std::string_view needle) {
  // Also keeps a null data pointer of an empty vector away from memmem.
  if (size < needle.size() || size == 0) return false;
  return ::memmem(data, size, needle.data(), needle.size()) != nullptr;
}

}  // namespace

const char* kind_name(FileKind kind) {
  const auto index = static_cast<uint32_t>(kind);
  if (index >= std::size(kKindNames)) return kKindNames[0];
  return kKindNames[index];
}

bool contains_bytes(const std::vector<uint8_t>& bytes, const char* text) {
  return search(bytes.data(), bytes.size(), text);
}

bool has_pdf_marker(const std::vector<uint8_t>& bytes) {
  return search(bytes.data(), std::min(bytes.size(), kPdfMarkerWindow), "%PDF-");
}

FileKind non_pe_kind(const std::vector<uint8_t>& bytes) {
  const av::ByteView view(bytes);
  if (view.starts_with("\x7f"
                       "ELF"))
    return FileKind::Elf;
  if (view.starts_with(std::string_view("PK\x03\x04", 4))) {
    const bool apk =
        contains_bytes(bytes, "AndroidManifest.xml") && contains_bytes(bytes, "classes.dex");
    return apk ? FileKind::Apk : FileKind::Other;
  }
  return has_pdf_marker(bytes) ? FileKind::Pdf : FileKind::Other;
}

}  // namespace ember
