#pragma once

#include <filesystem>
#include <string>

#include "foundation/unique_fd.hpp"

namespace av {

/// Name of the private folder (mode 0700) in the data folder that holds the
/// redirect pages handed to the desktop opener.
inline constexpr char kBrowserFolderName[] = "browser";

/// A page that sends the browser on to the local server's address, so that the
/// address with its token never appears on a command line (where every local
/// user can read it): mode 0600 in the data folder's private "browser" folder,
/// removed when the object ends.
class BrowserRedirect {
 public:
  /// Writes the page for `address` in `data_folder`; on failure `ok()` is false
  /// and `reason()` says why.
  BrowserRedirect(const std::filesystem::path& data_folder, const std::string& address);
  ~BrowserRedirect();
  BrowserRedirect(const BrowserRedirect&) = delete;
  BrowserRedirect& operator=(const BrowserRedirect&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& reason() const { return reason_; }
  /// The page's path; empty when it could not be written.
  std::filesystem::path path() const;

 private:
  std::filesystem::path folder_;
  UniqueFd folder_fd_;
  std::string name_;
  std::string reason_;
};

}  // namespace av
