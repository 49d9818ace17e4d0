/*
 * Picks the models folder, preferring one beside the program over the one in the data folder.
 */
#include "ai/models_dir.hpp"

#include <system_error>

#include "foundation/paths.hpp"

namespace av {

std::filesystem::path models_dir() { return models_dir(exe_dir(), data_dir()); }

std::filesystem::path models_dir(const std::filesystem::path& program_dir,
                                 const std::filesystem::path& data_dir) {
  const std::filesystem::path beside_program = program_dir / "models";
  std::error_code ec;
  // With an error code the test does not throw: a folder that cannot be examined counts as absent.
  if (std::filesystem::is_directory(beside_program, ec)) return beside_program;
  return data_dir / "models";
}

}  // namespace av
