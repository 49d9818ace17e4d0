#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "ai/internal/avm_format.hpp"
#include "ai/internal/fail.hpp"
#include "ai/limits.hpp"
#include "ai/model.hpp"
#include "foundation/unique_fd.hpp"

namespace ai {
namespace {

enum class ReadResult { Ok, CannotOpen, TooLarge };

constexpr size_t kReadChunkBytes = 1 << 20;

/// Reads the whole regular file at `path` into `content`, up to kMaxModelFileBytes.
ReadResult read_model_file(const std::string& path, std::string& content) {
  // Non-blocking, so that opening a FIFO without a writer cannot stall the start.
  const av::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  // A FIFO or a device such as /dev/zero has no end: only regular files are models.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReadResult::CannotOpen;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxModelFileBytes) return ReadResult::TooLarge;
  content.reserve(static_cast<size_t>(st.st_size));
  for (;;) {
    // The size seen by fstat is only a hint: the file may grow while it is read.
    const size_t start = content.size();
    content.resize(start + std::min(kReadChunkBytes, kMaxModelFileBytes - start + 1));
    const ssize_t n = ::read(fd.get(), content.data() + start, content.size() - start);
    const bool interrupted = n < 0 && errno == EINTR;
    content.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (interrupted) continue;
    if (n < 0) return ReadResult::CannotOpen;
    if (n == 0) return ReadResult::Ok;
    if (content.size() > kMaxModelFileBytes) return ReadResult::TooLarge;
  }
}

}  // namespace

bool Model::load_file(const std::string& path, std::string* error) {
  std::string content;
  switch (read_model_file(path, content)) {
    case ReadResult::CannotOpen:
      return internal::fail(error, "cannot open " + path);
    case ReadResult::TooLarge:
      return internal::fail(error, "model file too large " + path);
    case ReadResult::Ok:
      break;
  }
  if (content.size() > 7 &&
      std::memcmp(content.data(), internal::kAvmMagic, sizeof internal::kAvmMagic) == 0) {
    if (!internal::read_avm(av::ByteView(content), *this)) {
      return internal::fail(error, "corrupt model file " + path);
    }
    return true;
  }
  return load_text(content, error);
}

}  // namespace ai
