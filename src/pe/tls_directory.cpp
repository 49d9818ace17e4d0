// TLS directory: only checked to be readable whole.

#include "pe/internal/directory_steps.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kTlsDirectorySize32 = 24;
constexpr int64_t kTlsDirectorySize64 = 40;

}  // namespace

bool PE::parse_tls(int64_t rva, int64_t /*size*/) {
  const int64_t length = pe_type == kPe32PlusMagic ? kTlsDirectorySize64 : kTlsDirectorySize32;
  return read_whole_record(rva, length, "IMAGE_TLS_DIRECTORY",
                           "Invalid TLS information. Can't read data at RVA: ")
      .has_value();
}

namespace internal {

void run_tls_step(PE& pe, int64_t rva, int64_t size) { pe.parse_tls(rva, size); }

}  // namespace internal
}  // namespace ember
