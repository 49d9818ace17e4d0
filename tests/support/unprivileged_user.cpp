#include "support/unprivileged_user.hpp"

#include <unistd.h>

#include <system_error>

namespace av::test {

std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const std::string id = std::to_string(kUnprivilegedId);
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + id, "--regid=" + id,
                                      "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

bool give_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return true;
  bool all = ::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId) == 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    all = ::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) == 0 && all;
  }
  return all && !ec;
}

}  // namespace av::test
