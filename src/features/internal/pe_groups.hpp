#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "features/internal/byte_counts.hpp"

namespace ember {
class PE;
struct AuthenticodeSummary;
}  // namespace ember

// The groups of the feature vector that only a PE file fills, each appending
// its values to `out`.
namespace ember::internal {

inline constexpr size_t kHeaderCount = 74;
inline constexpr size_t kSectionsCount = 224;
inline constexpr size_t kImportsCount = 1282;
inline constexpr size_t kExportsCount = 129;
inline constexpr size_t kDataDirectoriesCount = 34;
inline constexpr size_t kRichHeaderCount = 33;
inline constexpr size_t kAuthenticodeCount = 8;
inline constexpr size_t kWarningsCount = 88;

/// Bytes of an imported or exported symbol name that are hashed; longer names are cut.
inline constexpr size_t kMaxHashedSymbolName = 10000;

/// File, optional and DOS header fields.
void append_header(std::vector<float>& out, const PE& pe);

/// Section sizes, entropies, names and flags, and the overlay; returns the
/// overlay size. `bytes` is the buffer `pe` was parsed from, `counts` its byte counts.
double append_sections(std::vector<float>& out, PE& pe, const std::vector<uint8_t>& bytes,
                       const ByteCounts& counts);

/// Hashed library and function names; appends one text per imported function
/// to `import_texts`.
void append_imports(std::vector<float>& out, const PE& pe, std::vector<std::string>& import_texts);

/// Hashed export names.
void append_exports(std::vector<float>& out, const PE& pe);

/// Sizes and addresses of the data directories and two presence flags.
void append_data_directories(std::vector<float>& out, const PE& pe);

/// Hashed rich-header entries.
void append_rich_header(std::vector<float>& out, const PE& pe);

/// The eight numbers of the Authenticode summary.
void append_authenticode(std::vector<float>& out, const AuthenticodeSummary& summary);

}  // namespace ember::internal
