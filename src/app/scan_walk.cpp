#include "app/scan_walk.hpp"

#include <fcntl.h>

#include <array>
#include <string_view>
#include <system_error>

#include "app/internal/app_texts.hpp"
#include "foundation/dir_fd.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/paths.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

/// Virtual and runtime file systems: their files are not content, and some
/// (/proc/kcore, devices) never end.
constexpr std::array<std::string_view, 4> kPseudoFolders = {"/proc", "/sys", "/dev", "/run"};

std::string with_message(std::string_view lead, const std::error_code& ec) {
  return std::string(lead) + ec.message();
}

bool cancelled(const ScanWalkOptions& options) { return options.cancel && options.cancel->load(); }

/// The folders a walk must not enter, tested on the path as walked and on the
/// real path: a root written relatively, through "..", or through a link (the
/// folder "." of a process working in "/") names /proc as "./proc".
class Exclusions {
 public:
  Exclusions(const fs::path& root, const std::string& quarantine_text)
      : root_text_(root.native()), quarantine_text_(quarantine_text) {
    std::error_code ec;
    real_root_ = fs::canonical(root, ec);
    if (ec) real_root_ = fs::absolute(root, ec).lexically_normal();
    if (!quarantine_text.empty()) {
      real_quarantine_text_ = path_str(fs::weakly_canonical(u8path(quarantine_text), ec));
      if (ec) real_quarantine_text_ = quarantine_text;
    }
  }

  /// `folder` was met below the root, so its path begins with the root's.
  bool excluded(const fs::path& folder) const {
    if (is_excluded_folder(path_str(folder), quarantine_text_)) return true;
    std::string_view below(folder.native());
    if (!below.starts_with(root_text_)) return false;
    below.remove_prefix(root_text_.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    // Links to folders are never entered, so below the root nothing but the
    // root itself can lead elsewhere.
    return is_excluded_folder(path_str(real_root_ / below), real_quarantine_text_);
  }

 private:
  std::string root_text_;
  std::string quarantine_text_;
  fs::path real_root_;
  std::string real_quarantine_text_;
};

void walk_folder_root(const fs::path& root, const ScanWalkOptions& options,
                      const ScanWalkHandlers& handlers) {
  const Exclusions exclusions(root, options.quarantine_text);
  WalkHandlers walk;
  walk.on_entry = [&](const WalkEntry& entry) {
    if (cancelled(options)) return WalkAction::Stop;
    if (entry.type == fs::file_type::directory) {
      return exclusions.excluded(entry.path) ? WalkAction::Skip : WalkAction::Enter;
    }
    if (entry.type == fs::file_type::regular) {
      // Through the folder the walk holds: a name that leads elsewhere by now
      // (a folder on the way swapped for a link) is never followed.
      const UniqueFd handle = open_handle_at(entry.folder, entry.name);
      handlers.on_file(entry.path, handle.get(), true);
    } else if (entry.type_error) {
      handlers.on_error(path_str(entry.path),
                        with_message(internal::kCannotInspect, entry.type_error));
    }
    return WalkAction::Skip;
  };
  walk.on_root_error = [&](const fs::path& folder, const std::error_code& ec) {
    handlers.on_error(path_str(folder), with_message(internal::kCannotReadFolder, ec));
  };
  walk.on_advance_error = [&](const fs::path& last, const std::error_code& ec) {
    handlers.on_error(path_str(last), with_message(internal::kCannotContinue, ec));
  };
  if (options.report_refused_folders) walk.on_refused = walk.on_root_error;
  walk_folder(root, walk, WalkOptions{.sorted = options.sorted});
}

}  // namespace

bool is_excluded_folder(const std::string& path_text, const std::string& quarantine_text) {
  for (const std::string_view folder : kPseudoFolders) {
    if (path_text == folder) return true;
    if (path_text.size() > folder.size() && path_text.starts_with(folder) &&
        path_text[folder.size()] == '/') {
      return true;
    }
  }
  return !quarantine_text.empty() && path_text.starts_with(quarantine_text);
}

void walk_scan_root(const std::string& root, const ScanWalkOptions& options,
                    const ScanWalkHandlers& handlers) {
  const fs::path path = u8path(root);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() == fs::file_type::regular) {
    // The root is the caller's choice: a link to it is followed, once.
    const UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
    handlers.on_file(path, handle.get(), false);
  } else if (!ec && status.type() == fs::file_type::directory) {
    walk_folder_root(path, options, handlers);
  } else if (options.custom) {
    handlers.on_error(root, ec ? ec.message() : std::string(internal::kNotFileOrFolder));
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    handlers.on_error(root, ec.message());
  }
}

}  // namespace av
