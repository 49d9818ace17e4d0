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

namespace ai {
namespace {

enum class ReadResult { Ok, CannotOpen, TooLarge };

constexpr size_t kReadChunkBytes = 1 << 20;

/// Reads the whole file at `path` into `content`, up to kMaxModelFileBytes.
ReadResult read_model_file(const std::string& path, std::string& content) {
  // Non-blocking, so that a FIFO without a writer reads as empty instead of
  // stalling the start of the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return ReadResult::CannotOpen;

  ReadResult result = ReadResult::Ok;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uint64_t>(st.st_size) > kMaxModelFileBytes)
      result = ReadResult::TooLarge;
    else
      content.reserve(static_cast<size_t>(st.st_size));
  }
  while (result == ReadResult::Ok) {
    // The size seen by fstat is only a hint: a file may grow while it is read.
    const size_t room = kMaxModelFileBytes - content.size();
    const size_t start = content.size();
    content.resize(start + std::min(kReadChunkBytes, room + 1));
    const ssize_t n = ::read(fd, content.data() + start, content.size() - start);
    if (n < 0 && errno == EINTR) {
      content.resize(start);
      continue;
    }
    content.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0)
      result = ReadResult::CannotOpen;
    else if (n == 0)
      break;
    else if (content.size() > kMaxModelFileBytes)
      result = ReadResult::TooLarge;
  }
  ::close(fd);
  return result;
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
