#include "foundation/download.hpp"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "foundation/paths.hpp"
#include "foundation/process.hpp"
#include "foundation/version.hpp"

namespace av {
namespace {

std::string user_agent() { return std::string("CorvelaneAntivirus/") + kProgramVersion; }

bool is_regular_file_or_link_to_one(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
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
  const std::filesystem::path folder = exe_dir();
  for (const auto& candidate : {folder / "curl", folder / "tools" / "curl"}) {
    if (is_regular_file_or_link_to_one(candidate)) return path_str(candidate);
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
