// Resource directory: the tree of directory tables, the string tables and the
// version resources below it, and the entry names. Only counters and
// warnings remain.

#include <algorithm>

#include "pe/internal/directory_steps.hpp"
#include "pe/internal/utf16_string.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kDirectoryHeaderSize = 16;
constexpr int64_t kEntrySize = 8;
constexpr int64_t kDataEntrySize = 16;
constexpr uint32_t kHighBit = 0x80000000u;
constexpr uint32_t kStringTableType = 6;
constexpr uint32_t kVersionType = 16;

/// A name with the RVA it lies at and its length in units.
struct RecordedName {
  int64_t rva;
  int64_t length;
};

/// The length of the name at `rva`, or 0 when it cannot be read.
int64_t name_length(PE& pe, int64_t rva) {
  const std::optional<av::ByteView> bytes = pe.data_view(rva, 2);
  if (!bytes) return 0;
  return bytes->read_le<uint16_t>(0).value_or(0);
}

/// Reads the string tables below a type-6 directory: each numbered entry's
/// language entries with data. The bytes are only checked, never kept.
void check_string_tables(PE& pe, const PE::ResDir& type_dir) {
  for (const PE::ResEntry& block : type_dir.entries) {
    if (!block.subdirectory) continue;
    for (const PE::ResEntry& language : block.subdirectory->entries) {
      if (!language.has_data || !block.has_id) continue;
      if (!pe.data_view(language.OffsetToData, language.Size)) {
        pe.warn("Error parsing resource of type RT_STRING at RVA " +
                signed_hex_string(language.OffsetToData) + " with size " +
                std::to_string(language.Size));
      }
    }
  }
}

/// Walks the version resources of a type-16 entry: the language entries with
/// data below its first name entry.
void check_version_resources(PE& pe, const PE::ResEntry& type_entry) {
  if (!type_entry.subdirectory || type_entry.subdirectory->entries.empty()) return;
  const std::shared_ptr<PE::ResDir>& languages =
      type_entry.subdirectory->entries.front().subdirectory;
  if (!languages) return;
  for (const PE::ResEntry& language : languages->entries) {
    if (language.has_data) pe.parse_version_information(language.OffsetToData, language.Size);
  }
}

}  // namespace

