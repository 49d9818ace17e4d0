/*
 * Reads a whole model file into memory under the size cap and lets its content, not its name,
 * choose the parser; neither path reports success without passing through that parser.
 */
#include <cstring>
#include <string>

#include "ai/internal/avm_format.hpp"
#include "ai/limits.hpp"
#include "ai/model.hpp"
#include "foundation/files.hpp"
#include "foundation/reason.hpp"

namespace ai {

bool Model::load_file(const std::string& path, std::string* error) {
  std::string content;
  switch (av::read_regular_file(path, kMaxModelFileBytes, content)) {
    case av::ReadStatus::CannotOpen:
    case av::ReadStatus::ReadError:
      return av::fail(error, "cannot open " + path);
    case av::ReadStatus::TooLarge:
      return av::fail(error, "model file too large " + path);
    case av::ReadStatus::Ok:
      break;
  }
  // The size test runs first so that memcmp never reads past content shorter than the eight-byte
  // magic.
  if (content.size() > 7 &&
      std::memcmp(content.data(), internal::kAvmMagic, sizeof internal::kAvmMagic) == 0) {
    if (!internal::read_avm(av::ByteView(content), *this)) {
      return av::fail(error, "corrupt model file " + path);
    }
    return true;
  }
  return load_text(content, error);
}

}  // namespace ai
