#include "realtime/internal/mount_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Linux 6.8 and later; older headers lack them (x86-64 numbering).
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif
#ifndef SYS_statmount
#define SYS_statmount 457
#endif

namespace av::internal {
namespace {

/// The request of `statmount` in its first layout, which every later kernel
/// still takes (its mount namespace then is the caller's).
struct MountIdRequest {
  uint32_t size = 0;
  uint32_t spare = 0;
  uint64_t mount_id = 0;
  uint64_t param = 0;
};
constexpr uint32_t kMountIdRequestSize = 24;
static_assert(sizeof(MountIdRequest) == kMountIdRequestSize);
/// The mount's own fields (ids, attributes): no strings, so the answer fits.
constexpr uint64_t kStatmountMountBasic = 0x2;
/// Room for the answer's fixed part, which later kernels may lengthen.
constexpr size_t kStatmountAnswerBytes = 4096;

}  // namespace

std::optional<bool> reached_through_own_mount(int fd) {
  struct statx st {};
  // An older kernel ignores the unknown bit and answers the reusable id.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &st) != 0 ||
      !(st.stx_mask & STATX_MNT_ID_UNIQUE)) {
    return std::nullopt;
  }
  const MountIdRequest request{kMountIdRequestSize, 0, st.stx_mnt_id, kStatmountMountBasic};
  alignas(8) unsigned char answer[kStatmountAnswerBytes];
  if (::syscall(SYS_statmount, &request, answer, sizeof answer, 0) == 0) return true;
  // The kernel looks the id up among the caller's namespace's mounts only: a
  // mount of another namespace, or one detached since, is not there.
  if (errno == ENOENT) return false;
  return std::nullopt;
}

std::optional<uint64_t> reusable_mount_id(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return st.stx_mnt_id;
}

}  // namespace av::internal
