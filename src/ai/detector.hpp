#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/model.hpp"
#include "features/file_facts.hpp"

namespace ai {

/// The result of scoring one buffer. `facts` is filled for every buffer that
/// passes the detector's gate, whether or not a model then scores it.
struct AiResult {
  bool scored = false;
  double probability = 0.0;
  /// Name of the model that scored.
  std::string model;
  ember::FileFacts facts;
};

/// The process's model set: loaded once from a models folder, read-only
/// afterwards, so any number of threads may score at once without a lock.
class Detector {
 public:
  /// Every accepted model, in load order.
  std::vector<std::shared_ptr<Model>> models;
  /// Per kind text ("Win32", "Win64", ".NET", "ELF", "APK", "PDF"): the first
  /// accepted model that declared it.
  std::map<std::string, std::shared_ptr<Model>> by_kind;
  /// The first accepted model that declared "PE": the fallback for PE files.
  std::shared_ptr<Model> pe_model;
  /// The first accepted model that declared "all": the fallback for every kind.
  std::shared_ptr<Model> all_model;

  /// Replaces the model set with the models of `folder` and answers how many
  /// were accepted. One line per event is appended to `log` when not null.
  int32_t load(const std::filesystem::path& folder, std::string* log);

  /// The sorted kind texts that a model file name declares; empty for a name
  /// that is not a detection model.
  static std::vector<std::string> kinds_for_name(const std::string& file_name);

  /// Extracts the features of `bytes` and scores them with the model for their kind.
  AiResult score(const std::vector<uint8_t>& bytes) const;

  /// Names of `models`, in load order.
  std::vector<std::string> model_names() const;

  /// Whether scoring can pick a model for some kind: a kind model or the general
  /// one. A set holding only the PE fallback is not ready.
  bool ready() const { return !by_kind.empty() || all_model != nullptr; }

  /// Appends `message` and a line break to `log` when it is not null.
  static void append_log(std::string* log, const std::string& message);
};

}  // namespace ai
