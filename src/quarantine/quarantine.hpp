#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/file_state.hpp"
#include "scan/threat.hpp"

namespace av {

/// One quarantined file.
struct QuarantineItem {
  /// 24 lowercase hexadecimal characters, unique in the store.
  std::string id;
  /// The canonical absolute path the file came from, byte for byte: UTF-8
  /// text, unless the file's name (or a folder's) is not.
  std::string original_path;
  /// Detection name and detail of the scan that found it.
  std::string name;
  std::string detail;
  /// SHA-256 of the plain content, lowercase hex; may be empty in a stored record.
  std::string sha256;
  /// Size of the plain content in bytes.
  int64_t size = 0;
  /// `now_ms()` when the item was recorded.
  int64_t quarantined_at = 0;

  /// The item's seven-key object, as stored in the index, in each recovery
  /// record and in the API's list. "original_path" is always UTF-8 text: a
  /// path that is not shows U+FFFD for its invalid bytes, and an eighth key,
  /// "original_path_hex", then holds the path's bytes.
  nlohmann::json to_json() const;
};

/// Whether `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, size_t length);

/// Fills `item` from a stored item object; false (and `item` unspecified)
/// when the value is not a valid item.
bool item_from_json(const nlohmann::json& value, QuarantineItem& item);

/// The quarantine store: detected files kept scrambled in `dir`/"files" with a
/// recovery record each, listed in `dir`/"index.json", restorable to the path
/// they came from or deletable. Every public operation runs whole under
/// `mutex`.
///
/// An add costs the same whatever the store holds: it writes the payload and
/// its durable recovery record, which the load lists like the index does, and
/// leaves the index to be rewritten in batches (`flush`). So a file leaves its
/// place once its record would survive a crash, and every listing, restore and
/// delete, in any process, sees it at once.
///
/// Several processes of one user may share `dir`. Lock order: `mutex` first,
/// then an exclusive flock on `dir`/"store.lock" (mode 0600, so that no other
/// user can open it and hold the store up) for the same whole operation. Every
/// operation that rewrites the index first reads the items afresh from disk,
/// so no process writes back another's stale list.
class Quarantine {
 public:
  /// Creates `dir` and `dir`/"files" of mode 0700 (failure ignored; the
  /// effective user's own with another mode, made by an earlier version, are
  /// set to it), and missing folders above `dir` as `make_private_folders`
  /// makes them, then loads the index.
  explicit Quarantine(std::filesystem::path dir);
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  /// A copy of the items, in list order.
  std::vector<QuarantineItem> list() const;

  /// Moves the file that the scan result `threat` was read from, found at
  /// `path`, into the store; the new item's id, or empty on any failure (the
  /// file then stays where it was, and `reason`, when given, receives a
  /// sentence saying why). Links in the folders of `path` are followed, once;
  /// the file itself must not be a link. Only the file `threat.file` names
  /// (device and inode) is taken, of the size found and with the content
  /// `threat.sha256`, and no more than that size is read; a result without
  /// both names no file and is refused. The path need not be UTF-8. Setting
  /// `cancel` (when given) ends the copy of a large file early: the file then
  /// stays.
  std::string add(const std::filesystem::path& path, const Threat& threat,
                  std::string* reason = nullptr, const std::atomic<bool>* cancel = nullptr);

  /// Like `add`, for a file that the caller scanned through a descriptor: the
  /// absolute `path` (no "." or ".." components) is walked without following
  /// any symbolic link, and only the file `expected` describes (device and
  /// inode) is taken, so a folder or file swapped in after the scan is never
  /// moved. Without `threat.file`, `expected` gives the size found.
  std::string add_found(const std::filesystem::path& path, const Threat& threat,
                        const FileState& expected, std::string* reason = nullptr,
                        const std::atomic<bool>* cancel = nullptr);

  /// Puts item `id` back where it came from, never over an existing file; on
  /// failure false with a sentence for the user in `message` (emptied first).
  bool restore(const std::string& id, std::string& message);

  /// Deletes item `id` with its payload and record; false when it cannot.
  bool remove(const std::string& id);

  /// Rewrites the index when items were added since it was last written, so
  /// that it lists them too; nothing otherwise. The destructor calls it; a
  /// long-running owner calls it now and then, since a batch may stay open.
  void flush();

  /// Writes what `flush` would.
  ~Quarantine();

  const std::filesystem::path dir;

 private:
  /// The common steps of `add` and `add_found` for the absolute `path`, whose
  /// folders are opened without following links; only the file `expected`
  /// names is taken. Both locks are held.
  std::string add_at(const std::filesystem::path& path, const Threat& threat,
                     const FileState& expected, std::string* reason,
                     const std::atomic<bool>* cancel);
  /// Replaces `items` with what the index and the recovery records hold now;
  /// `recovered` (when given) receives how many only a record lists.
  void load(size_t* recovered = nullptr);
  /// Writes `items` as the index; the caller holds both locks.
  bool save();
  /// An add succeeded: the index is rewritten once the items it does not
  /// list make a batch. Both locks are held.
  void note_added();
  /// `flush` with both locks held.
  void flush_locked();
  /// Where the first item with id `id` stands in `items`; none when absent.
  std::optional<size_t> position_of(const std::string& id) const;

  /// How `forget` ended: done, or the step that failed.
  enum class Forget { Done, RecordNotSaved, IndexNotSaved, PayloadKept };
  /// Takes the item at `position` out of the store once its file is dealt
  /// with (restored, or to be deleted): rewrites its recovery record, drops it
  /// from the index, removes its payload (none to remove unless
  /// `has_payload`) and then its record. A failed step leaves the item listed
  /// with its record.
  Forget forget(size_t position, bool has_payload);

  mutable std::mutex mutex;
  std::vector<QuarantineItem> items;
  /// Items this process added, or found listed by their records alone, since
  /// the index was last written; at `batch_end_` of them an add rewrites it.
  size_t unindexed_ = 0;
  size_t batch_end_ = 1;
};

}  // namespace av
