#pragma once

// The PE certificate table (data directory 4), found by a header walk of its
// own and walked entry by entry. Framing problems throw ember::PEParseFail.

#include <cstdint>
#include <functional>

#include "features/internal/authenticode_errors.hpp"
#include "foundation/byte_view.hpp"

namespace ember {

/// Where the certificate table lies in the file.
struct CertificateTableLocation {
  uint64_t offset = 0;
  uint64_t size = 0;
};

/// WIN_CERTIFICATE type of a PKCS#7 SignedData entry.
inline constexpr uint16_t kCertificateTypePkcsSignedData = 2;

/// Finds the certificate table through the DOS, file and optional headers.
CertificateTableLocation find_certificate_table(av::ByteView file);

/// Walks the WIN_CERTIFICATE entries in 8-byte-aligned steps and calls
/// `on_signed_data` with the content of each PKCS#7 SignedData entry (the
/// bytes after its 8-byte header); entries of other types are skipped.
void walk_certificate_table(av::ByteView file, const CertificateTableLocation& table,
                            const std::function<void(av::ByteView)>& on_signed_data);

}  // namespace ember
