// Every sentence restore can show the user, letter for letter: the tests that
// drive each failure compare with these constants, so a changed word would
// pass there unseen.

#include "quarantine/internal/restore_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace av::internal {
namespace {

// Each row pairs a constant with its wording typed out again, and one loop compares the two, so a
// rewording has to be made in both places. A new message is covered only once it has a row here.
TEST(RestoreMessages, EverySentenceReadsExactly) {
  const struct {
    // Only labels a failure; it is never compared.
    const char* step;
    const char* message;
    // Kept as a literal of its own: taken from the constant, it would match any wording.
    const char* expected;
  } cases[] = {
      {"no such item", kRestoreNotFound, "Not found"},
      {"original path taken", kRestoreOriginalExists,
       "The original path already exists or cannot be checked; move it before restoring"},
      {"payload missing", kRestorePayloadMissing,
       "The quarantine payload is missing or is not a regular file"},
      {"folder not created", kRestoreFolderFailed, "Couldn't create the original folder"},
      {"copy failed", kRestoreCopyFailed,
       "Couldn't read the quarantine payload or write the restored file"},
      {"integrity", kRestoreIntegrityFailed,
       "The quarantine payload failed its size or SHA-256 integrity check"},
      {"link failed", kRestoreLinkFailed,
       "Couldn't restore the file; the destination may already exist"},
      {"record not saved", kRestoreRecordKept,
       "File restored, but couldn't save recovery metadata; the quarantine copy has been kept"},
      {"index not saved", kRestoreIndexKept,
       "File restored, but couldn't update the quarantine index; the quarantine copy has been "
       "kept"},
      {"payload not removed", kRestoreCopyKept,
       "File restored, but couldn't remove the quarantine copy; its record has been kept"},
  };
  // The std::string makes this compare characters, where two plain pointers would compare
  // addresses. EXPECT rather than ASSERT lets the loop go on, so one run shows every row that
  // differs.
  for (const auto& c : cases) EXPECT_EQ(std::string(c.message), c.expected) << c.step;
}

}  // namespace
}  // namespace av::internal
