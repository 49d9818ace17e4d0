#include "frontend/browser_redirect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundation/dir_fd.hpp"
#include "foundation/files.hpp"
#include "foundation/identifiers.hpp"

namespace av {
namespace {

std::string system_message(const char* what) {
  return std::string(what) + ": " + std::generic_category().message(errno);
}

/// The page: a refresh to `address`, and a link for a browser that ignores it.
/// The address is made by the program (digits and hex), so it needs no escaping.
std::string redirect_page(const std::string& address) {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         address +
         "\">\n<title>Corvelane Antivirus</title></head>\n"
         "<body><a href=\"" +
         address + "\">Open Corvelane Antivirus</a></body></html>\n";
}

}  // namespace

BrowserRedirect::BrowserRedirect(const std::filesystem::path& data_folder,
                                 const std::string& address)
    : folder_(data_folder / kBrowserFolderName) {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    reason_ = system_message("cannot create its folder");
    return;
  }
  // The folder may have been there before: it must be a real folder of ours,
  // not a link someone planted, and it is made private again.
  folder_fd_.reset(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info;
  if (!folder_fd_.valid() || ::fstat(folder_fd_.get(), &info) != 0) {
    reason_ = system_message("cannot open its folder");
    return;
  }
  if (info.st_uid != ::geteuid()) {
    reason_ = "its folder belongs to another user";
    return;
  }
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder_fd_.get(), 0700) != 0) {
    reason_ = system_message("cannot make its folder private");
    return;
  }
  const std::string name = "open-" + random_hex(6) + ".html";
  const UniqueFd file = create_exclusive_at(folder_fd_.get(), name, 0600);
  if (!file.valid()) {
    reason_ = system_message("cannot create the page");
    return;
  }
  if (!write_all(file.get(), redirect_page(address))) {
    reason_ = system_message("cannot write the page");
    ::unlinkat(folder_fd_.get(), name.c_str(), 0);
    return;
  }
  name_ = name;
}

BrowserRedirect::~BrowserRedirect() {
  if (ok()) ::unlinkat(folder_fd_.get(), name_.c_str(), 0);
}

std::filesystem::path BrowserRedirect::path() const {
  return ok() ? folder_ / name_ : std::filesystem::path();
}

}  // namespace av
