#include "realtime/internal/mount_list.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace av::internal {
namespace {

/// File systems whose files reach the disk: the ones marked on any mount point.
constexpr std::array<std::string_view, 16> kMarkedTypes = {
    "ext2", "ext3", "ext4",     "xfs", "btrfs", "f2fs",     "jfs",     "reiserfs",
    "vfat", "exfat", "ntfs", "ntfs3", "fuseblk", "zfs", "bcachefs", "hfsplus"};

/// The only places where a tmpfs is marked: the shared scratch folders.
constexpr std::array<std::string_view, 3> kMarkedTmpfsPoints = {"/tmp", "/dev/shm", "/var/tmp"};

/// Prefixes of mount points never marked (plain text prefixes).
constexpr std::array<std::string_view, 3> kSkippedPrefixes = {"/snap/", "/proc", "/sys"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
  return std::find(table.begin(), table.end(), text) != table.end();
}

int octal_digit(char c) { return c >= '0' && c <= '7' ? c - '0' : -1; }

/// Cuts the next whitespace-separated word off the front of `line`.
std::string_view next_word(std::string_view& line) {
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  const size_t end = line.find_first_of(" \t", start);
  const std::string_view word = line.substr(start, end == std::string_view::npos ? end : end - start);
  line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
  return word;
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

std::vector<std::string> select_mount_points(std::string_view mount_table) {
  std::vector<std::string> points;
  std::unordered_set<std::string> seen;
  while (!mount_table.empty()) {
    const size_t newline = mount_table.find('\n');
    std::string_view line = mount_table.substr(0, newline);
    mount_table = newline == std::string_view::npos ? std::string_view{} : mount_table.substr(newline + 1);

    next_word(line);  // the device
    const std::string point = decode_mount_field(next_word(line));
    const std::string_view type = next_word(line);
    if (point.empty() || type.empty()) continue;

    const bool marked_type = contains(kMarkedTypes, type) || (type == "tmpfs" && contains(kMarkedTmpfsPoints, point));
    const bool skipped = std::any_of(kSkippedPrefixes.begin(), kSkippedPrefixes.end(),
                                     [&](std::string_view prefix) { return point.starts_with(prefix); });
    if (marked_type && !skipped && seen.insert(point).second) {
      points.push_back(point);
    }
  }
  if (points.empty()) points.push_back("/");
  return points;
}

}  // namespace av::internal
