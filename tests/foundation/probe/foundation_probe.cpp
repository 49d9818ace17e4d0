// Runs folder, environment and download queries in a process of its own, so
// that tests control its environment, user, working folder and program folder.
//
//   foundation_probe QUERY...
//
// Queries, each printing one line: data_dir, exe_dir, is_elevated,
// local_curl_path, curl_exe, "download URL TARGET SECONDS" (the HTTP status);
// "set NAME VALUE" changes the environment and prints nothing;
// "exchange_after_check A B" makes the next download exchange the names A and
// B (files or folders) between choosing its curl and starting it, and prints
// nothing (the probe exits with 3 when the exchange fails).

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "foundation/download.hpp"
#include "foundation/environment.hpp"
#include "foundation/internal/download_hooks.hpp"
#include "foundation/paths.hpp"

namespace {

void print_line(const std::string& text) { std::printf("%s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view query = argv[i];
    const int left = argc - i - 1;
    if (query == "data_dir") {
      print_line(av::path_str(av::data_dir()));
    } else if (query == "exe_dir") {
      print_line(av::path_str(av::exe_dir()));
    } else if (query == "is_elevated") {
      print_line(av::is_elevated() ? "1" : "0");
    } else if (query == "local_curl_path") {
      print_line(av::local_curl_path());
    } else if (query == "curl_exe") {
      print_line(av::curl_exe());
    } else if (query == "set" && left >= 2) {
      av::set_env(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (query == "exchange_after_check" && left >= 2) {
      const std::string a = argv[i + 1];
      const std::string b = argv[i + 2];
      av::internal::after_curl_chosen() = [a, b] {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
          std::perror("exchange_after_check");
          std::exit(3);
        }
      };
      i += 2;
    } else if (query == "download" && left >= 3) {
      print_line(std::to_string(
          av::http_download(argv[i + 1], av::u8path(argv[i + 2]), std::stoi(argv[i + 3]))));
      i += 3;
    } else {
      std::fprintf(stderr, "unknown or incomplete query: %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
