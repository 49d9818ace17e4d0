#include "app/scan_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <string_view>
#include <system_error>

#include "app/internal/app_texts.hpp"
#include "app/internal/scan_walk_hooks.hpp"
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
/// real path of the root that was opened: a root written relatively, through
/// "..", or through a link (the folder "." of a process working in "/") names
/// /proc as "./proc", and a root's name may lead elsewhere by now.
class Exclusions {
 public:
  Exclusions(const fs::path& root, fs::path real_root, const std::string& quarantine_text)
      : root_text_(root.native()), quarantine_text_(quarantine_text),
        real_root_(std::move(real_root)) {
    if (!quarantine_text.empty()) {
      std::error_code ec;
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

/// Walks the folder `folder`, the root opened from the text `root`.
void walk_folder_root(const fs::path& root, int folder, const ScanWalkOptions& options,
                      const ScanWalkHandlers& handlers) {
  std::error_code ec;
  fs::path real_root = real_folder_path(folder, root, &ec);
  // A folder that no name leads to any more (removed, or moved while its name
  // was swapped) cannot be judged, so nothing of it is read.
  if (real_root.empty()) {
    handlers.on_error(path_str(root), with_message(internal::kCannotReadFolder, ec));
    return;
  }
  const Exclusions exclusions(root, std::move(real_root), options.quarantine_text);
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
  walk.on_root_error = [&](const fs::path& failed, const std::error_code& error) {
    handlers.on_error(path_str(failed), with_message(internal::kCannotReadFolder, error));
  };
  walk.on_advance_error = [&](const fs::path& last, const std::error_code& error) {
    handlers.on_error(path_str(last), with_message(internal::kCannotContinue, error));
  };
  if (options.report_refused_folders) walk.on_refused = walk.on_root_error;
  walk_folder(folder, root, walk, WalkOptions{.sorted = options.sorted});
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

namespace internal {

std::function<void()>& after_scan_root_opened() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace internal

void walk_scan_root(const std::string& root, const ScanWalkOptions& options,
                    const ScanWalkHandlers& handlers) {
  const fs::path path = u8path(root);
  // The root is the caller's choice: a link to it is followed, once. Its
  // type, its walk and its exclusions are all taken from this descriptor,
  // never from the name again, which may lead elsewhere by then.
  const UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  std::error_code ec;
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0) ec = {errno, std::generic_category()};
  if (internal::after_scan_root_opened()) internal::after_scan_root_opened()();
  if (!ec && S_ISDIR(st.st_mode)) {
    walk_folder_root(path, handle.get(), options, handlers);
  } else if (options.any_root_to_scan || (!ec && S_ISREG(st.st_mode))) {
    handlers.on_file(path, handle.get(), false);
  } else if (options.custom) {
    handlers.on_error(root, ec ? ec.message() : std::string(internal::kNotFileOrFolder));
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    handlers.on_error(root, ec.message());
  }
}

}  // namespace av
