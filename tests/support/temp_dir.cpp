/*
 * Creates a uniquely named folder, removes it with its owner, and writes test files.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace av::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvelane-test-XXXXXX").string();
  // `mkdtemp` replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code the removal reports no failure by exception, which must not leave a
  // destructor.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

}  // namespace av::test
