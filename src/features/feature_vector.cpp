#include "features/feature_vector.hpp"

#include <exception>
#include <optional>

#include "features/authenticode_summary.hpp"
#include "features/internal/byte_counts.hpp"
#include "features/internal/feature_groups.hpp"
#include "features/internal/pe_groups.hpp"
#include "features/warning_templates.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

/// IMAGE_FILE_DLL in the file header's Characteristics.
constexpr uint16_t kImageFileDll = 0x2000;
/// Position of the CLR runtime header in the data-directory array.
constexpr size_t kClrDirectory = 14;

static_assert(feature_offset::kHeader == feature_offset::kStrings + internal::kStringsCount);
static_assert(kFeatureCount == feature_offset::kWarnings + internal::kWarningsCount);

/// Parses `bytes` into `pe` in place (the object is never moved); leaves it
/// empty when the parser rejects the buffer. The parser reuses the buffer's
/// byte counts, and keeps, past its exact part, only warnings of a template
/// not yet present: all the warnings group reads.
void try_parse(const std::vector<uint8_t>& bytes, const internal::ByteCounts& counts,
               std::optional<PE>& pe) {
  try {
    pe.emplace(bytes, ParseOptions{.classify_warnings = &warning_template_class, .byte_counts = &counts});
  } catch (const std::exception&) {
    // PEFormatError, NotPE or any other failure: not a PE file.
    pe.reset();
  }
}

FileKind pe_kind(const PE& pe) {
  const auto& dirs = pe.data_directories;
  if (dirs.size() > kClrDirectory && dirs[kClrDirectory].VirtualAddress != 0)
    return FileKind::DotNet;
  return pe.pe_type == kPe32PlusMagic ? FileKind::Win64 : FileKind::Win32;
}

}  // namespace

std::vector<float> extract_features(const std::vector<uint8_t>& bytes, FileFacts* facts) {
  // Counted once: the histogram, the entropy and the parser's byte shares.
  const internal::ByteCounts counts = internal::count_bytes(bytes.data(), bytes.size());
  std::optional<PE> pe;
  try_parse(bytes, counts, pe);
  const double entropy = internal::entropy_from_counts(counts, bytes.data(), bytes.size());

  std::vector<float> out;
  out.reserve(kFeatureCount);
  internal::append_general(out, bytes, entropy, pe.has_value());
  internal::append_byte_histogram(out, counts);
  internal::append_byte_entropy_histogram(out, bytes.data(), bytes.size());
  internal::append_strings(out, bytes.data(), bytes.size());

  double overlay_size = 0.0;
  std::vector<std::string> import_texts;
  AuthenticodeSummary signatures;
  if (pe) {
    internal::append_header(out, *pe);
    overlay_size = internal::append_sections(out, *pe, bytes, counts);
    internal::append_imports(out, *pe, import_texts);
    internal::append_exports(out, *pe);
    internal::append_data_directories(out, *pe);
    internal::append_rich_header(out, *pe);
    signatures = summarize_authenticode(bytes, pe->TimeDateStamp);
    internal::append_authenticode(out, signatures);
    append_warning_features(out, pe->warnings.texts());
  } else {
    out.resize(kFeatureCount, 0.0f);
  }

  if (facts) {
    facts->entropy = entropy;
    facts->overlay_size = overlay_size;
    facts->is_pe = pe.has_value();
    facts->imports = std::move(import_texts);
    facts->kind = FileKind::Other;
    if (pe) {
      facts->num_sections = static_cast<int32_t>(pe->sections.size());
      facts->is_dll = (pe->Characteristics & kImageFileDll) != 0;
      facts->kind = pe_kind(*pe);
      facts->signed_ok = signatures.signatures > 0 && signatures.parse_error == 0;
      facts->signers = std::move(signatures.signers);
    } else {
      facts->kind = non_pe_kind(bytes);
    }
  }
  return out;
}

}  // namespace ember
