// The detection decision: signature table, built-in test signature, model,
// then the members of a ZIP archive.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ai/detector.hpp"
#include "features/file_kind.hpp"
#include "foundation/encoding.hpp"
#include "foundation/sha256.hpp"
#include "scan/internal/capped_text.hpp"
#include "scan/internal/scan_texts.hpp"
#include "scan/internal/system_file_rule.hpp"
#include "scan/cancel.hpp"
#include "scan/scanner.hpp"
#include "scan/zip_reader.hpp"

namespace av {
namespace {

/// Notes archive content that the scan leaves uncovered. Only the first
/// reason reaches the detail of a clean item; a malware or error verdict keeps
/// its detail.
void record_reason(Threat& threat, std::string_view reason) {
  threat.incomplete = true;
  if (threat.verdict == Verdict::Clean) {
    threat.verdict = Verdict::Error;
    threat.detail = std::string(internal::kIncompleteFirst) + std::string(reason);
  } else if (threat.verdict == Verdict::Suspicious && threat.detail.size() <= internal::kMaxDetailBytes) {
    // Past the cap nothing more can show: the detail is cut there in the end.
    threat.detail += internal::kIncompleteAppended;
    threat.detail += reason;
  }
}

/// Whether the remaining extraction budget admits a member of `size` bytes.
bool total_admits(const ScanOptions& options, const Scanner::ArchiveBudget& budget, uint64_t size) {
  if (options.max_total_bytes < 0) return false;
  const uint64_t max = static_cast<uint64_t>(options.max_total_bytes);
  return budget.total_bytes <= max && max - budget.total_bytes >= size;
}

/// Room for a model verdict's detail with its percentage.
constexpr size_t kModelDetailBytes = 96;

/// Writes a model verdict: `name` is the kind text with `suffix`, `detail`
/// is `format` (one "%.0f") applied to 100 × `p`.
void set_model_verdict(Threat& threat, Verdict verdict, const std::string& kind,
                       std::string_view suffix, const char* format, double p) {
  char text[kModelDetailBytes];
  std::snprintf(text, sizeof text, format, 100.0 * p);
  threat.verdict = verdict;
  threat.name = kind;
  threat.name += suffix;
  threat.detail = text;
}

/// Entries of an archive the scan can still examine: what the entry budget has left.
uint64_t reachable_entries(const ScanOptions& options, const Scanner::ArchiveBudget& budget) {
  if (options.max_entries < 1) return 0;
  const uint64_t max = static_cast<uint64_t>(options.max_entries);
  return budget.entries < max ? max - budget.entries : 0;
}

}  // namespace

bool Scanner::match_feed(const SignatureDB::Data* feed, const std::vector<uint8_t>& digest,
                         Threat& threat) {
  std::string name;
  if (!feed || !feed->lookup(digest.data(), name)) return false;
  threat.verdict = Verdict::Malware;
  threat.name = std::move(name);
  threat.detail = internal::kKnownMalware;
  return true;
}

bool Scanner::model_step_applies(const ScanOptions& options, uint64_t size) const {
  return options.ai_enabled && detector && detector->ready() && options.max_scan_bytes >= 0 &&
         size <= static_cast<uint64_t>(options.max_scan_bytes);
}

bool Scanner::score_with_model(const Content& content, Threat& threat, const ScanRun& run) const {
  const ScanOptions& options = run.options;
  if (!model_step_applies(options, content.bytes.size())) return false;
  // Callers hand over a vector whenever the step can run; a copy keeps the
  // step correct should one not.
  std::vector<uint8_t> copy;
  if (!content.vector) copy.assign(content.bytes.begin(), content.bytes.end());
  const ai::AiResult result = detector->score(content.vector ? *content.vector : copy);
  const std::string kind = ember::kind_name(result.facts.kind);
  threat.file_type = kind;
  if (!result.scored) return false;
  const double p = result.probability;
  threat.ai_score = p;

  // The lower threshold brings the rule in, so that a system file scoring
  // above a malware threshold set under the suspicious one is cleared too.
  const double system_rule_threshold = std::min(options.suspicious_threshold, options.malware_threshold);
  if (p >= system_rule_threshold && threat.inner.empty() && !threat.path.empty() &&
      internal::names_system_file(threat.path, run.scanned)) {
    threat.ai_score = -1.0;
    threat.detail = internal::kSystemFile;
    return true;
  }
  if (p >= options.malware_threshold) {
    set_model_verdict(threat, Verdict::Malware, kind, internal::kModelMalwareSuffix,
                      internal::kModelMalwareFormat, p);
    return true;
  }
  if (p >= options.suspicious_threshold) {
    set_model_verdict(threat, Verdict::Suspicious, kind, internal::kModelSuspiciousSuffix,
                      internal::kModelSuspiciousFormat, p);
  }
  return false;
}

void Scanner::classify(const std::vector<uint8_t>& bytes, Threat& threat,
                       const ScanOptions& options, ArchiveBudget& budget, int depth) const {
  const std::shared_ptr<const SignatureDB::Data> feed = sigdb ? sigdb->snapshot() : nullptr;
  const ScanRun run{options, feed.get(), nullptr};
  classify_content(Content{ByteView(bytes), &bytes, nullptr}, threat, run, budget, depth);
}

void Scanner::classify_content(const Content& content, Threat& threat, const ScanRun& run,
                               ArchiveBudget& budget, int depth) const {
  decide(content, threat, run, budget, depth);
  internal::cap_detail(threat.detail);
}

void Scanner::decide(const Content& content, Threat& threat, const ScanRun& run,
                     ArchiveBudget& budget, int depth) const {
  const ByteView bytes = content.bytes;
  std::vector<uint8_t> computed;
  if (!content.digest) computed = av::sha256(bytes.data(), bytes.size());
  const std::vector<uint8_t>& digest = content.digest ? *content.digest : computed;
  threat.sha256 = to_hex(digest);

  if (match_feed(run.feed, digest, threat)) return;
  std::string name;
  if (SignatureDB::builtin_match(bytes.data(), bytes.size(), name)) {
    threat.verdict = Verdict::Malware;
    threat.name = std::move(name);
    threat.detail = internal::kBuiltinMatch;
    return;
  }

  if (score_with_model(content, threat, run)) return;

  if (!archive_step_applies(run.options, bytes)) return;
  scan_archive(bytes, threat, run, budget, depth);
}

bool Scanner::archive_step_applies(const ScanOptions& options, ByteView head) {
  return options.scan_archives && looks_like_zip(head);
}

void Scanner::scan_archive(ByteView bytes, Threat& threat, const ScanRun& run,
                           ArchiveBudget& budget, int depth) const {
  const ScanOptions& options = run.options;
  if (depth >= options.max_depth) {
    record_reason(threat, internal::kNestingLimit);
    return;
  }
  ZipReader archive;
  if (!archive.open(bytes, reachable_entries(options, budget))) {
    record_reason(threat, internal::kInvalidArchive);
    return;
  }
  for (uint64_t index = 0; index < archive.entry_count(); ++index) {
    if (options.max_entries < 1 || budget.entries >= static_cast<uint64_t>(options.max_entries)) {
      record_reason(threat, internal::kEntryLimit);
      break;
    }
    ++budget.entries;

    ZipEntry entry;
    if (!archive.stat(index, entry)) {
      record_reason(threat, internal::kUnreadableMember);
      continue;
    }
    if (entry.directory) continue;
    // A compressed size of 0 cannot hold a non-empty member.
    if (!entry.supported || (entry.compressed_size == 0 && entry.size != 0)) {
      record_reason(threat, std::string(internal::kUnsupportedMember) + internal::shown_member_name(entry.name));
      continue;
    }
    if (options.max_member_bytes < 0 || entry.size > static_cast<uint64_t>(options.max_member_bytes)) {
      record_reason(threat, internal::kMemberTooLarge);
      continue;
    }
    if (!total_admits(options, budget, entry.size)) {
      record_reason(threat, internal::kTotalLimit);
      continue;
    }
    budget.total_bytes += entry.size;

    Threat member;
    {
      std::vector<uint8_t> content;
      if (!archive.extract(index, entry.size, content, run.cancel)) {
        // A cancelled scan (the service stopping) must not wait for what a
        // bomb holds; the members left unread make the result incomplete.
        if (cancel_requested(run.cancel)) {
          record_reason(threat, internal::kScanCancelled);
          return;
        }
        record_reason(threat, std::string(internal::kUnsupportedMember) + internal::shown_member_name(entry.name));
        continue;
      }
      classify_content(Content{ByteView(content), &content, nullptr}, member, run, budget, depth + 1);
    }

    if (member.incomplete) threat.incomplete = true;
    if (member.verdict == Verdict::Malware ||
        (member.verdict == Verdict::Suspicious && threat.verdict != Verdict::Suspicious)) {
      const std::string shown = internal::shown_member_name(entry.name);
      threat.verdict = member.verdict;
      threat.name = std::move(member.name);
      threat.ai_score = member.ai_score;
      threat.inner = member.inner.empty() ? shown : shown + "!" + member.inner;
      threat.detail = std::string(internal::kInsideArchive) + threat.inner +
                      std::string(internal::kInsideArchiveSeparator) + member.detail;
      internal::cap_detail(threat.detail);
      if (threat.verdict == Verdict::Malware) return;
    } else if (member.verdict == Verdict::Error) {
      record_reason(threat, internal::shown_member_name(entry.name) + ": " + member.detail);
    }
  }
}

}  // namespace av
