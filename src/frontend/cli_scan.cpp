#include <iostream>
#include <system_error>

#include "app/app.hpp"
// #include "app/scan_walk.hpp"
#include "foundation/paths.hpp"
#include "frontend/run_modes.hpp"

namespace av {
namespace {

/// The report's two counters and the quarantine option.
class ScanReport {
 public:
  ScanReport(App& app, bool quarantine) : app_(app), quarantine_(quarantine) {}

  /// Scans one file and prints its block; `path` is printed as given.
  void scan_file(const std::string& path) {
    const Threat t = app_.scan_one(path);
    if (t.verdict == Verdict::Error || t.incomplete) ++errors_;
    std::ostream& out = std::cout;
    if (t.verdict == Verdict::Malware || t.verdict == Verdict::Suspicious) {
      ++threats_;
      out << (t.verdict == Verdict::Malware ? "MALWARE" : "SUSPICIOUS") << "  " << path << "  ["
          << t.name << "] " << t.detail << '\n';
      if (t.incomplete) out << "  Archive scan incomplete: some contents could not be checked.\n";
      if (quarantine_) {
        out << (app_.quarantine_path(path).empty() ? "  (could not quarantine)" : "  quarantined")
            << '\n';
      }
    } else if (t.verdict == Verdict::Error) {
      out << "ERROR  " << path;
      if (!t.inner.empty()) out << "  (archive member: " << t.inner << ")";
      out << "  " << (t.detail.empty() ? "The file could not be fully scanned." : t.detail) << '\n';
    } else {
      out << "clean  " << path << '\n';
      if (t.incomplete) out << "  Scan incomplete: some contents could not be checked.\n";
    }
  }

  /// A trouble of a folder walk: printed as an error block and counted.
  void walk_error(const std::string& path, const std::string& message) {
    ++errors_;
    std::cout << "ERROR  " << path << "  " << message << '\n';
  }

  /// Prints the summary and answers the exit status.
  int finish() const {
    std::cout << threats_ << " threat(s) found, " << errors_ << " scan error(s).\n";
    if (errors_ != 0) std::cout << "Scan incomplete: some files could not be fully scanned.\n";
    std::cout << std::flush;
    if (threats_ != 0) return 1;
    return errors_ != 0 ? 2 : 0;
  }

 private:
  App& app_;
  const bool quarantine_;
  int32_t threats_ = 0;
  int32_t errors_ = 0;
};

}  // namespace

int run_cli_scan(App& app, const std::vector<std::string>& paths, bool quarantine) {
  if (paths.empty()) {
    std::cerr << "No paths supplied. Use --scan PATH... to scan files or folders.\n";
    return 2;
  }
  ScanReport report(app, quarantine);
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(u8path(path), ec)) {
      report.scan_file(path);
      continue;
    }
    // WALK PLACEHOLDER
  }
  return report.finish();
}

}  // namespace av
