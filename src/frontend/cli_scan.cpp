#include <iostream>
#include <string_view>

#include "app/app.hpp"
#include "app/scan_walk.hpp"
#include "foundation/paths.hpp"
#include "frontend/run_modes.hpp"

namespace av {
namespace {

/// `text` with control characters written as "\xNN": file and archive member
/// names come from whoever made the files, and a line break or a terminal
/// escape in one could forge or hide report lines. C1 controls count too, in
/// their UTF-8 form (0xC2 0x80 to 0xC2 0x9F), which some terminals obey.
std::string shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    const size_t count = c1 ? 2 : (byte < 0x20 || byte == 0x7F) ? 1 : 0;
    if (count == 0) {
      out += text[i];
      continue;
    }
    for (size_t k = 0; k < count; ++k) {
      const auto escaped = static_cast<unsigned char>(text[i + k]);
      out += "\\x";
      out += kHex[escaped >> 4];
      out += kHex[escaped & 0xF];
    }
    i += count - 1;
  }
  return out;
}

/// The report's two counters and the quarantine option.
class ScanReport {
 public:
  ScanReport(App& app, bool quarantine) : app_(app), quarantine_(quarantine) {}

  /// Prints the block of `t`, the result of a scan of the file `label` names.
  void report(const Threat& t, const std::string& label) {
    if (t.verdict == Verdict::Error || t.incomplete) ++errors_;
    std::ostream& out = std::cout;
    if (is_threat(t)) {
      ++threats_;
      out << (t.verdict == Verdict::Malware ? "MALWARE" : "SUSPICIOUS") << "  " << label << "  ["
          << shown(t.name) << "] " << shown(t.detail) << '\n';
      if (t.incomplete) out << "  Archive scan incomplete: some contents could not be checked.\n";
      if (quarantine_) {
        // The file this scan read, not another scan's: the path may lead
        // elsewhere by now.
        out << (app_.quarantine_path(t).empty() ? "  (could not quarantine)" : "  quarantined")
            << '\n';
      }
    } else if (t.verdict == Verdict::Error) {
      out << "ERROR  " << label;
      if (!t.inner.empty()) out << "  (archive member: " << shown(t.inner) << ")";
      out << "  " << (t.detail.empty() ? "The file could not be fully scanned." : shown(t.detail))
          << '\n';
    } else {
      out << "clean  " << label << '\n';
      if (t.incomplete) out << "  Scan incomplete: some contents could not be checked.\n";
    }
  }

  /// A trouble of a folder walk: printed as an error block and counted.
  void walk_error(const std::string& path, const std::string& message) {
    ++errors_;
    std::cout << "ERROR  " << shown(path) << "  " << shown(message) << '\n';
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
  // Each argument is opened once and taken as what was opened. Folders are
  // walked by the scan jobs' rules, in name order so that the report is
  // stable: no links to folders, no /proc, /sys, /dev, /run or quarantine
  // below the argument. A folder that may not be read, named or met below, is
  // an error, not a part that found nothing. Anything else goes to the
  // scanner, which says why it is no file it can read.
  const ScanWalkOptions walk_options{
      .custom = true,
      .any_root_to_scan = true,
      .sorted = true,
      .quarantine_text = path_str(app.quarantine_folder()),
      .report_refused_folders = true,
      .cancel = nullptr,
  };
  ScanWalkHandlers handlers;
  handlers.on_error = [&report](const std::string& path, const std::string& message) {
    report.walk_error(path, message);
  };
  for (const std::string& argument : paths) {
    handlers.on_file = [&](const std::filesystem::path& file, int handle, bool in_folder) {
      const std::string path = path_str(file);
      // An argument is printed exactly as the user typed it.
      report.report(app.scan_one(handle, path), in_folder ? shown(path) : argument);
    };
    walk_scan_root(argument, walk_options, handlers);
  }
  return report.finish();
}

}  // namespace av
