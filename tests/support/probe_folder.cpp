/*
 * Copies a program into a fresh folder open to every user and puts that folder's path into texts.
 */
#include "support/probe_folder.hpp"

namespace av::test {

ProbeFolder::ProbeFolder(const std::filesystem::path& program)
    : probe_(dir_ / program.filename().string()) {
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::copy_file(program, probe_);
}

std::string ProbeFolder::expand(std::string text) const {
  const std::string marker = "{tmp}";
  const std::string folder = path().string();
  // The search goes on behind the inserted path, so inserted text is not expanded again.
  for (size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + folder.size())) {
    text.replace(at, marker.size(), folder);
  }
  return text;
}

}  // namespace av::test
