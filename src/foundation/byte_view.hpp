#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/endian.hpp"

namespace av {

/// Non-owning, bounds-checked view over untrusted bytes. Every read of file
/// content goes through it: ranges are tested as `off > size || len > size - off`
/// so that no sum can overflow, and a read that does not fit answers "nothing"
/// instead of touching memory outside the view.
class ByteView {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  constexpr ByteView() = default;
  constexpr ByteView(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit ByteView(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}
  explicit ByteView(std::string_view text)
      : data_(reinterpret_cast<const uint8_t*>(text.data())), size_(text.size()) {}

  constexpr const uint8_t* data() const { return data_; }
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  /// Whether the range [off, off + len) lies inside the view.
  constexpr bool contains(size_t off, size_t len) const {
    return off <= size_ && len <= size_ - off;
  }

  /// The byte at `i`, or nothing past the end.
  std::optional<uint8_t> byte_at(size_t i) const {
    if (i >= size_) return std::nullopt;
    return data_[i];
  }

  /// Little-endian unsigned integer at `off`, or nothing when it does not fit.
  template <std::unsigned_integral T>
  std::optional<T> read_le(size_t off) const {
    if (!contains(off, sizeof(T))) return std::nullopt;
    return load_le<T>(data_ + off);
  }

  /// Big-endian unsigned integer at `off`, or nothing when it does not fit.
  template <std::unsigned_integral T>
  std::optional<T> read_be(size_t off) const {
    if (!contains(off, sizeof(T))) return std::nullopt;
    return load_be<T>(data_ + off);
  }

  /// At most `len` bytes from `off`; empty when `off` lies past the end.
  ByteView sub(size_t off, size_t len = npos) const {
    if (off >= size_) return {};
    return ByteView(data_ + off, std::min(len, size_ - off));
  }

  /// Bytes from `off` up to the first NUL byte, reading at most `max` bytes;
  /// empty when `off` lies past the end.
  std::string_view cstring_at(size_t off, size_t max) const {
    const ByteView rest = sub(off, max);
    const void* nul = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
    const size_t len = nul ? static_cast<const uint8_t*>(nul) - rest.data() : rest.size();
    return std::string_view(reinterpret_cast<const char*>(rest.data()), len);
  }

  bool starts_with(std::string_view prefix) const {
    return prefix.empty() ||
           (prefix.size() <= size_ && std::memcmp(data_, prefix.data(), prefix.size()) == 0);
  }

  std::string_view as_chars() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }
  std::string to_string() const { return std::string(as_chars()); }
  std::vector<uint8_t> to_vector() const { return std::vector<uint8_t>(begin(), end()); }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace av
