/*
 * Loads a folder of models and scores buffers with the one that suits them. Loading narrows the
 * folder to one file per stem, takes the kinds from the file name, and keeps only binary models
 * with a single output. Scoring checks the leading bytes or a PDF marker, extracts the features,
 * then tries the model of the exact kind, the PE fallback and the general model, in that order.
 * Scoring reads the members without a lock, so loading must be finished before other threads
 * score.
 */
#include "ai/detector.hpp"

#include <map>
#include <system_error>

#include "features/feature_vector.hpp"
#include "features/file_kind.hpp"

namespace ai {
namespace {

/// Chooses the file for each stem: ".avm" replaces an earlier candidate,
/// ".model" and ".txt" only fill an empty place. Ordered by stem bytes.
std::map<std::string, std::filesystem::path> model_candidates(const std::filesystem::path& folder) {
  // The sorted map makes load order follow the stems, not the directory listing, which has no
  // fixed order. With a.txt and a.avm present, a.avm wins whichever is listed first.
  std::map<std::string, std::filesystem::path> candidates;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A listing error ends the listing; what was found before it still loads.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Kept apart from the listing's error, so an entry whose type cannot be read is skipped
    // without ending the loop.
    std::error_code type_error;
    if (!it->is_regular_file(type_error) || type_error) continue;
    const std::filesystem::path& path = it->path();
    const std::string extension = path.extension().string();
    const std::string stem = path.stem().string();
    if (extension == ".avm") {
      candidates[stem] = path;
    } else if (extension == ".model" || extension == ".txt") {
      candidates.emplace(stem, path);
    }
  }
  return candidates;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

bool passes_gate(const std::vector<uint8_t>& bytes) {
  // The size check lets the tests below read b[3]; it also turns away a buffer that is only "MZ".
  if (bytes.size() < 4) return false;
  const uint8_t* b = bytes.data();
  return (b[0] == 'M' && b[1] == 'Z') || (b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F') ||
         (b[0] == 'P' && b[1] == 'K' && b[2] == 0x03 && b[3] == 0x04) || ember::has_pdf_marker(bytes);
}

}  // namespace

void Detector::append_log(std::string* log, const std::string& message) {
  if (log) *log += message + "\n";
}

int32_t Detector::load(const std::filesystem::path& folder, std::string* log) {
  // Cleared before the folder is checked, so a missing folder leaves an empty set, not the
  // previous models.
  models.clear();
  by_kind.clear();
  pe_model.reset();
  all_model.reset();

  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    append_log(log, "no model folder: " + folder.string());
    return 0;
  }

  for (const auto& [stem, path] : model_candidates(folder)) {
    const std::string file_name = path.filename().string();
    const std::vector<std::string> kinds = kinds_for_name(file_name);
    if (kinds.empty()) {
      append_log(log, "skipped " + file_name + " (not a detection model)");
      continue;
    }
    auto model = std::make_shared<Model>();
    std::string reason;
    if (!model->load_file(path.string(), &reason)) {
      append_log(log, "failed " + file_name + ": " + reason);
      continue;
    }
    // Searching backwards from position 0 is a prefix test: "binary sigmoid:1" passes,
    // "multiclass" does not.
    if (model->num_class != 1 || model->objective.rfind("binary", 0) != 0) {
      append_log(log, "skipped " + file_name + " (objective " + model->objective + ")");
      continue;
    }
    if (model->name.empty()) model->name = stem;
    models.push_back(model);
    // "PE" and "all" are fallbacks with members of their own; they never
    // become kind entries, so a set of PE models alone stays not ready.
    for (const auto& kind : kinds) {
      if (kind == "all") {
        if (!all_model) all_model = model;
      } else if (kind == "PE") {
        if (!pe_model) pe_model = model;
      } else {
        // emplace keeps an existing entry: if a.avm and b.avm both declare ELF, a.avm serves it,
        // while b.avm still counts as loaded.
        by_kind.emplace(kind, model);
      }
    }
    append_log(log, "loaded " + model->name + " [" + joined(kinds) +
                        "] trees=" + std::to_string(model->trees.size()));
  }
  return static_cast<int32_t>(models.size());
}

AiResult Detector::score(const std::vector<uint8_t>& bytes) const {
  AiResult result;
  if (!passes_gate(bytes)) return result;
  const std::vector<float> features = ember::extract_features(bytes, &result.facts);

  const auto kind = static_cast<uint32_t>(result.facts.kind);
  // From here on, a result returned without a score still carries the facts, unlike one refused at
  // the gate.
  if (kind < 1 || kind > 6) return result;

  std::shared_ptr<Model> chosen;
  if (auto it = by_kind.find(ember::kind_name(result.facts.kind)); it != by_kind.end()) {
    chosen = it->second;
  } else if (result.facts.is_pe && pe_model) {
    chosen = pe_model;
  } else {
    // This may be null, for example when only ELF models are loaded and the buffer is a PDF; the
    // check below then leaves it unscored.
    chosen = all_model;
  }
  // A model that reads past the vector is not used, and no other is tried.
  if (!chosen || chosen->max_feature_idx >= static_cast<int32_t>(ember::kFeatureCount)) return result;

  result.scored = true;
  result.probability = chosen->predict_proba(features.data());
  result.model = chosen->name;
  return result;
}

std::vector<std::string> Detector::model_names() const {
  std::vector<std::string> names;
  names.reserve(models.size());
  for (const auto& model : models) names.push_back(model->name);
  return names;
}

}  // namespace ai
