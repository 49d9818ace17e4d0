/*
 * Puts a tmpfs on /tmp once the process is known to have a mount namespace apart from its
 * parent's.
 */
#include "support/private_mounts.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

namespace av::test {

bool in_own_mount_namespace() {
  struct stat own;
  struct stat parent;
  const std::string parent_ns = "/proc/" + std::to_string(::getppid()) + "/ns/mnt";
  // Equal inode numbers mean a shared namespace. A failed `stat` counts as shared too, so nothing
  // is mounted in doubt.
  return ::stat("/proc/self/ns/mnt", &own) == 0 && ::stat(parent_ns.c_str(), &parent) == 0 &&
         own.st_ino != parent.st_ino;
}

bool has_private_tmp() {
  struct statfs tmp;
  return in_own_mount_namespace() && ::statfs("/tmp", &tmp) == 0 && tmp.f_type == TMPFS_MAGIC;
}

bool mount_private_tmp(const std::string& size, std::string* error) {
  const auto failed = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  // In the parent's namespace the mounts would reach the whole machine.
  if (!in_own_mount_namespace()) return failed("needs a mount namespace of its own");
  // This comes before the tmpfs: under shared propagation the new mount would also show up in peer
  // namespaces.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("cannot make mounts private");
  const std::string options = "size=" + size + ",mode=1777";
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, options.c_str()) != 0) return failed("cannot mount /tmp");
  return true;
}

}  // namespace av::test
