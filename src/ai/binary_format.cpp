/*
 * Turns a model into one flat byte image and back: the magic, the header fields, then each tree as
 * its leaf count and eight counted lists. Reading goes through a cursor that advances only past
 * data it has checked, and each tree must also pass the tree rules before the next is read.
 * Writing builds the whole image in memory before the file is opened. Nothing in the bytes labels
 * a field, so both directions must name the fields in the same order and widths.
 */
#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "ai/internal/avm_format.hpp"
#include "ai/internal/tree_rules.hpp"
#include "ai/limits.hpp"
#include "ai/model.hpp"
#include "foundation/endian.hpp"

namespace ai {
namespace {

// Lists are copied as blocks of raw little-endian numbers.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559);

/// Sequential little-endian reads that fail, instead of reading, past the end.
class AvmReader {
 public:
  explicit AvmReader(av::ByteView bytes, size_t offset) : bytes_(bytes), offset_(offset) {}

  template <class T>
  bool value(T& out) {
    if (!bytes_.contains(offset_, sizeof(T))) return false;
    // Copied rather than cast, because texts of any length come before the numbers: a 3-byte name
    // leaves what follows unaligned.
    std::memcpy(&out, bytes_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    return true;
  }

  bool text(std::string& out) {
    uint32_t length = 0;
    // A failure here can leave the cursor past the length field. Nothing rewinds it, so a caller
    // must stop at the first false.
    if (!value(length) || !bytes_.contains(offset_, length)) return false;
    out.assign(bytes_.sub(offset_, length).as_chars());
    offset_ += length;
    return true;
  }

  template <class T>
  bool list(std::vector<T>& out) {
    // Dividing the bytes left, instead of multiplying the count, cannot overflow: with 20 bytes
    // left a list of doubles may hold 2, and a count of 3 fails.
    uint32_t count = 0;
    // The count is checked against the bytes left before anything is allocated.
    if (!value(count) || count > (bytes_.size() - offset_) / sizeof(T)) return false;
    out.resize(count);
    if (count > 0) std::memcpy(out.data(), bytes_.data() + offset_, count * sizeof(T));
    offset_ += count * sizeof(T);
    return true;
  }

  // The subtraction is unsigned, so this is meaningful only while the cursor lies within the
  // bytes, as it does after a successful read.
  size_t remaining() const { return bytes_.size() - offset_; }

 private:
  av::ByteView bytes_;
  size_t offset_;
};

/// Smallest tree record: num_leaves and eight empty list counts.
constexpr size_t kMinTreeRecordBytes = 4 + 8 * 4;

bool read_tree(AvmReader& in, Tree& tree) {
  // The && chain fixes the order of the reads and stops at the first that fails; it must match the
  // order in which save_binary appends the lists.
  return in.value(tree.num_leaves) && in.list(tree.split_feature) && in.list(tree.threshold) &&
         in.list(tree.decision_type) && in.list(tree.left_child) && in.list(tree.right_child) &&
         in.list(tree.leaf_value) && in.list(tree.cat_boundaries) && in.list(tree.cat_threshold);
}

template <class Bytes>
void append_double(Bytes& out, double value) {
  // Going through the bit pattern keeps negative zero and NaN payloads exact.
  av::append_le<uint64_t>(out, std::bit_cast<uint64_t>(value));
}

template <class T>
void append_list(std::string& out, const std::vector<T>& list) {
  // The count is in elements, not bytes: three doubles take 4 + 24 bytes.
  av::append_le<uint32_t>(out, static_cast<uint32_t>(list.size()));
  const size_t start = out.size();
  out.resize(start + list.size() * sizeof(T));
  if (!list.empty()) std::memcpy(out.data() + start, list.data(), list.size() * sizeof(T));
}

/// Whether every length and count of `model` fits the format's 32-bit fields.
bool fits_counts(const Model& model) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (model.name.size() > kMax || model.objective.size() > kMax || model.trees.size() > kMax) {
    return false;
  }
  for (const Tree& tree : model.trees) {
    for (const size_t size :
         {tree.split_feature.size(), tree.threshold.size(), tree.decision_type.size(),
          tree.left_child.size(), tree.right_child.size(), tree.leaf_value.size(),
          tree.cat_boundaries.size(), tree.cat_threshold.size()}) {
      if (size > kMax) return false;
    }
  }
  return true;
}

}  // namespace

namespace internal {

bool read_avm(av::ByteView bytes, Model& model) {
  // Starts just after the magic, which is skipped here without being compared.
  AvmReader in(bytes, sizeof kAvmMagic);
  uint8_t average = 0;
  uint32_t tree_count = 0;
  const bool header = in.text(model.name) && in.text(model.objective) && in.value(model.sigmoid) &&
                      in.value(model.max_feature_idx) && in.value(model.num_class) &&
                      in.value(average) && in.value(tree_count);
  if (header) model.average_output = average != 0;
  // On false the model may hold some header fields and a last, incomplete tree, so a caller must
  // discard it.
  model.trees.clear();
  // A count beyond what the bytes can hold fails before any tree is read.
  if (!header || tree_count == 0 || tree_count > kMaxModelTrees ||
      tree_count > in.remaining() / kMinTreeRecordBytes) {
    // The smallest tree record is 36 bytes, so 100 bytes left allow a count of at most 2.
    return false;
  }

  for (uint32_t i = 0; i < tree_count; ++i) {
    Tree& tree = model.trees.emplace_back();
    if (!read_tree(in, tree) || tree_fault(tree, model.max_feature_idx) != TreeFault::None) {
      return false;
    }
  }
  return true;
}

}  // namespace internal

bool Model::save_binary(const std::string& path) const {
  // A size past 32 bits would be written cut short and read back as another model.
  if (!fits_counts(*this)) return false;

  // The explicit length copies the magic whole, even if it holds a zero byte.
  std::string out(internal::kAvmMagic, sizeof internal::kAvmMagic);
  av::append_le<uint32_t>(out, static_cast<uint32_t>(name.size()));
  out += name;
  av::append_le<uint32_t>(out, static_cast<uint32_t>(objective.size()));
  out += objective;
  append_double(out, sigmoid);
  // A negative value survives the cast: -1 is stored as FFFFFFFF and read back as -1.
  av::append_le<uint32_t>(out, static_cast<uint32_t>(max_feature_idx));
  av::append_le<uint32_t>(out, static_cast<uint32_t>(num_class));
  out.push_back(average_output ? 1 : 0);
  av::append_le<uint32_t>(out, static_cast<uint32_t>(trees.size()));
  for (const Tree& tree : trees) {
    av::append_le<uint32_t>(out, static_cast<uint32_t>(tree.num_leaves));
    append_list(out, tree.split_feature);
    append_list(out, tree.threshold);
    append_list(out, tree.decision_type);
    append_list(out, tree.left_child);
    append_list(out, tree.right_child);
    append_list(out, tree.leaf_value);
    append_list(out, tree.cat_boundaries);
    append_list(out, tree.cat_threshold);
  }

  // Opening truncates the old file, so a write that fails later does not bring back its former
  // content.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  // Closing flushes the last buffer, whose write may still fail.
  file.close();
  return !file.fail();
}

}  // namespace ai
