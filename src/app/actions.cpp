#include "app/app.hpp"

#include <algorithm>
#include <system_error>

#include "app/internal/app_texts.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

constexpr char kIgnore[] = "ignore";
constexpr char kDelete[] = "delete";
constexpr char kRestore[] = "restore";

}  // namespace

Threat App::scan_one(const std::string& path) { return scanner->scan_file(u8path(path)); }

std::string App::quarantine_path(const std::string& path) {
  const Threat threat = scan_one(path);
  if (threat.verdict != Verdict::Malware && threat.verdict != Verdict::Suspicious) return {};
  return quarantine->add(u8path(path), threat);
}

nlohmann::json App::act_on_threat(const std::string& path, const std::string& action) {
  if (action == kIgnore) {
    std::lock_guard lock(state_mutex);
    std::erase_if(progress.found, [&](const Threat& threat) { return threat.path == path; });
    return {{"ok", true}};
  }
  if (action == kDelete) {
    std::error_code ec;
    const bool removed = std::filesystem::remove(u8path(path), ec) && !ec;
    return {{"ok", removed}, {"error", removed ? "" : std::string(internal::kCannotDelete)}};
  }
  const std::string id = quarantine->add(u8path(path), scanner->scan_file(u8path(path)));
  if (id.empty()) return {{"ok", false}, {"error", std::string(internal::kCannotQuarantine)}};
  return {{"ok", true}, {"id", id}};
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
