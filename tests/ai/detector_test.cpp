/*
 * Checks how a folder of model files becomes a set of models and which of them scores a buffer.
 * Tests write small models into a temporary folder under names that state a file kind, call
 * Detector::load, then inspect the log, by_kind and the fallbacks or pass handmade bytes to
 * Detector::score. The models are constant, so the probability depends on the chosen model and not
 * on the features. A kind's own model comes first; the PE model steps in for PE files, the general
 * one for kinds such as PDF.
 */
#include "ai/detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "features/file_kind.hpp"
#include "support/avm_builder.hpp"
#include "support/pe_builder.hpp"
#include "support/temp_dir.hpp"

namespace ai {
namespace {

using av::test::TempDir;

/// A binary model of one constant tree: it scores every buffer 1 / (1 + e^-value).
std::string constant_model(double value, int max_feature_idx = 10,
                           const std::string& objective = "binary sigmoid:1") {
  // Builds the text format, which the loader accepts under any of the model file extensions used
  // here.
  const std::string text =
      "max_feature_idx=" + std::to_string(max_feature_idx) + "\nobjective=" + objective + "\n";
  char leaf[64];
  // 17 significant digits bring a double back exactly, so tests can compare with logistic(value).
  std::snprintf(leaf, sizeof leaf, "%.17g", value);
  return text + "Tree=0\nnum_leaves=1\nleaf_value=" + leaf + "\nend of trees\n";
}

// Matches a model's probability only at slope 1, the one in constant_model's default objective.
double logistic(double value) { return 1.0 / (1.0 + std::exp(-value)); }

std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The literal is split after \x7f because the E of "ELF" is a hex digit and would be read as part
// of the escape.
std::vector<uint8_t> elf_file() { return bytes_of(std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(100, 'x')); }
std::vector<uint8_t> pdf_file() { return bytes_of("%PDF-1.7\n1 0 obj\n<< >>\nendobj\n%%EOF\n"); }
std::vector<uint8_t> apk_file() {
  // No real archive: a local header signature and the two member names as plain text are enough to
  // be taken for an APK.
  return bytes_of(std::string("PK\x03\x04", 4) + "....AndroidManifest.xml....classes.dex....");
}

// Names are matched without regard to case, and one word such as "packer", "tags" or "behaviour"
// rules out the whole name. The order of the kinds does not follow the name: "win32_pe" gives PE
// before Win32. "x64" does not count as Win64.
TEST(Detector, KindsFromFileNames) {
  const struct {
    const char* name;
    std::vector<std::string> kinds;
  } cases[] = {
      {"Win32-x64.avm", {"Win32"}},
      {"win64_model.avm", {"Win64"}},
      {"dot_net.avm", {".NET"}},
      {"dotnet.avm", {".NET"}},
      {"dot.net.avm", {".NET"}},
      {"win32_pe.avm", {"PE", "Win32"}},
      {"Linux-ELF.model", {"ELF"}},
      {"android.txt", {"APK"}},
      {"PDF.v2.avm", {"PDF"}},
      {"general_all_combined.avm", {"all"}},
      {"win64+pe+all.avm", {"PE", "Win64", "all"}},
      {"packer_win32.avm", {}},
      {"win32_tags.avm", {}},
      {"Behaviour-Win64.avm", {}},
      {"readme.txt", {}},
      {"win32x.avm", {}},     // tokens are whole runs of letters and digits
      {".win32", {"Win32"}},  // a leading dot is part of the stem
      {"dotnetwork.avm", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Detector::kinds_for_name(c.name), c.kinds) << c.name;
}

// Owns the temporary folder, so it must outlive each load from it. Adding a file between two loads
// changes what the second one sees.
struct Folder {
  TempDir dir;
  void add(const std::string& file, const std::string& content) {
    av::test::write_bytes(dir / file, content);
  }
};

// Three files share the stem "win32" and hold the values 1, 2 and 3, so the final probability
// shows which was taken. The others cover the ways to be left out: no kind in the name, an
// excluded word, unreadable content, several classes, another objective, a foreign extension and a
// folder.
TEST(Detector, LoadChoosesOneFilePerStemAndLogsEveryEvent) {
  Folder folder;
  folder.add("win32.model", constant_model(1.0));
  folder.add("win32.avm", constant_model(2.0));  // text inside, but ".avm" wins the stem
  folder.add("win32.txt", constant_model(3.0));
  folder.add("readme.txt", "not a model");
  folder.add("packer_win64.avm", constant_model(0.0));
  folder.add("elf_broken.model", "max_feature_idx=3\n");
  // The objective is a binary one; the class count of 3 is what rules this model out, though the
  // log line shows the objective.
  folder.add("pdf_multiclass.txt", "num_class=3\n" + constant_model(0.0));
  folder.add("apk_regression.txt", constant_model(0.0, 10, "regression"));
  folder.add("notes.json", "{}");
  std::filesystem::create_directory(folder.dir / "all.avm");  // a folder is not a model

  Detector detector;
  std::string log = "earlier\n";
  // The ".avm" file holds text: the reader decides by content, not by name.
  EXPECT_EQ(detector.load(folder.dir.path(), &log), 1);
  // `rfind` with position 0 tests only the start of the string.
  EXPECT_EQ(log.rfind("earlier\n", 0), 0u) << "the log is appended to, never cleared";
  EXPECT_NE(log.find("loaded win32 [Win32] trees=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("skipped readme.txt (not a detection model)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("skipped packer_win64.avm (not a detection model)\n"), std::string::npos);
  EXPECT_NE(log.find("failed elf_broken.model: "), std::string::npos) << log;
  EXPECT_NE(log.find("skipped pdf_multiclass.txt (objective binary sigmoid:1)\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("skipped apk_regression.txt (objective regression)\n"), std::string::npos);
  // A file with a foreign extension is passed over without a log line.
  EXPECT_EQ(log.find("notes"), std::string::npos);
  EXPECT_EQ(detector.model_names(), std::vector<std::string>{"win32"});
  EXPECT_TRUE(detector.ready());

  const auto& model = detector.by_kind.at("Win32");
  // Eleven values, because constant_model's default max_feature_idx is 10.
  const float features[11] = {};
  EXPECT_DOUBLE_EQ(model->predict_proba(features), logistic(2.0));
}

TEST(Detector, FirstModelPerKindWinsAndNamesComeFromFileOrStem) {
  Folder folder;
  // The file that sorts second is written first, so the order of creation cannot explain the
  // result.
  folder.add("b_win32.avm", constant_model(2.0));
  av::test::AvmBuilder named;  // only the binary format stores a name
  named.name = "Stored Name";
  named.trees = {av::test::constant_tree(1.0)};
  folder.add("a_win32.avm", named.build());
  Detector detector;
  std::string log;
  // Both models count as loaded and are listed, but by_kind keeps only the first for Win32.
  EXPECT_EQ(detector.load(folder.dir.path(), &log), 2);
  EXPECT_EQ(detector.model_names(), (std::vector<std::string>{"Stored Name", "b_win32"}));
  EXPECT_EQ(detector.by_kind.at("Win32")->name, "Stored Name");
  EXPECT_EQ(detector.by_kind.size(), 1u);
  EXPECT_NE(log.find("loaded Stored Name [Win32] trees=1\n"), std::string::npos) << log;
}

TEST(Detector, PeAndAllAreFallbacksNotKinds) {
  Folder folder;
  folder.add("first_pe.avm", constant_model(1.0));
  folder.add("second_pe.avm", constant_model(2.0));
  Detector detector;
  EXPECT_EQ(detector.load(folder.dir.path(), nullptr), 2);
  EXPECT_EQ(detector.pe_model->name, "first_pe");
  EXPECT_TRUE(detector.by_kind.empty()) << "a second PE model must not become a kind entry";
  EXPECT_FALSE(detector.ready()) << "only PE models: nothing can be scored";

  folder.add("zz_general.avm", constant_model(3.0));
  // Loading again replaces the earlier set: the result is 3, not 2 + 3.
  EXPECT_EQ(detector.load(folder.dir.path(), nullptr), 3);
  EXPECT_EQ(detector.all_model->name, "zz_general");
  EXPECT_TRUE(detector.ready());
}

TEST(Detector, MissingFolderLeavesAnEmptySet) {
  Folder folder;
  folder.add("elf.avm", constant_model(1.0));
  Detector detector;
  ASSERT_EQ(detector.load(folder.dir.path(), nullptr), 1);
  std::string log;
  // A failed load also drops the ELF model loaded before, so no stale model can go on scoring.
  EXPECT_EQ(detector.load(folder.dir / "missing", &log), 0);
  EXPECT_EQ(log, "no model folder: " + (folder.dir / "missing").string() + "\n");
  EXPECT_TRUE(detector.models.empty());
  EXPECT_FALSE(detector.ready());
  EXPECT_EQ(detector.load(folder.dir / "elf.avm", nullptr), 0) << "a file is not a folder";
}

TEST(Detector, ScoresEachKindWithItsModelThenTheGeneralOne) {
  Folder folder;
  folder.add("elf.avm", constant_model(1.0));
  folder.add("general.avm", constant_model(-1.0));
  Detector detector;
  ASSERT_EQ(detector.load(folder.dir.path(), nullptr), 2);

  const AiResult elf = detector.score(elf_file());
  EXPECT_TRUE(elf.scored);
  EXPECT_EQ(elf.model, "elf");
  EXPECT_DOUBLE_EQ(elf.probability, logistic(1.0));
  EXPECT_EQ(elf.facts.kind, ember::FileKind::Elf);

  // Neither kind has a model of its own here, so both fall through to the general one.
  for (const auto& [bytes, kind] : {std::pair{pdf_file(), ember::FileKind::Pdf},
                                    std::pair{apk_file(), ember::FileKind::Apk}}) {
    const AiResult r = detector.score(bytes);
    EXPECT_TRUE(r.scored);
    EXPECT_EQ(r.model, "general");
    EXPECT_DOUBLE_EQ(r.probability, logistic(-1.0));
    EXPECT_EQ(r.facts.kind, kind);
    EXPECT_GT(r.facts.entropy, 0.0);
  }
}

std::vector<uint8_t> pe_file(bool pe32_plus, bool clr = false) {
  av::test::PeBuilder pe;
  pe.pe32_plus = pe32_plus;
  pe.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3));
  // Entry 14 of the PE data directories is the CLR header, which marks a .NET file; 0x48 is that
  // header's size and 0x1000 the start of .text.
  if (clr) pe.directory(14, 0x1000, 0x48);
  return pe.build();
}

TEST(Detector, PeFilesFallBackToThePeModelOnly) {
  Folder folder;
  folder.add("win32.avm", constant_model(1.0));
  folder.add("pe.avm", constant_model(-2.0));
  Detector detector;
  ASSERT_EQ(detector.load(folder.dir.path(), nullptr), 2);
  EXPECT_EQ(detector.by_kind.count("PE"), 0u) << "PE is never a kind entry";

  const AiResult win32 = detector.score(pe_file(false));
  EXPECT_EQ(win32.facts.kind, ember::FileKind::Win32);
  EXPECT_TRUE(win32.facts.is_pe);
  EXPECT_EQ(win32.model, "win32");

  // No Win64 model is loaded, so the PE model takes over; the .NET file below goes the same way.
  const AiResult win64 = detector.score(pe_file(true));
  EXPECT_EQ(win64.facts.kind, ember::FileKind::Win64);
  EXPECT_EQ(win64.model, "pe");
  EXPECT_DOUBLE_EQ(win64.probability, logistic(-2.0));

  const AiResult dotnet = detector.score(pe_file(true, true));
  EXPECT_EQ(dotnet.facts.kind, ember::FileKind::DotNet);
  EXPECT_EQ(dotnet.model, "pe");

  const AiResult elf = detector.score(elf_file());
  EXPECT_FALSE(elf.scored) << "the PE fallback serves PE files only";
  EXPECT_EQ(elf.facts.kind, ember::FileKind::Elf);
}

TEST(Detector, GateAndKindOtherLeaveResultsUnscored) {
  Folder folder;
  folder.add("all.avm", constant_model(1.0));
  Detector detector;
  ASSERT_EQ(detector.load(folder.dir.path(), nullptr), 1);

  // Not past the gate: default facts, not even the entropy.
  for (const auto& bytes : {bytes_of("MZ\x90"), bytes_of("MX" + std::string(200, 'a')),
                            bytes_of(std::string(2000, 'q'))}) {
    const AiResult r = detector.score(bytes);
    EXPECT_FALSE(r.scored);
    EXPECT_EQ(r.probability, 0.0);
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.facts.entropy, 0.0);
    EXPECT_EQ(r.facts.kind, ember::FileKind::Other);
  }

  // Past the gate but of no kind: facts filled, nothing scored, not even by "all".
  const std::vector<uint8_t> plain_zip = bytes_of(std::string("PK\x03\x04", 4) + "plain.txt%PDF-");
  // The PE header offset at 0x3c reads 0x01010101, far beyond these 302 bytes, so "MZ" alone does
  // not make it a PE file.
  const std::vector<uint8_t> not_a_pe = bytes_of("MZ" + std::string(300, '\x01'));
  for (const auto& bytes : {plain_zip, not_a_pe}) {
    const AiResult r = detector.score(bytes);
    EXPECT_FALSE(r.scored);
    EXPECT_EQ(r.facts.kind, ember::FileKind::Other);
    EXPECT_GT(r.facts.entropy, 0.0) << "facts are written for every buffer past the gate";
  }

  // "%PDF-" must lie wholly inside the first 1024 bytes.
  EXPECT_TRUE(detector.score(bytes_of(std::string(1019, ' ') + "%PDF-")).scored);
  // From offset 1020 the five marker bytes end at 1025, one too far; from 1019 they end at exactly
  // 1024.
  EXPECT_FALSE(detector.score(bytes_of(std::string(1020, ' ') + "%PDF-")).scored);
}

TEST(Detector, ModelReadingBeyondTheVectorIsNotUsed) {
  Folder folder;
  // The feature vector has 2568 values, so 2567 is the last index a model may read and 2568 lies
  // one past the end.
  folder.add("elf_wide.avm", constant_model(1.0, 2568));
  folder.add("pdf_edge.avm", constant_model(1.0, 2567));
  folder.add("general.avm", constant_model(-1.0));
  Detector detector;
  // All three count as loaded: the width is judged when a buffer is scored, not here.
  ASSERT_EQ(detector.load(folder.dir.path(), nullptr), 3);
  EXPECT_TRUE(detector.score(pdf_file()).scored);
  const AiResult elf = detector.score(elf_file());
  EXPECT_FALSE(elf.scored) << "the general model is not tried after an unusable kind model";
  EXPECT_EQ(elf.facts.kind, ember::FileKind::Elf);
}

}  // namespace
}  // namespace ai
