// The model step of the detection decision, with constant models: each model
// file holds one single-leaf tree, so its probability is 1 / (exp(-leaf) + 1)
// for every buffer it scores. Leaf values are ln(p / (1 - p)) (Python math.log).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "ai/detector.hpp"
#include "scan/scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "scan/scan_test_util.hpp"
#include "system_temp_dir.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;
using test::kDeflated;
using test::ZipBuilder;

using test::bytes_of;
using test::kDash;

constexpr const char* kLeaf97 = "3.4760986898352724";
constexpr const char* kLeaf93 = "2.5866893440979433";
constexpr const char* kLeaf60 = "0.4054651081081642";
constexpr const char* kLeaf52 = "0.08004270767353656";
constexpr const char* kLeaf30 = "-0.8472978603872036";

/// A text model of one constant tree.
std::string constant_model(const char* leaf) {
  return std::string("version=v3\nobjective=binary sigmoid:1\nmax_feature_idx=10\nnum_class=1\n\n") +
         "Tree=0\nnum_leaves=1\nnum_cat=0\nleaf_value=" + leaf + "\nshrinkage=1\n\nend of trees\n";
}

/// A detector loaded from a folder holding `file_name` with a constant model.
std::shared_ptr<ai::Detector> detector_with(const std::string& file_name, const char* leaf) {
  test::TempDir dir;
  test::write_bytes(dir / file_name, constant_model(leaf));
  auto detector = std::make_shared<ai::Detector>();
  std::string log;
  EXPECT_EQ(detector->load(dir.path(), &log), 1) << log;
  return detector;
}

std::string pdf(const std::string& tag = "") { return "%PDF-1.4\n" + tag + "\n%%EOF\n"; }

Threat scan(const std::shared_ptr<ai::Detector>& detector, const std::string& content, ScanOptions options = {},
            const std::string& label = "") {
  Scanner scanner(nullptr, detector);
  scanner.options = options;
  return scanner.scan_bytes(bytes_of(content), label);
}

TEST(ModelStep, ThresholdsDecide) {
  struct Case {
    const char* leaf;
    double malware_threshold;
    Verdict verdict;
    std::string name;
    std::string detail;
  } cases[] = {
      {kLeaf93, 0.8, Verdict::Malware, "PDF/AI.Malicious", "AI model, 93% confident this is malware"},
      {kLeaf60, 0.8, Verdict::Suspicious, "PDF/AI.Suspicious", "AI model flagged this as suspicious (60%)"},
      {kLeaf30, 0.8, Verdict::Clean, "", ""},
      // A malware threshold under the suspicious one: malware, not suspicious.
      {kLeaf52, 0.5, Verdict::Malware, "PDF/AI.Malicious", "AI model, 52% confident this is malware"},
  };
  for (const Case& c : cases) {
    ScanOptions options;
    options.malware_threshold = c.malware_threshold;
    const Threat t = scan(detector_with("all.txt", c.leaf), pdf(), options, "label");
    EXPECT_EQ(t.verdict, c.verdict) << c.leaf;
    EXPECT_EQ(t.name, c.name) << c.leaf;
    EXPECT_EQ(t.detail, c.detail) << c.leaf;
    EXPECT_EQ(t.file_type, "PDF") << c.leaf;
    EXPECT_GT(t.ai_score, 0.0) << c.leaf;
  }
}

