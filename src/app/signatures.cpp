#include "app/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "ai/detector.hpp"
#include "app/internal/app_files.hpp"
#include "app/internal/app_texts.hpp"
#include "foundation/download.hpp"
#include "foundation/environment.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "scan/signature_db.hpp"

namespace av {
namespace {

/// Time limit of one signature download, in seconds.
constexpr int kDownloadSeconds = 600;

constexpr char kFeedAddress[] = "/antivirus/signatures.avsg";

}  // namespace

void App::load_signatures() {
  const std::filesystem::path candidates[] = {u8path(signatures_path),
                                              env.program_dir / internal::kSignaturesFile};
  const std::filesystem::path* chosen = nullptr;
  uint64_t chosen_version = 0;
  for (const std::filesystem::path& candidate : candidates) {
    SignatureDB scratch;
    if (!scratch.load(candidate, nullptr)) continue;
    // On a tie the first candidate, the data folder's, stays.
    if (!chosen || scratch.version() > chosen_version) {
      chosen = &candidate;
      chosen_version = scratch.version();
    }
  }
  if (chosen) sigdb->load(*chosen, nullptr);
}

std::string App::update_now(FileState* installed) {
  std::lock_guard lock(update_mutex);
  const std::filesystem::path feed = u8path(signatures_path);
  const std::filesystem::path target = u8path(signatures_path + internal::kNewFeedSuffix);
  std::error_code ec;
  // A download cut off in an earlier run must never be installed by this one.
  std::filesystem::remove(target, ec);

  const int status =
      http_download(server_origin() + kFeedAddress, target, kDownloadSeconds, &stop_requested);
  if (status < 200 || status > 299) {
    return std::string(internal::kDownloadFailedStart) + std::to_string(status) +
           std::string(internal::kDownloadFailedEnd);
  }

  SignatureDB scratch;
  if (!scratch.load(target, nullptr)) {
    std::filesystem::remove(target, ec);
    return std::string(internal::kInvalidUpdate);
  }
  // Held across the rename: the state of the file put in place is read from
  // it, not from whatever another process puts under the name right after.
  const UniqueFd validated(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (validated.valid()) std::filesystem::rename(target, feed, ec);
  if (!validated.valid() || ec) {
    std::filesystem::remove(target, ec);
    return std::string(internal::kCannotInstallUpdate);
  }
  struct stat st {};
  // A feed in place but not in use is no update.
  if (::fstat(validated.get(), &st) != 0 || !sigdb->load(feed, nullptr)) {
    return std::string(internal::kCannotInstallUpdate);
  }
  if (installed) *installed = FileState::of(st);
  return {};
}

nlohmann::json App::update_status() const {
  return {
      {"signatures_version", sigdb->version()},
      {"signatures_count", sigdb->count()},
      {"models", detector->model_names()},
      {"ai_ready", detector->ready()},
  };
}

}  // namespace av
