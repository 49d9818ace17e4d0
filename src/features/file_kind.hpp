#pragma once

#include <cstdint>
#include <vector>

namespace ember {

/// What a buffer is, for choosing a detection model.
enum class FileKind : int32_t {
  Other = 0,
  Win32 = 1,
  Win64 = 2,
  DotNet = 3,
  Elf = 4,
  Apk = 5,
  Pdf = 6,
};

/// "Other", "Win32", "Win64", ".NET", "ELF", "APK" or "PDF"; "Other" for any
/// value outside the enumeration. Static text, never null.
const char* kind_name(FileKind kind);

/// Whether the bytes of the NUL-terminated `text` occur contiguously in
/// `bytes`. An empty text is found in any non-empty vector and in no empty one.
bool contains_bytes(const std::vector<uint8_t>& bytes, const char* text);

/// Whether "%PDF-" lies wholly within the first min(size, 1024) bytes.
bool has_pdf_marker(const std::vector<uint8_t>& bytes);

/// The kind of a buffer that is not a PE file: ELF and ZIP headers first (a
/// ZIP is an APK only with both an Android manifest and Dalvik code, and is
/// never taken for a PDF), then the PDF marker.
FileKind non_pe_kind(const std::vector<uint8_t>& bytes);

}  // namespace ember
