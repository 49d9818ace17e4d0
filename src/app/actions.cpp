#include "app/app.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/internal/app_texts.hpp"
#include "app/internal/found_file.hpp"
#include "app/internal/threat_paths.hpp"
#include "foundation/dir_fd.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

constexpr char kIgnore[] = "ignore";
constexpr char kDelete[] = "delete";
constexpr char kRestore[] = "restore";

nlohmann::json failed(std::string sentence) {
  return {{"ok", false}, {"error", std::move(sentence)}};
}

/// Removes the file, link or empty folder at `path`.
nlohmann::json delete_path(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::remove(u8path(path), ec)) return {{"ok", true}, {"error", ""}};
  // Nothing there is no error to `remove`, but it is why nothing was deleted.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return failed(std::string(internal::kCannotDeleteBecause) + ec.message());
}

/// The reply of a quarantine that gave `id`, or failed for `reason`.
nlohmann::json quarantine_reply(const std::string& id, const std::string& reason) {
  if (!id.empty()) return {{"ok", true}, {"id", id}};
  return failed(reason.empty() ? std::string(internal::kCannotQuarantine)
                               : std::string(internal::kCannotQuarantineBecause) + reason);
}

nlohmann::json not_the_found_file() { return failed(std::string(internal::kNotTheFoundFile)); }

/// Removes the found file `entry` through its folder, only while the name
/// still stands for it.
nlohmann::json delete_found(const internal::FoundEntry& entry) {
  std::error_code ec;
  if (unlink_if_same(entry.folder.get(), entry.name, entry.status, &ec)) {
    return {{"ok", true}, {"error", ""}};
  }
  // Swapped or removed between the check and the removal.
  if (ec.value() == ESTALE || ec == std::errc::no_such_file_or_directory) {
    return not_the_found_file();
  }
  return failed(std::string(internal::kCannotDeleteBecause) + ec.message());
}

}  // namespace

Threat App::scan_one(const std::string& path) { return scanner->scan_file(u8path(path)); }

std::string App::quarantine_path(const std::string& path) {
  const Threat threat = scan_one(path);
  if (threat.verdict != Verdict::Malware && threat.verdict != Verdict::Suspicious) return {};
  return quarantine->add(u8path(path), threat);
}

std::vector<std::string> App::known_threat_paths() const {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(state_mutex);
    for (const Threat& threat : progress.found) paths.push_back(threat.path);
  }
  std::lock_guard lock(events_mutex);
  for (const RealtimeEvent& event : recent) {
    paths.push_back(event.path);
    if (event.threat.path != event.path) paths.push_back(event.threat.path);
  }
  return paths;
}

std::vector<Threat> App::known_threats_at(const std::string& path) const {
  std::vector<Threat> threats;
  {
    std::lock_guard lock(state_mutex);
    for (const Threat& threat : progress.found) {
      if (threat.path == path) threats.push_back(threat);
    }
  }
  std::lock_guard lock(events_mutex);
  for (const RealtimeEvent& event : recent) {
    if (event.path == path || event.threat.path == path) threats.push_back(event.threat);
  }
  return threats;
}

nlohmann::json App::act_on_threat(const std::string& text, const std::string& action) {
  const internal::ThreatPathMatch match = internal::match_threat_path(text, known_threat_paths());
  // Acting on either file could hit the one the user did not mean.
  if (match.kind == internal::ThreatPathMatch::Kind::Ambiguous) {
    return failed(std::string(internal::kAmbiguousThreatPath));
  }
  const std::string& path = match.path;
  if (action == kIgnore) {
    std::lock_guard lock(state_mutex);
    std::erase_if(progress.found,
                  [&](const Threat& threat) { return threat.path == text || threat.path == path; });
    return {{"ok", true}};
  }
  if (match.kind == internal::ThreatPathMatch::Kind::Found) return act_on_found(path, action);
  if (action == kDelete) return delete_path(path);
  std::string reason;
  const std::string id = quarantine->add(u8path(path), scanner->scan_file(u8path(path)), &reason);
  return quarantine_reply(id, reason);
}

nlohmann::json App::act_on_found(const std::string& path, const std::string& action) {
  const std::vector<Threat> found = known_threats_at(path);
  internal::FoundEntry entry;
  std::error_code ec;
  switch (internal::reach_found_file(path, found, entry, ec)) {
    case internal::FoundReach::Same:
      break;
    case internal::FoundReach::Other:
      return not_the_found_file();
    case internal::FoundReach::Failed:
      return failed(std::string(action == kDelete ? internal::kCannotDeleteBecause
                                                  : internal::kCannotQuarantineBecause) +
                    ec.message());
  }
  if (action == kDelete) return delete_found(entry);
  // What was found is recorded, not what a scan of the file would say now;
  // the store takes the file only while it is still this one with this content.
  std::string reason;
  const std::string id =
      quarantine->add_found(entry.path, *entry.threat, *entry.threat->file, &reason);
  return quarantine_reply(id, reason);
}

nlohmann::json App::quarantine_list() const {
  nlohmann::json list = nlohmann::json::array();
  for (const QuarantineItem& item : quarantine->list()) list.push_back(item.to_json());
  return list;
}

nlohmann::json App::quarantine_action(const std::string& id, const std::string& action) {
  if (action == kRestore) {
    std::string message;
    const bool ok = quarantine->restore(id, message);
    return {{"ok", ok}, {"error", message}};
  }
  if (action == kDelete) return {{"ok", quarantine->remove(id)}};
  return {{"ok", false}, {"error", std::string(internal::kUnknownAction)}};
}

}  // namespace av
