// The facts the host tells of an entry (see hostdir.h): statx, and the
// directory opened never through a link nor onto another mount.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/host/hostdir.h"

namespace dos::detail::host {

// Which file the facts are of: its inode and its kind, within the
// directory's own device (an entry of another is a mount, never changed).
uint64_t identity_of(uint64_t ino, mode_t mode) { return ino << 4 | ((mode & S_IFMT) >> 12); }
uint64_t identity_of(const Facts& f) { return identity_of(f.ino, f.mode); }

void take_facts(const struct statx& x, Facts* f) {
  f->mode = x.stx_mode;
  f->size = x.stx_size;
  f->mtime = x.stx_mtime.tv_sec;
  f->dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  f->mnt = (x.stx_mask & STATX_MNT_ID) ? x.stx_mnt_id : 0;
  f->mount_root =
      (x.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (x.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  f->ino = x.stx_ino;
}

// The entry name of the directory dirfd, never through a link; false if it
// is gone.
bool facts_at(int dirfd, const char* name, Facts* f) {
  struct statx x;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0)
    return false;
  take_facts(x, f);
  return true;
}

// The file or directory open as fd.
bool facts_of(int fd, Facts* f) {
  struct statx x;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &x) != 0) return false;
  take_facts(x, f);
  return true;
}

// The directory name of dirfd, opened never through a link and never onto
// another mount: a mount point, a bind mount included, fails with EXDEV.
// ENOSYS where the kernel (or a sandbox) has no openat2, from the first
// such answer on, without asking it again.
int open_here(int dirfd, const char* name) {
  static std::atomic<bool> missing = false;
  if (missing) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd;
  do fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EINVAL)) {
    missing = true;
    errno = ENOSYS;
  }
  return static_cast<int>(fd);
}

}  // namespace dos::detail::host