// A scan that must stay short reads the content for the model whole: up to
// its bound it scores it, past the bound or for an archive it scores nothing.
TEST(ModelStep, AScanThatMustStayShortScoresOnlyWhatIsShort) {
  test::TempDir dir;
  Scanner scanner(nullptr, detector_with("all.txt", kLeaf93));
  const struct {
    const char* what;
    std::string content;
    uint64_t bound;
    bool scored;
  } cases[] = {
      {"within the bound", pdf(), 1 << 20, true},
      {"exactly the bound", pdf(), pdf().size(), true},
      {"past the bound", pdf(), pdf().size() - 1, false},
      {"an archive", ZipBuilder().add("a.pdf", pdf()).build(), 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_bytes(dir / "f", c.content);
    const int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::optional<Threat> t = scanner.scan_if_short(fd, "f", c.bound);
    ::close(fd);
    ASSERT_EQ(t.has_value(), c.scored);
    if (t) {
      EXPECT_EQ(t->verdict, Verdict::Malware);
      EXPECT_EQ(t->file_type, "PDF");
    }
  }
}

TEST(ModelStep, NotRunOrNotScored) {
  const auto ready = detector_with("all.txt", kLeaf93);
  ScanOptions off;
  off.ai_enabled = false;
  ScanOptions no_bytes;
  no_bytes.max_scan_bytes = -1;
  ScanOptions too_short;
  too_short.max_scan_bytes = static_cast<int64_t>(pdf().size()) - 1;
  struct Case {
    const char* what;
    std::shared_ptr<ai::Detector> detector;
    ScanOptions options;
    std::string content;
    std::string file_type;
  } cases[] = {
      {"model scanning off", ready, off, pdf(), ""},
      {"no bytes admitted", ready, no_bytes, pdf(), ""},
      {"buffer over the limit", ready, too_short, pdf(), ""},
      {"only a PE fallback model", detector_with("pe.txt", kLeaf93), {}, pdf(), ""},
      {"no detector", nullptr, {}, pdf(), ""},
      {"content of no known kind", ready, {}, "plain text", "Other"},
  };
  for (const Case& c : cases) {
    const Threat t = scan(c.detector, c.content, c.options);
    EXPECT_EQ(t.verdict, Verdict::Clean) << c.what;
    EXPECT_EQ(t.ai_score, -1.0) << c.what;
    EXPECT_EQ(t.file_type, c.file_type) << c.what;
  }
  ScanOptions exact;
  exact.max_scan_bytes = static_cast<int64_t>(pdf().size());
  EXPECT_EQ(scan(ready, pdf(), exact).verdict, Verdict::Malware);
}

TEST(ModelStep, ArchivesWithModelVerdicts) {
  const auto suspicious = detector_with("all.txt", kLeaf60);
  ZipBuilder apk_with_secret;
  apk_with_secret.add("AndroidManifest.xml", "manifest").add("classes.dex", "dex");
  test::ZipMember secret = test::zip_member("secret.doc", "hidden");
  secret.flags = test::kEncryptedFlag;
  apk_with_secret.members.push_back(secret);
  const Threat apk = scan(suspicious, apk_with_secret.build());
  EXPECT_EQ(apk.verdict, Verdict::Suspicious);
  EXPECT_EQ(apk.file_type, "APK");
  EXPECT_EQ(apk.detail,
            "AI model flagged this as suspicious (60%); archive scan incomplete: encrypted, corrupt, or "
            "unsupported member: secret.doc");
  EXPECT_TRUE(apk.incomplete);

  // Suspicious then malware: the malware member decides.
  const Threat later_malware = scan(
      suspicious, ZipBuilder().add("a.pdf", pdf("a")).add("eicar.com", test::eicar(), kDeflated).build());
  EXPECT_EQ(later_malware.verdict, Verdict::Malware);
  EXPECT_EQ(later_malware.inner, "eicar.com");
  EXPECT_EQ(later_malware.ai_score, -1.0);
  EXPECT_EQ(later_malware.file_type, "Other");

  // Two suspicious members: the first decides.
  const Threat two = scan(suspicious, ZipBuilder().add("a.pdf", pdf("a")).add("b.pdf", pdf("b")).build());
  EXPECT_EQ(two.verdict, Verdict::Suspicious);
  EXPECT_EQ(two.inner, "a.pdf");
  EXPECT_EQ(two.detail, "Inside archive: a.pdf" + kDash + "AI model flagged this as suspicious (60%)");
  EXPECT_DOUBLE_EQ(two.ai_score, 0.6);

  // An unreadable first member, then a suspicious one: its detail replaces the reason.
  ZipBuilder unreadable_first;
  unreadable_first.members.push_back(secret);
  unreadable_first.add("b.pdf", pdf("b"));
  const Threat replaced = scan(suspicious, unreadable_first.build());
  EXPECT_EQ(replaced.verdict, Verdict::Suspicious);
  EXPECT_EQ(replaced.detail, "Inside archive: b.pdf" + kDash + "AI model flagged this as suspicious (60%)");
  EXPECT_TRUE(replaced.incomplete);

  // Nested detections read from the outside in.
  const Threat nested = scan(detector_with("all.txt", kLeaf97),
                             ZipBuilder().add("b.zip", ZipBuilder().add("x.pdf", pdf()).build()).build());
  EXPECT_EQ(nested.inner, "b.zip!x.pdf");
  EXPECT_EQ(nested.detail, "Inside archive: b.zip!x.pdf" + kDash + "Inside archive: x.pdf" + kDash +
                               "AI model, 97% confident this is malware");
  EXPECT_EQ(nested.name, "PDF/AI.Malicious");
}

TEST(ModelStep, SystemFileRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to place a root-owned file under /opt";
  test::SystemTempDir opt("/opt");
  const fs::path system_file = opt / "tool.pdf";
  test::write_bytes(system_file, pdf());
  ASSERT_EQ(::chmod(system_file.c_str(), 0644), 0);
  const fs::path writable = opt / "writable.pdf";
  test::write_bytes(writable, pdf("w"));
  ASSERT_EQ(::chmod(writable.c_str(), 0664), 0);

  Scanner scanner(nullptr, detector_with("all.txt", kLeaf93));
  const Threat cleared = scanner.scan_file(system_file);
  EXPECT_EQ(cleared.verdict, Verdict::Clean);
  EXPECT_EQ(cleared.detail, "Operating-system file");
  EXPECT_EQ(cleared.ai_score, -1.0);
  EXPECT_EQ(cleared.name, "");
  EXPECT_EQ(cleared.file_type, "PDF");

  EXPECT_EQ(scanner.scan_file(writable).verdict, Verdict::Malware);
  // The label of a buffer reaches the rule; a label naming no file does not.
  EXPECT_EQ(scanner.scan_bytes(bytes_of(pdf()), system_file.string()).detail, "Operating-system file");
  EXPECT_EQ(scanner.scan_bytes(bytes_of(pdf()), (opt / "missing.pdf").string()).verdict, Verdict::Malware);
  // As an archive member the same content is judged by its score.
  EXPECT_EQ(scanner.scan_bytes(bytes_of(ZipBuilder().add("tool.pdf", pdf()).build()), system_file.string())
                .verdict,
            Verdict::Malware);

  // A malware threshold under the suspicious one: a system file scoring
  // between them is still cleared, not reported as malware.
  Scanner low(nullptr, detector_with("all.txt", kLeaf52));
  low.options.malware_threshold = 0.5;
  const Threat between = low.scan_file(system_file);
  EXPECT_EQ(between.verdict, Verdict::Clean);
  EXPECT_EQ(between.detail, "Operating-system file");
  // Below both thresholds the rule does not apply and the score stays.
  Scanner under(nullptr, detector_with("all.txt", kLeaf30));
  EXPECT_NEAR(under.scan_file(system_file).ai_score, 0.3, 1e-12);
}

// A suspicious archive whose scan a cancel cut short says so and is not kept
// in the result cache, so that the next scan reads it through.
TEST(ModelStep, CancelledSuspiciousArchiveIsNotCached) {
  // An APK by its member names, which the model scores.
  ZipBuilder bomb = test::zero_bomb(128, 32u << 20);  // 4 GiB once extracted
  bomb.add("AndroidManifest.xml", "manifest").add("classes.dex", "dex");
  test::TempDir dir;
  test::write_bytes(dir / "bomb.zip", bomb.build());
  Scanner scanner(nullptr, detector_with("all.txt", kLeaf60));
  scanner.options.max_total_bytes = 8ll << 30;
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  const Threat t = scanner.scan_file(dir / "bomb.zip", &cancel);
  canceller.join();
  EXPECT_EQ(t.verdict, Verdict::Suspicious);
  EXPECT_EQ(t.detail,
            "AI model flagged this as suspicious (60%); archive scan incomplete: scan cancelled");
  EXPECT_TRUE(t.incomplete);
  EXPECT_EQ(scanner.cache.size(), 0u);
}

}  // namespace
}  // namespace av
