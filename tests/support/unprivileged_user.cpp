/*
 * Prepares commands, environments and files for a child that gives up root. The public functions
 * act only when the effective user is root; otherwise they return their input as it is, or true.
 * For the environment, the TSAN_OPTIONS entry is split into options and its suppressions path is
 * pointed at a copy that other users can read.
 */
#include "support/unprivileged_user.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

/// A copy of `original` in a folder any user may read, made once per test
/// process and removed at its exit; empty when it cannot be made.
fs::path shared_copy_of_suppressions(const fs::path& original) {
  // The folder is built before the copy is made and lasts until the process exits. The first
  // call's `original` decides the content; later calls get the same copy whatever they pass.
  static TempDir folder;
  static const fs::path copy = [&] {
    std::error_code ec;
    const fs::path target = folder / "tsan.supp";
    // `mkdtemp` creates the folder with mode 0700, which would keep other users out.
    fs::permissions(folder.path(), fs::perms(0755), ec);
    if (!ec) fs::copy_file(original, target, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(target, fs::perms(0644), ec);
    return ec ? fs::path() : target;
  }();
  return copy;
}

/// `options` (a sanitizer's options, separated by ':') with the suppressions
/// file replaced by the shared copy.
std::string with_shared_suppressions(const std::string& options) {
  const std::string key = "suppressions=";
  std::string result;
  for (size_t start = 0;;) {
    // The last option has no ':' behind it, so its end is the end of the text.
    // "a=1:suppressions=/x" is handled as two pieces and joined again with the same separator.
    const size_t end = std::min(options.find(':', start), options.size());
    std::string option = options.substr(start, end - start);
    if (option.starts_with(key)) {
      const fs::path copy = shared_copy_of_suppressions(option.substr(key.size()));
      // When no copy could be made, the option keeps its original path.
      if (!copy.empty()) option = key + copy.string();
    }
    result += option;
    if (end == options.size()) return result;
    result += ':';
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> as_uid(int id, std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const std::string ids = std::to_string(id);
  // The "--" ends setpriv's own options, so those in `argv` reach the program.
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + ids, "--regid=" + ids,
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  return as_uid(kUnprivilegedId, std::move(argv));
}

std::vector<std::string> environment_for_unprivileged(std::vector<std::string> env) {
  if (::geteuid() != 0) return env;
  const std::string name = "TSAN_OPTIONS=";
  for (std::string& entry : env) {
    if (entry.starts_with(name)) entry = name + with_shared_suppressions(entry.substr(name.size()));
  }
  return env;
}

bool give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return true;
  // The walk below yields only what lies under `path`, so `path` itself is handed over here.
  bool all = ::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // `lchown` stands before `&& all` so that it still runs for the remaining entries after one
    // has failed.
    all = ::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) == 0 && all;
  }
  return all && !ec;
}

}  // namespace av::test
