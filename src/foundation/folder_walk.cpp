#include "foundation/folder_walk.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace av {
namespace {

namespace fs = std::filesystem;

/// One open folder of the walk, yielding its entries one at a time.
class Frame {
 public:
  virtual ~Frame() = default;
  /// The next entry into `entry`; false at the end or on an error (`ec` set).
  virtual bool next(fs::directory_entry& entry, std::error_code& ec) = 0;
};

/// Entries in the file system's order, straight from the listing.
class StreamFrame : public Frame {
 public:
  explicit StreamFrame(fs::directory_iterator it) : it_(std::move(it)) {}
  bool next(fs::directory_entry& entry, std::error_code& ec) override {
    if (started_) {
      it_.increment(ec);
      if (ec) return false;
    }
    started_ = true;
    if (it_ == fs::directory_iterator()) return false;
    entry = *it_;
    return true;
  }

 private:
  fs::directory_iterator it_;
  bool started_ = false;
};

/// Entries read whole (sorted when asked), the folder closed again; a listing
/// error is reported after the entries read before it.
class ListedFrame : public Frame {
 public:
  ListedFrame(fs::directory_iterator it, bool sorted) {
    for (; it != fs::directory_iterator(); it.increment(pending_)) {
      entries_.push_back(*it);
      // An error leaves `it` at the end, which ends the loop.
    }
    if (!sorted) return;
    std::sort(entries_.begin(), entries_.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                return a.path().native() < b.path().native();
              });
  }
  bool next(fs::directory_entry& entry, std::error_code& ec) override {
    if (index_ < entries_.size()) {
      entry = entries_[index_++];
      return true;
    }
    ec = pending_;
    return false;
  }

 private:
  std::vector<fs::directory_entry> entries_;
  size_t index_ = 0;
  std::error_code pending_;
};

/// Opens `folder` as the frame above `depth` others; null without an error
/// when permission is refused.
std::unique_ptr<Frame> open_frame(const fs::path& folder, const WalkOptions& options,
                                  size_t depth, std::error_code& ec) {
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) {
    if (ec == std::errc::permission_denied) ec.clear();
    return nullptr;
  }
  if (options.sorted || depth >= kMaxOpenFolders) {
    return std::make_unique<ListedFrame>(std::move(it), options.sorted);
  }
  return std::make_unique<StreamFrame>(std::move(it));
}

WalkEntry describe(const fs::directory_entry& entry) {
  WalkEntry out;
  out.path = entry.path();
  std::error_code ec;
  out.is_symlink = entry.is_symlink(ec);
  const fs::file_status status = entry.status(out.type_error);
  if (!out.type_error) out.type = status.type();
  return out;
}

}  // namespace

void walk_folder(const fs::path& root, const WalkHandlers& handlers, const WalkOptions& options) {
  std::error_code ec;
  std::vector<std::unique_ptr<Frame>> stack;
  if (auto frame = open_frame(root, options, 0, ec)) {
    stack.push_back(std::move(frame));
  } else {
    if (ec && handlers.on_root_error) handlers.on_root_error(root, ec);
    return;
  }
  fs::path last = root;
  while (!stack.empty()) {
    fs::directory_entry entry;
    ec.clear();
    if (!stack.back()->next(entry, ec)) {
      if (ec && handlers.on_advance_error) handlers.on_advance_error(last, ec);
      stack.pop_back();
      continue;
    }
    const WalkEntry walked = describe(entry);
    last = walked.path;
    const WalkAction action = handlers.on_entry ? handlers.on_entry(walked) : WalkAction::Enter;
    if (action == WalkAction::Stop) return;
    if (action != WalkAction::Enter || walked.is_symlink || walked.type != fs::file_type::directory) {
      continue;
    }
    // Only the first kMaxOpenFolders frames of the stack keep their folder open.
    if (auto frame = open_frame(walked.path, options, stack.size(), ec)) {
      stack.push_back(std::move(frame));
    } else if (ec && handlers.on_advance_error) {
      handlers.on_advance_error(walked.path, ec);
    }
  }
}

}  // namespace av
