#include "foundation/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "foundation/dir_fd.hpp"
#include "foundation/environment.hpp"
#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/version.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

std::string user_agent() { return std::string("CorvelaneAntivirus/") + kProgramVersion; }

bool is_regular_file_or_link_to_one(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

/// Whether only root can change what `st` describes: root owns it and
/// neither its group nor others may write to it.
bool only_root_can_change(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// Whether `folder`/`relative` is a program that no one but root can have put
/// there or changed: a regular file that, like every folder from `folder`
/// down to it, only root can change. A symbolic link is refused, since no
/// check here covers where it leads. Folders are opened one at a time without
/// following links: a link among them is refused, never followed to a place
/// no check covered.
bool placed_by_root(const fs::path& folder, const fs::path& relative) {
  UniqueFd current = open_folder_nofollow(folder, false);
  struct stat st;
  const auto current_is_roots = [&] {
    return current.valid() && ::fstat(current.get(), &st) == 0 && only_root_can_change(st);
  };
  if (!current_is_roots()) return false;
  for (const fs::path& part : relative.parent_path()) {
    current.reset(
        ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!current_is_roots()) return false;
  }
  return ::fstatat(current.get(), relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && only_root_can_change(st);
}

/// The leading decimal digits of `text`; 0 when there are none or they do not
/// fit an int (a real status has three digits).
int leading_number(const std::string& text) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return 0;
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

std::string local_curl_path() {
  const fs::path folder = exe_dir();
  // Root runs the download for the service and the updates: a curl that
  // another user could have planted or changed would run with root's rights.
  const bool elevated = is_elevated();
  for (const fs::path& relative : {fs::path("curl"), fs::path("tools") / "curl"}) {
    if (elevated ? placed_by_root(folder, relative)
                 : is_regular_file_or_link_to_one(folder / relative)) {
      return path_str(folder / relative);
    }
  }
  return {};
}

std::string curl_exe() {
  std::string local = local_curl_path();
  return local.empty() ? "curl" : local;
}

int http_download(const std::string& url, const std::filesystem::path& target, int max_time_seconds,
                  const std::atomic<bool>* cancel) {
  const std::filesystem::path part = u8path(path_str(target) + kDownloadSuffix);
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);

  const std::vector<std::string> argv = {curl_exe(),   "-sS",
                                         "-L",         "--fail",
                                         "--max-time", std::to_string(max_time_seconds),
                                         "-A",         user_agent(),
                                         "-o",         path_str(part),
                                         "-w",         "%{http_code}",
                                         url};
  std::string reported;
  const int exit_status = run_process(argv, &reported, cancel);
  const int status = leading_number(reported);

  if (status >= 200 && status <= 299 && exit_status == 0) {
    if (std::rename(part.c_str(), target.c_str()) == 0) return status;
    std::filesystem::remove(target, ec);
    return std::rename(part.c_str(), target.c_str()) == 0 ? status : 0;
  }
  std::filesystem::remove(part, ec);
  return status;
}

}  // namespace av
