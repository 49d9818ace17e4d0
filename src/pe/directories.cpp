// The data-directory driver: its fixed table of steps, in the order they run.

#include "pe/internal/directory_steps.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

struct DirectoryEntry {
  const char* name;
  int32_t index;
  /// Null while the directory has no step: it is then not parsed.
  internal::DirectoryStepFn step;
};

/// The fixed walk. The first entry whose index the file's directory array does
/// not reach ends the walk, so the order matters even for entries without a step.
constexpr DirectoryEntry kParsedDirectories[] = {
    {"IMAGE_DIRECTORY_ENTRY_IMPORT", 1, &internal::run_import_step},
    {"IMAGE_DIRECTORY_ENTRY_EXPORT", 0, &internal::run_export_step},
    {"IMAGE_DIRECTORY_ENTRY_RESOURCE", 2, &internal::run_resource_step},
    {"IMAGE_DIRECTORY_ENTRY_DEBUG", 6, &internal::run_debug_step},
    {"IMAGE_DIRECTORY_ENTRY_BASERELOC", 5, &internal::run_base_relocation_step},
    {"IMAGE_DIRECTORY_ENTRY_TLS", 9, &internal::run_tls_step},
    {"IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG", 10, &internal::run_load_config_step},
    {"IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT", 13, &internal::run_delay_import_step},
    {"IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT", 11, &internal::run_bound_import_step},
    {"IMAGE_DIRECTORY_ENTRY_EXCEPTION", 3, &internal::run_exception_step},
};

}  // namespace

void PE::parse_data_directories() {
  for (const DirectoryEntry& entry : kParsedDirectories) {
    if (entry.index >= static_cast<int32_t>(data_directories.size())) return;
    const DataDirectory& dir = data_directories[static_cast<size_t>(entry.index)];
    if (dir.VirtualAddress == 0 || entry.step == nullptr) continue;
    try {
      entry.step(*this, dir.VirtualAddress, dir.Size);
    } catch (const PEFormatError& e) {
      warn(std::string("Failed to process directory \"") + entry.name + "\": " + e.what());
    }
  }
}

}  // namespace ember
