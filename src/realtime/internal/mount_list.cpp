#include "realtime/internal/mount_list.hpp"

#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace av::internal {
namespace {

/// File systems whose files reach the disk: watched on any mount point.
constexpr std::array<std::string_view, 16> kWatchedTypes = {
    "ext2", "ext3", "ext4",     "xfs", "btrfs", "f2fs",     "jfs",     "reiserfs",
    "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs", "bcachefs", "hfsplus"};

/// The only places where a tmpfs is watched: the shared scratch folders.
constexpr std::array<std::string_view, 3> kWatchedTmpfsPoints = {"/tmp", "/dev/shm", "/var/tmp"};

/// Prefixes of mount points never watched for writes (plain text prefixes).
constexpr std::array<std::string_view, 3> kUnwatchedPrefixes = {"/snap/", "/proc", "/sys"};

/// Prefixes of mount points not marked at all: kernel interfaces, no programs.
constexpr std::array<std::string_view, 2> kUnmarkedPrefixes = {"/proc", "/sys"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

template <size_t N>
bool starts_with_any(const std::array<std::string_view, N>& prefixes, std::string_view text) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

/// Cuts the next space-separated word off the front of `line`.
std::string_view next_word(std::string_view& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  const size_t end = line.find(' ', start);
  const std::string_view word = line.substr(start, end == std::string_view::npos ? end : end - start);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return word;
}

bool parse_number(std::string_view text, uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
  }
  return false;
}

/// One line of "/proc/self/mountinfo": id, parent id, major:minor, root, mount
/// point, mount options, optional fields ended by "-", type, source, options.
std::optional<MountEntry> parse_line(std::string_view line) {
  MountEntry entry;
  uint64_t parent = 0;
  uint64_t major = 0;
  uint64_t minor = 0;
  const std::string_view id = next_word(line);
  const std::string_view parent_id = next_word(line);
  const std::string_view numbers = next_word(line);
  const size_t colon = numbers.find(':');
  if (!parse_number(id, entry.id) || !parse_number(parent_id, parent) || colon == std::string_view::npos ||
      !parse_number(numbers.substr(0, colon), major) || !parse_number(numbers.substr(colon + 1), minor)) {
    return std::nullopt;
  }
  entry.device = makedev(major, minor);
  entry.root = decode_mount_field(next_word(line));
  entry.point = decode_mount_field(next_word(line));
  entry.noexec = has_option(next_word(line), "noexec");
  for (std::string_view field = next_word(line); field != "-"; field = next_word(line)) {
    if (field.empty()) return std::nullopt;
  }
  entry.type = decode_mount_field(next_word(line));
  if (entry.root.empty() || entry.point.empty() || entry.type.empty()) return std::nullopt;
  return entry;
}

bool is_watched(const MountEntry& entry) {
  const bool watched_type = contains(kWatchedTypes, entry.type) ||
                            (entry.type == "tmpfs" && contains(kWatchedTmpfsPoints, entry.point));
  return watched_type && !starts_with_any(kUnwatchedPrefixes, entry.point);
}

/// Whether programs on this mount are checked although it is not watched.
bool is_exec_checked(const MountEntry& entry) {
  // A FUSE server answers the service's read itself, and may answer it
  // differently from the kernel's or never; an automount point holds no files
  // until the file system it stands for is mounted (and then marked).
  const bool served_by_user = entry.type == "fuse" || entry.type.starts_with("fuse.");
  return !entry.noexec && !served_by_user && entry.type != "autofs" &&
         !starts_with_any(kUnmarkedPrefixes, entry.point);
}

std::optional<MarkKind> kind_of(const MountEntry& entry) {
  if (is_watched(entry)) return MarkKind::Watched;
  if (is_exec_checked(entry)) return MarkKind::ExecOnly;
  return std::nullopt;
}

/// Devices that a scope limited to `only_below` leaves out: file systems with
/// a mount elsewhere, and the one at "/" whatever the scope says.
std::set<uint64_t> out_of_scope(const std::vector<MountEntry>& mounts, std::string_view only_below) {
  std::set<uint64_t> devices;
  if (only_below.empty()) return devices;
  for (const MountEntry& entry : mounts) {
    // A file system that shows anywhere outside the test's folder is one the
    // test did not make (the machine's root, a bind mount of it).
    if (!is_at_or_below(entry.point, only_below)) devices.insert(entry.device);
    if (entry.point == "/") devices.insert(entry.device);
  }
  return devices;
}

/// The top mount at "/" (the last one listed there), or a stand-in with id 0
/// (reached unchecked) when the table has none.
MountEntry root_mount(const std::vector<MountEntry>& mounts) {
  for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
    if (it->point == "/") return *it;
  }
  MountEntry root;
  root.root = root.point = "/";
  return root;
}

}  // namespace

std::string decode_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3) {
      const int a = octal_digit(field[i + 1]);
      const int b = octal_digit(field[i + 2]);
      const int c = octal_digit(field[i + 3]);
      // Only three octal digits form an escape, and only of one byte's value.
      if (a >= 0 && b >= 0 && c >= 0 && a <= 3) {
        out.push_back(static_cast<char>(a * 64 + b * 8 + c));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mount_info(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    if (std::optional<MountEntry> entry = parse_line(line)) mounts.push_back(std::move(*entry));
  }
  return mounts;
}

bool is_at_or_below(std::string_view path, std::string_view folder) {
  if (!path.starts_with(folder)) return false;
  return path.size() == folder.size() || folder.ends_with('/') || path[folder.size()] == '/';
}

std::vector<PlannedFileSystem> plan_marks(const std::vector<MountEntry>& mounts, std::string_view only_below) {
  const std::set<uint64_t> excluded = out_of_scope(mounts, only_below);
  std::vector<PlannedFileSystem> plan;
  std::map<uint64_t, size_t> position;
  for (const MountEntry& entry : mounts) {
    const std::optional<MarkKind> kind = kind_of(entry);
    if (!kind || excluded.count(entry.device)) continue;
    const auto [found, added] = position.emplace(entry.device, plan.size());
    if (added) plan.push_back({entry.device, *kind, {}});
    PlannedFileSystem& system = plan[found->second];
    system.kind = std::max(system.kind, *kind);
    system.mounts.push_back({entry, *kind});
  }
  for (PlannedFileSystem& system : plan) {
    std::stable_partition(system.mounts.begin(), system.mounts.end(),
                          [](const PlannedMount& mount) { return mount.kind == MarkKind::Watched; });
  }
  const bool any_watched = std::any_of(plan.begin(), plan.end(), [](const PlannedFileSystem& system) {
    return system.kind == MarkKind::Watched;
  });
  if (any_watched || !only_below.empty()) return plan;

  // Nothing suitable (an overlay root, say): the root alone is watched.
  const MountEntry root = root_mount(mounts);
  const PlannedMount root_mark{root, MarkKind::Watched};
  const auto found = position.find(root.device);
  if (root.id != 0 && found != position.end()) {
    PlannedFileSystem& system = plan[found->second];
    system.kind = MarkKind::Watched;
    std::erase_if(system.mounts, [&](const PlannedMount& mount) { return mount.entry.id == root.id; });
    system.mounts.insert(system.mounts.begin(), root_mark);
  } else {
    plan.push_back({root.device, MarkKind::Watched, {root_mark}});
  }
  return plan;
}

}  // namespace av::internal
