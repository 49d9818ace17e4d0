#include "foundation/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <vector>

#include "foundation/dir_fd.hpp"
#include "foundation/unique_fd.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

/// The root is the caller's choice and may be reached through links.
constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
/// Below the root a folder is never reached through a link.
constexpr int kBelowFlags = kRootFlags | O_NOFOLLOW;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

std::error_code errno_code(int code) { return {code, std::generic_category()}; }

fs::file_type type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISCHR(mode)) return fs::file_type::character;
  if (S_ISBLK(mode)) return fs::file_type::block;
  return fs::file_type::unknown;
}

/// The next name of `dir` other than "." and ".."; false at the end or on an
/// error (`ec` set).
bool read_name(DIR* dir, std::string& name, std::error_code& ec) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) ec = errno_code(errno);
      return false;
    }
    const std::string_view read(entry->d_name);
    if (read == "." || read == "..") continue;
    name = read;
    return true;
  }
}

/// One folder of the walk, open (its descriptor the folder argument of the
/// entries' *at calls) or, deep in the tree, closed until the walk returns.
class Frame {
 public:
  Frame(fs::path path, std::string name) : path_(std::move(path)), name_(std::move(name)) {}

  /// Takes `fd`, the folder opened for listing; with `whole`, reads every name
  /// now (sorted when asked). False with `ec` set when the folder can't be read.
  bool open(UniqueFd fd, bool whole, bool sorted, std::error_code& ec) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      ec = errno_code(errno);
      return false;
    }
    device_ = st.st_dev;
    inode_ = st.st_ino;
    if (!whole) {
      DIR* dir = ::fdopendir(fd.get());
      if (!dir) {
        ec = errno_code(errno);
        return false;
      }
      fd.release();
      stream_.reset(dir);
      return true;
    }
    // The listing reads through a copy, so the folder's own descriptor stays.
    DirStream listing(::fdopendir(::dup(fd.get())));
    if (!listing) {
      ec = errno_code(errno);
      return false;
    }
    std::string name;
    while (read_name(listing.get(), name, pending_)) names_.push_back(std::move(name));
    if (sorted) std::sort(names_.begin(), names_.end());
    fd_ = std::move(fd);
    return true;
  }

  /// Opens the folder again through `anchor` and the names `relative` below it
  /// after `close`; it must still be the folder it was.
  bool reopen(int anchor, const fs::path& relative, std::error_code& ec) {
    UniqueFd fd = open_folder_beneath(anchor, relative, &ec);
    if (!fd.valid()) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      ec = errno_code(errno);
      return false;
    }
    // Another folder moved into its place meanwhile.
    if (st.st_dev != device_ || st.st_ino != inode_) {
      ec = errno_code(ESTALE);
      return false;
    }
    fd_ = std::move(fd);
    return true;
  }

  /// Closes a folder whose names are all read, keeping them.
  void close() { fd_.reset(); }
  bool is_open() const { return stream_ || fd_.valid(); }
  int descriptor() const { return stream_ ? ::dirfd(stream_.get()) : fd_.get(); }

  /// The next name; false at the end or on an error (`ec` set).
  bool next(std::string& name, std::error_code& ec) {
    // A folder read one name at a time keeps its stream; one read whole never has one.
    if (stream_) return read_name(stream_.get(), name, ec);
    if (index_ < names_.size()) {
      name = names_[index_++];
      return true;
    }
    ec = pending_;
    return false;
  }

  const fs::path& path() const { return path_; }
  const std::string& name() const { return name_; }

 private:
  fs::path path_;
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  DirStream stream_;
  UniqueFd fd_;
  std::vector<std::string> names_;
  size_t index_ = 0;
  /// A listing error, reported after the names read before it.
  std::error_code pending_;
};

class Walk {
 public:
  Walk(const WalkHandlers& handlers, const WalkOptions& options)
      : handlers_(handlers), options_(options) {}