std::shared_ptr<PE::ResDir> PE::parse_resources_directory(int64_t rva, int64_t size,
                                                          std::optional<int64_t> base,
                                                          int32_t level,
                                                          std::vector<int64_t> path) {
  if (path.empty()) path.push_back(rva);
  const int64_t root = base.value_or(rva);

  if (level > kMaxResourceDepth) {
    warn("Error parsing the resources directory. Excessively nested table depth " +
         std::to_string(level) + " (>" + std::to_string(kMaxResourceDepth) + ")");
    return nullptr;
  }
  const std::optional<RecordView> header = read_record(rva, kDirectoryHeaderSize);
  if (!header) {
    warn("Invalid resources directory. Can't read directory data at RVA: " +
         signed_hex_string(rva));
    return nullptr;
  }
  if (static_cast<int64_t>(header->bytes.size()) < kDirectoryHeaderSize) {
    warn_truncated_struct("IMAGE_RESOURCE_DIRECTORY", header->offset);
    warn("Invalid resources directory. Can't parse directory data at RVA: " +
         signed_hex_string(rva));
    return nullptr;
  }
  const int64_t count =
      int64_t{*header->bytes.read_le<uint16_t>(12)} + *header->bytes.read_le<uint16_t>(14);
  if (count > kMaxResourceDirectoryEntries) {
    warn("Error parsing the resources directory. The directory contains " + std::to_string(count) +
         " entries (>" + std::to_string(kMaxResourceDirectoryEntries) + ")");
    return nullptr;
  }
  resource_entries += static_cast<uint64_t>(count);
  if (resource_entries > kMaxResourceFileEntries) {
    warn("Error parsing the resources directory. The file contains at least " +
         std::to_string(resource_entries) + " entries (>" +
         std::to_string(kMaxResourceFileEntries) + ")");
    return nullptr;
  }

  auto node = std::make_shared<ResDir>();
  if (count == 0) return node;
  std::vector<RecordedName> names;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t e = rva + kDirectoryHeaderSize + kEntrySize * i;
    if (!resource_size_warned && resource_bytes > file_size()) {
      resource_size_warned = true;
      warn("Resource size " + signed_hex_string(resource_bytes) + " exceeds file size " +
           signed_hex_string(file_size()) + ", overlapping resources found.");
    }
    const std::optional<RecordView> entry = read_record(e, kEntrySize);
    if (!entry || static_cast<int64_t>(entry->bytes.size()) < kEntrySize) {
      if (entry) warn_truncated_struct("IMAGE_RESOURCE_DIRECTORY_ENTRY", entry->offset);
      warn("Error parsing the resources directory, Entry " + std::to_string(i) +
           " is invalid, RVA = " + signed_hex_string(e) + ". ");
      break;
    }
    const uint32_t name = *entry->bytes.read_le<uint32_t>(0);
    const uint32_t offset_to_data = *entry->bytes.read_le<uint32_t>(4);
    // The type number, also for a named entry, decides the version walk below.
    const uint32_t number = name & 0xFFFF;
    ResEntry added;
    added.id = name;
    added.has_id = true;

    if (name & kHighBit) {
      const int64_t n = root + (name & ~kHighBit);
      const int64_t length = name_length(*this, n);
      resource_bytes += length;
      // A name starting inside the one recorded before it overlaps it.
      if (!names.empty() && names.back().rva < n && n <= names.back().rva + names.back().length) {
        names.pop_back();
        warn(
            "Error parsing the resources directory, attempting to read entry name. Entry names "
            "overlap " +
            signed_hex_string(n));
        break;
      }
      names.push_back({n, length});
      added.id = 0;
      added.has_id = false;
    }

    const int64_t target = root + (offset_to_data & ~kHighBit);
    if (offset_to_data & kHighBit) {
      // A table already on the way down would be walked again and again.
      if (std::find(path.begin(), path.end(), target) != path.end()) break;
      std::vector<int64_t> child_path = path;
      child_path.push_back(target);
      std::shared_ptr<ResDir> child = parse_resources_directory(target, root + size - e, root,
                                                                level + 1, std::move(child_path));
      if (!child) break;  // the child has warned
      if (added.has_id && added.id == kStringTableType) check_string_tables(*this, *child);
      added.subdirectory = std::move(child);
    } else {
      const std::optional<RecordView> data_entry = read_record(target, kDataEntrySize);
      if (!data_entry) {
        warn("Error parsing a resource directory data entry, the RVA is invalid: " +
             signed_hex_string(target));
        break;
      }
      if (static_cast<int64_t>(data_entry->bytes.size()) < kDataEntrySize) {
        warn_truncated_struct("IMAGE_RESOURCE_DATA_ENTRY", data_entry->offset);
        break;
      }
      added.has_data = true;
      added.OffsetToData = *data_entry->bytes.read_le<uint32_t>(0);
      added.Size = *data_entry->bytes.read_le<uint32_t>(4);
      resource_bytes += added.Size;
    }
    node->entries.push_back(std::move(added));
    if (level == 0 && number == kVersionType) check_version_resources(*this, node->entries.back());
  }

  // The names are rendered only to find those that cannot be read.
  for (const RecordedName& n : names) {
    try {
      internal::read_utf16(*this, n.rva + 2, name_length(*this, n.rva),
                           internal::Utf16Search::kFirstFetch);
    } catch (const PEFormatError&) {
      warn("Failed rendering pascal string, attempting to read from RVA " +
           signed_hex_string(n.rva + 2));
    }
  }
  return node;
}

namespace internal {

void run_resource_step(PE& pe, int64_t rva, int64_t size) {
  // The tree is only walked for its checks.
  pe.parse_resources_directory(rva, size, std::nullopt, 0, {});
}

}  // namespace internal
}  // namespace ember
