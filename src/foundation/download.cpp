#include "foundation/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "foundation/environment.hpp"
#include "foundation/internal/download_hooks.hpp"
#include "foundation/paths.hpp"
#include "foundation/private_folders.hpp"
#include "foundation/process.hpp"
#include "foundation/unique_fd.hpp"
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
/// neither its group nor others may write to it (sticky or not).
bool only_root_can_change(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/// How each step of the walk below is opened: a descriptor for the *at calls
/// and for starting the program, never through a link.
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

/// Opens the program `path` (absolute) when no one but root can have put it
/// there or changed it: a regular file that, like every folder from "/" down
/// to it, only root can change. Each folder is checked through the
/// descriptor the next step opens from, and no link is followed (a link
/// counts as refused: no check here covers where it leads), so the answer,
/// with the file's status in `st`, holds the very file that was checked,
/// whatever is renamed later. Invalid otherwise.
UniqueFd open_if_only_root_can_change(const fs::path& path, struct stat& st) {
  if (!path.is_absolute()) return UniqueFd();
  UniqueFd current(::open("/", kStepFlags | O_DIRECTORY));
  const auto current_is_roots = [&] {
    return current.valid() && ::fstat(current.get(), &st) == 0 && only_root_can_change(st);
  };
  if (!current_is_roots()) return UniqueFd();
  for (const fs::path& part : path.parent_path().relative_path()) {
    const std::string& name = part.native();
    // "a//b" iterates with an empty part; "." stays where it is.
    if (name.empty() || name == ".") continue;
    // ".." would lead back out of a folder that was checked.
    if (name == "..") return UniqueFd();
    current.reset(::openat(current.get(), name.c_str(), kStepFlags | O_DIRECTORY));
    if (!current_is_roots()) return UniqueFd();
  }
  UniqueFd file(::openat(current.get(), path.filename().c_str(), kStepFlags));
  if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !only_root_can_change(st)) {
    return UniqueFd();
  }
  return file;
}

/// The places of a curl beside the program, in the order they are tried.
const fs::path kLocalCurls[] = {fs::path("curl"), fs::path("tools") / "curl"};

/// Where execvp looks when PATH is unset.
constexpr char kDefaultSearchPath[] = "/bin:/usr/bin";

/// The curl a download runs: `name` is its first argument; as root, `file`
/// holds the checked program that is started (invalid when none qualifies).
struct Curl {
  std::string name;
  UniqueFd file;
};

/// Root's curl beside the program (in its folder, then in "tools"), opened
/// and checked; `name` is empty when neither qualifies.
Curl local_curl_as_root() {
  const fs::path folder = exe_dir();
  for (const fs::path& relative : kLocalCurls) {
    struct stat st;
    UniqueFd file = open_if_only_root_can_change(folder / relative, st);
    if (file.valid()) return {path_str(folder / relative), std::move(file)};
  }
  return {};
}

/// Root's curl from the search path: the first executable "curl" that root
/// alone controls, in the order of PATH. A folder given relative to the
/// working folder is passed over, as is a curl that someone else could have
/// placed or changed: root runs none of those.
UniqueFd path_curl_as_root() {
  const std::string search = get_env("PATH").value_or(kDefaultSearchPath);
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(search.find(':', begin), search.size());
    const fs::path folder = u8path(search.substr(begin, end - begin));
    struct stat st;
    UniqueFd file = open_if_only_root_can_change(folder / "curl", st);
    if (file.valid() && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return file;
    if (end == search.size()) return UniqueFd();
    begin = end + 1;
  }
}

/// The curl a download runs. As a user: `curl_exe`, started by name. As
/// root: a checked one, started through its descriptor.
Curl choose_curl(bool elevated) {
  if (!elevated) return {curl_exe(), UniqueFd()};
  Curl local = local_curl_as_root();
  if (!local.name.empty()) return local;
  return {"curl", path_curl_as_root()};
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

namespace internal {

std::function<void()>& after_curl_chosen() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace internal

std::string local_curl_path() {
  // Root runs the download for the service and the updates: a curl that
  // another user could have planted or changed would run with root's rights.
  if (is_elevated()) return local_curl_as_root().name;
  const fs::path folder = exe_dir();
  for (const fs::path& relative : kLocalCurls) {
    if (is_regular_file_or_link_to_one(folder / relative)) return path_str(folder / relative);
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
  if (target.has_parent_path()) make_private_folders(target.parent_path());

  const bool elevated = is_elevated();
  const Curl curl = choose_curl(elevated);
  // "-q" must come first: it keeps a ".curlrc" from adding options.
  const std::vector<std::string> argv = {curl.name,
                                         "-q",
                                         "-sS",
                                         "-L",
                                         "--fail",
                                         "--max-time",
                                         std::to_string(max_time_seconds),
                                         "-A",
                                         user_agent(),
                                         "-o",
                                         path_str(part),
                                         "-w",
                                         "%{http_code}",
                                         url};
  if (internal::after_curl_chosen()) internal::after_curl_chosen()();
  std::string reported;
  // As root only the file that was checked runs: started by name, whatever
  // has taken that name since would run instead.
  const int exit_status = elevated ? run_opened_program(curl.file.get(), argv, &reported, cancel)
                                   : run_process(argv, &reported, cancel);
  const int status = leading_number(reported);

  std::error_code ec;
  if (status >= 200 && status <= 299 && exit_status == 0) {
    if (std::rename(part.c_str(), target.c_str()) == 0) return status;
    std::filesystem::remove(target, ec);
    return std::rename(part.c_str(), target.c_str()) == 0 ? status : 0;
  }
  std::filesystem::remove(part, ec);
  return status;
}

}  // namespace av
