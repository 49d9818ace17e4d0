// The test launcher's promise, checked from inside a test: run as root, a test
// has a mount namespace of its own with a fresh tmpfs on /tmp, so that the
// detectable files tests write there are out of reach of any real-time
// protection on the machine.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/private_mounts.hpp"

namespace av {
namespace {

TEST(TestIsolation, AsRootTestsRunWithAPrivateTmp) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root's tests are isolated (and only root can be disturbed)";
  EXPECT_TRUE(test::has_private_tmp()) << "a root test shares /tmp with the machine";
  EXPECT_EQ(std::filesystem::temp_directory_path(), "/tmp");
}

}  // namespace
}  // namespace av
