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

/// The reply of a quarantine that gave `id`, or failed for `reason`.
nlohmann::json quarantine_reply(const std::string& id, const std::string& reason) {
  if (!id.empty()) return {{"ok", true}, {"id", id}};
  return failed(reason.empty() ? std::string(internal::kCannotQuarantine)
                               : std::string(internal::kCannotQuarantineBecause) + reason);
}

/// The reply when `action` could not look at the file: "Couldn't delete the
/// file: " or "Couldn't quarantine the file: " and the system's reason.
nlohmann::json could_not_reach(const std::string& action, const std::error_code& error) {
  return failed(std::string(action == kDelete ? internal::kCannotDeleteBecause
                                              : internal::kCannotQuarantineBecause) +
                error.message());
}

/// Removes the file open in `entry` through its folder, only while the name
/// still stands for it.
nlohmann::json delete_entry(const internal::FoundEntry& entry, const std::string& refusal) {
  std::error_code ec;
  if (unlink_if_same(entry.folder.get(), entry.name, entry.status, &ec)) {
    return {{"ok", true}, {"error", ""}};
  }
  // Swapped or removed between the check and the removal.
  if (ec.value() == ESTALE || ec == std::errc::no_such_file_or_directory) return failed(refusal);
  return failed(std::string(internal::kCannotDeleteBecause) + ec.message());
}

/// Deletes or quarantines the file open in `entry`, which `threat` says is a
/// threat; `refusal` is the reply's sentence when the name no longer stands
/// for that file.
nlohmann::json act_on_entry(Quarantine& store, const internal::FoundEntry& entry,
                            const Threat& threat, const std::string& action,
                            const std::string& refusal) {
  if (action == kDelete) return delete_entry(entry, refusal);
  // What was found is recorded, not what a scan of the file would say now;
  // the store takes the file only while it is still this one with this content.
  std::string reason;
  const std::string id = store.add_found(entry.path, threat, FileState::of(entry.status), &reason);
  return quarantine_reply(id, reason);
}

}  // namespace

Threat App::scan_one(const std::string& path) { return scanner->scan_file(u8path(path)); }

Threat App::scan_one(int handle, const std::string& path) {
  return scanner->scan_handle(handle, u8path(path));
}

std::string App::quarantine_path(const Threat& found) {
  // What was scanned is taken, never whatever a second look at the path
  // would find there now.
  if (!is_threat(found)) return {};
  return quarantine->add(u8path(found.path), found);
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
  const bool known = match.kind == internal::ThreatPathMatch::Kind::Found;
  // Nothing is done to anything but a regular file that is a threat.
  const std::string refusal(known ? internal::kNotTheFoundFile : internal::kNoThreatAtPath);
  internal::FoundEntry entry;
  std::error_code ec;
  switch (internal::reach_regular_file(path, entry, ec)) {
    case internal::FoundReach::Reached:
      break;
    case internal::FoundReach::Other:
      return failed(refusal);
    case internal::FoundReach::Failed:
      return could_not_reach(action, ec);
  }
  if (known) {
    // The file that was found, still with the content it was found with.
    const std::vector<Threat> found = known_threats_at(path);
    const Threat* threat = internal::found_result_of(entry, found);
    if (!threat) return failed(refusal);
    return act_on_entry(*quarantine, entry, *threat, action, refusal);
  }
  // No scan of this process found what the text names (a row left from an
  // earlier scan, say): only a scan of the file now can say it is a threat.
  const Threat threat = scanner->scan_descriptor(entry.file.get(), path_str(entry.path));
  if (!is_threat(threat)) return failed(refusal);
  return act_on_entry(*quarantine, entry, threat, action, refusal);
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
