// Loads arbitrary bytes as a signature feed file, then looks up a few keys.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "scan/signature_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The same in-memory file serves each run, so it is cut to zero first; otherwise a shorter input
  // would be followed by the previous one's tail.
  static const int fd = ::memfd_create("feed", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return 0;
    done += static_cast<size_t>(n);
  }
  av::SignatureDB db;
  std::string reason;
  if (db.load("/proc/self/fd/" + std::to_string(fd), &reason)) {
    uint8_t digest[32] = {};
    std::string name;
    // Keys come from the input itself: 20 bytes give keys at offsets 0 and 8, and digest bytes 8
    // to 31 stay zero.
    for (size_t i = 0; i + 8 <= size && i < 64; i += 8) {
      for (int b = 0; b < 8; ++b) digest[b] = data[i + b];
      db.lookup(digest, name);
    }
    (void)db.count();
  }
  return 0;
}
