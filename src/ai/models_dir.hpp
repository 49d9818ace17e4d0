#pragma once

#include <filesystem>

namespace av {

/// The models folder: "models" in the program folder when that is a folder,
/// otherwise "models" in the data folder, whether or not it exists.
std::filesystem::path models_dir();

}  // namespace av
