#pragma once

#include <atomic>
#include <filesystem>
#include <string>

namespace av {

/// Suffix of the file a download is written to before it replaces the target.
inline constexpr char kDownloadSuffix[] = ".part";

/// Path of a `curl` program in the program folder, else in its "tools" folder
/// (regular files only, links followed), or empty. As root only a curl that
/// root alone controls counts: a regular file, not a link, that is owned by
/// root and writable by neither group nor others, as is every folder from
/// "/" down to it, none of them a link.
std::string local_curl_path();

/// The `curl` program to run: `local_curl_path` when found, else "curl" from PATH.
std::string curl_exe();

/// Downloads `url` through `curl` into `target` + ".part" with a time limit of
/// `max_time_seconds`, then moves it over `target` when the HTTP status is 2xx
/// and `curl` succeeded; otherwise removes the ".part" file and leaves `target`
/// alone. Answers the HTTP status that `curl` reported (0 when none), or 0 when
/// the file could not be moved into place. Setting `cancel` ends the transfer.
/// Missing folders above `target` are made as `make_private_folders` makes them.
/// "-q" comes first, so that no ".curlrc" adds options. As root the curl is
/// `local_curl_path`, else the first executable "curl" on PATH that root
/// alone controls by the same rule (absolute folders only), and it is started
/// through the descriptor it was checked on; when none qualifies nothing runs
/// and the answer is 0.
int http_download(const std::string& url, const std::filesystem::path& target, int max_time_seconds,
                  const std::atomic<bool>* cancel = nullptr);

}  // namespace av
