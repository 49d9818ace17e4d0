#pragma once

// Names and limits of the quarantine folder's content.

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarantine/quarantine.hpp"

namespace av::internal {

inline constexpr char kIndexName[] = "index.json";
inline constexpr char kFilesFolder[] = "files";
inline constexpr char kPayloadSuffix[] = ".qf";
inline constexpr char kRecordSuffix[] = ".json";
/// The file whose flock serialises the operations of the processes sharing
/// the store.
inline constexpr char kLockName[] = "store.lock";
/// The store is its owner's alone: no other user may read its files, or open
/// its folders or its lock (and so hold the lock for ever).
inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kLockMode = 0600;
/// Between a restored file's name and the random digits of its temporary.
inline constexpr char kRestoreInfix[] = ".restore-";

/// Hex digits of an item id and of a SHA-256 digest.
inline constexpr size_t kIdLength = 24;
inline constexpr size_t kDigestLength = 64;

/// A larger index is not read (a crafted file could exhaust memory); the
/// recovery records then list the items again. 64 MiB holds well over 100,000
/// items.
inline constexpr uint64_t kMaxIndexBytes = 64ull << 20;
/// An index that nests arrays and objects deeper is not read (an index nests
/// two levels: the array and its item objects).
inline constexpr size_t kMaxIndexDepth = 8;
/// A larger recovery record is ignored; one item's object is a few KiB at most.
inline constexpr uint64_t kMaxRecordBytes = 1ull << 20;
/// Adds rewrite the index once the items it does not list reach this share
/// (one in eight) of those it does: each add then pays for a like share of a
/// rewrite, however large the store, and a load reads at most that many more
/// records than the index spares it.
inline constexpr size_t kIndexBatchShare = 8;

/// Adds that make a batch for an index of `listed` items: at least one.
inline size_t index_batch(size_t listed) { return std::max<size_t>(1, listed / kIndexBatchShare); }

/// `dir`/"files"/ id ".qf".
std::filesystem::path payload_path(const std::filesystem::path& dir, const std::string& id);
/// `dir`/"files"/ id ".json".
std::filesystem::path record_path(const std::filesystem::path& dir, const std::string& id);

/// Replaces `target` durably with `bytes` in a file of mode 0600.
bool write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

/// The item's object as stored: indented by two spaces, keys sorted.
std::string item_text(const QuarantineItem& item);

/// Writes `items` as the index of the store in `dir`.
bool write_index(const std::filesystem::path& dir, const std::vector<QuarantineItem>& items);

/// The items of the store in `dir`: the valid entries of the index (the first
/// of each id), then every item whose recovery record and payload are intact
/// but which the index does not list; `recovered` (when given) receives how
/// many of the latter there are.
std::vector<QuarantineItem> read_items(const std::filesystem::path& dir,
                                       size_t* recovered = nullptr);

}  // namespace av::internal
