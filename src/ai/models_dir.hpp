#pragma once

#include <filesystem>

namespace av {

/// The models folder: "models" in the program folder when that is a folder,
/// otherwise "models" in the data folder, whether or not it exists.
std::filesystem::path models_dir();

/// The same rule for a given program folder and data folder.
std::filesystem::path models_dir(const std::filesystem::path& program_dir,
                                 const std::filesystem::path& data_dir);

}  // namespace av