  /// Walks from `fd`, the root opened for listing, or reports `ec`, why it
  /// could not be.
  void run(const fs::path& root, UniqueFd fd, std::error_code ec) {
    if (!fd.valid()) {
      if (ec == std::errc::permission_denied) {
        refused(root, ec);
      } else if (handlers_.on_root_error) {
        handlers_.on_root_error(root, ec);
      }
      return;
    }
    Frame frame(root, {});
    if (!frame.open(std::move(fd), options_.sorted, options_.sorted, ec)) {
      if (handlers_.on_root_error) handlers_.on_root_error(root, ec);
      return;
    }
    stack_.push_back(std::move(frame));
    fs::path last = root;
    while (!stack_.empty()) {
      ec.clear();
      std::string name;
      if (!stack_.back().next(name, ec)) {
        if (ec) advance_error(last, ec);
        stack_.pop_back();
        continue;
      }
      // A closed folder's names are all read; it is opened again only when
      // one is left to look at.
      if (!stack_.back().is_open() && !reopen_top(ec)) {
        advance_error(stack_.back().path(), ec);
        stack_.pop_back();
        continue;
      }
      const WalkEntry entry = describe(stack_.back(), std::move(name));
      last = entry.path;
      const WalkAction action = handlers_.on_entry ? handlers_.on_entry(entry) : WalkAction::Enter;
      if (action == WalkAction::Stop) return;
      if (action == WalkAction::Enter && entry.type == fs::file_type::directory) enter(entry);
    }
  }

 private:
  static WalkEntry describe(const Frame& folder, std::string name) {
    WalkEntry entry;
    entry.path = folder.path() / name;
    entry.name = std::move(name);
    entry.folder = folder.descriptor();
    if (::fstatat(entry.folder, entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.type_error = errno_code(errno);
    } else {
      entry.type = type_of(entry.status.st_mode);
    }
    return entry;
  }

  void enter(const WalkEntry& entry) {
    // Descriptors reach any depth, but a tree made deeper than any path can
    // name would cost memory and reopening time with the square of its depth:
    // the walk stops where a path would (as one taken by names did).
    if (entry.path.native().size() >= PATH_MAX) {
      advance_error(entry.path, errno_code(ENAMETOOLONG));
      return;
    }
    // Swapped for a link since it was looked at: O_NOFOLLOW refuses it.
    UniqueFd fd(::openat(entry.folder, entry.name.c_str(), kBelowFlags));
    std::error_code ec;
    if (!fd.valid()) {
      ec = errno_code(errno);
      if (ec == std::errc::permission_denied) {
        refused(entry.path, ec);
      } else {
        advance_error(entry.path, ec);
      }
      return;
    }
    const size_t depth = stack_.size();
    Frame child(entry.path, entry.name);
    if (!child.open(std::move(fd), options_.sorted || depth >= kMaxOpenFolders, options_.sorted,
                    ec)) {
      advance_error(entry.path, ec);
      return;
    }
    // Past the budget only the folder being read stays open; its names are
    // all read, and it is opened again when the walk comes back to it.
    if (depth > kMaxOpenFolders) stack_.back().close();
    stack_.push_back(std::move(child));
  }

  /// Opens the top frame again, from the deepest frame that stays open.
  bool reopen_top(std::error_code& ec) {
    fs::path relative;
    for (size_t i = kMaxOpenFolders; i < stack_.size(); ++i) relative /= stack_[i].name();
    return stack_.back().reopen(stack_[kMaxOpenFolders - 1].descriptor(), relative, ec);
  }

  void advance_error(const fs::path& path, const std::error_code& ec) const {
    if (handlers_.on_advance_error) handlers_.on_advance_error(path, ec);
  }
  void refused(const fs::path& path, const std::error_code& ec) const {
    if (handlers_.on_refused) handlers_.on_refused(path, ec);
  }

  const WalkHandlers& handlers_;
  const WalkOptions& options_;
  std::vector<Frame> stack_;
};

}  // namespace

void walk_folder(const fs::path& root, const WalkHandlers& handlers, const WalkOptions& options) {
  UniqueFd fd(::open(root.c_str(), kRootFlags));
  const std::error_code ec = fd.valid() ? std::error_code() : errno_code(errno);
  Walk(handlers, options).run(root, std::move(fd), ec);
}

void walk_folder(int root, const fs::path& root_path, const WalkHandlers& handlers,
                 const WalkOptions& options) {
  // "." of the folder itself: no name is looked up that could lead elsewhere.
  UniqueFd fd(::openat(root, ".", kRootFlags));
  const std::error_code ec = fd.valid() ? std::error_code() : errno_code(errno);
  Walk(handlers, options).run(root_path, std::move(fd), ec);
}

}  // namespace av
