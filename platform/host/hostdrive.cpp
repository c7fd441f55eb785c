// Host folders as drives. Every directory is opened relative to its parent's
// descriptor without following links, and a directory on another file
// system is shown with the system bit, so no walk follows a link or leaves
// the drive's own file system, even if an entry is swapped while it runs.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/drive.h"
#include "platform/names.h"

namespace dos::detail {
namespace {

// What the host tells of an entry, from statx: its kind and size, its
// modification time, and where it is mounted. A mount is told by its mount
// identity where the kernel gives one, so a bind mount of the same file
// system counts too; else by the device alone.
struct Facts {
  mode_t mode = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  dev_t dev = 0;
  uint64_t mnt = 0;         // 0 where the kernel gives none
  bool mount_root = false;  // the root of a mount
  uint64_t ino = 0;
};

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
  static bool missing = false;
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

class HostDir;
void set_details(Entry& e, const Facts& st, const HostDir& dir);

class HostDir : public Dir {
 public:
  explicit HostDir(int fd) : fd_(fd) {}
  ~HostDir() override { ::close(fd_); }
  int fd() const { return fd_; }
  dev_t dev = 0;
  uint64_t mnt = 0;
  // True when a directory of these facts is mounted on this one: another
  // mount, or another file system.
  bool mounted(const Facts& f) const {
    return f.mount_root || f.dev != dev || (f.mnt != 0 && mnt != 0 && f.mnt != mnt);
  }
  // The directory make_dir made here last, opened and listed as it was
  // made (empty): entering it next takes no second look-up and no read.
  std::shared_ptr<HostDir> made;
  size_t made_index = 0;

  // True when an entry not gone is shown as name: the directory's own index
  // of shown names, kept up as entries are added.
  bool shows(const std::string& name) {
    for (; indexed_ < entries.size(); indexed_++) {
      auto [it, fresh] = shown_.emplace(entries[indexed_].name, indexed_);
      if (!fresh && entries[it->second].gone) it->second = indexed_;
    }
    auto it = shown_.find(name);
    return it != shown_.end() && !entries[it->second].gone;
  }

 protected:
  void read_details(Entry& e) override {
    Facts st;
    e.pending = false;
    if (!facts_at(fd_, e.host.c_str(), &st))
      e.gone = true;
    else
      set_details(e, st, *this);
  }

 private:
  int fd_;
  std::unordered_map<std::string, size_t> shown_;
  size_t indexed_ = 0;
};

// An open host file. Its size is the one the open's fstat found, kept up
// to date by the writes made through it.
class HostStream : public Stream {
 public:
  HostStream(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~HostStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  long read(uint64_t pos, void* buf, size_t n) override {
    ssize_t r;
    do r = ::pread(fd_, buf, n, static_cast<off_t>(pos));
    while (r < 0 && (errno == EINTR || (errno == EAGAIN && blocking())));
    return static_cast<long>(r);
  }
  long write(uint64_t pos, const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(pos + done));
      if (r < 0 && (errno == EINTR || (errno == EAGAIN && blocking()))) continue;
      if (r <= 0) return done > 0 ? static_cast<long>(done) : -1;
      done += static_cast<size_t>(r);
    }
    size_ = std::max(size_, pos + done);
    return static_cast<long>(done);
  }
  uint64_t size() override { return size_; }
  uint64_t held() override {
    struct stat st;
    uint64_t block = ::fstat(fd_, &st) == 0 && st.st_blksize > 0 ? st.st_blksize : 4096;
    return (size_ + block - 1) / block * block;
  }
  int cut_to(uint64_t size) override {
    if (size > size_ || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return -1;
    size_ = size;
    return 0;
  }
  int sync() override { return ::fdatasync(fd_) == 0 ? 0 : -1; }
  int permissions() override {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  int set_permissions(int bits) override {
    return ::fchmod(fd_, static_cast<mode_t>(bits)) == 0 ? 0 : -1;
  }
  bool owner(uint32_t* uid, uint32_t* gid) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *uid = st.st_uid;
    *gid = st.st_gid;
    return true;
  }
  void set_owner(uint32_t uid, uint32_t gid) override {
    if (::fchown(fd_, uid, gid) != 0) (void)!::fchown(fd_, static_cast<uid_t>(-1), gid);
  }
  long long copy_from(Stream& src, uint64_t src_pos, uint64_t dst_pos, uint64_t n) override {
    auto* from = dynamic_cast<HostStream*>(&src);
    if (from == nullptr) return -2;
    auto in = static_cast<loff_t>(src_pos), out = static_cast<loff_t>(dst_pos);
    uint64_t done = 0;
    while (done < n) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(n - done, size_t{1} << 30));
      ssize_t r = ::copy_file_range(from->fd_, &in, fd_, &out, want, 0);
      if (r < 0 && errno == EINTR) continue;
      // A file system that copies nothing between these files: the caller
      // copies through a buffer, from where this left off.
      if (r < 0 && done == 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
        return -2;
      if (r < 0) return -1;
      if (r == 0) break;  // the end of the source
      done += static_cast<uint64_t>(r);
    }
    size_ = std::max(size_, dst_pos + done);
    return static_cast<long long>(done);
  }
  int mtime(Time* t) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return -1;
    t->sec = st.st_mtim.tv_sec;
    t->nsec = st.st_mtim.tv_nsec;
    pack_time(t->sec, &t->date, &t->time);
    return 0;
  }
  int set_mtime(const Time& t) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t.sec);
    times[1].tv_nsec = static_cast<long>(t.nsec);
    return ::futimens(fd_, times) == 0 ? 0 : -1;
  }
  int close() override {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : -1;
  }

 private:
  // A file is opened without blocking, so that a pipe swapped in for it
  // cannot hold the open, and keeps that flag: Linux ignores it for the
  // regular files a stream is opened on. Should a file system still answer
  // EAGAIN, the flag is cleared and the transfer tried again; false when
  // it cannot be cleared.
  bool blocking() {
    int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  int fd_;
  uint64_t size_;
};

// The DOS view of a host entry.
void set_details(Entry& e, const Facts& st, const HostDir& dir) {
  e.attrib = 0;
  e.size = 0;
  if (S_ISDIR(st.mode)) {
    e.attrib = FA_DIREC;
    if (dir.mounted(st)) e.attrib |= FA_SYSTEM;  // a mount point
  } else if (S_ISREG(st.mode)) {
    e.size = st.size;
  } else {
    e.attrib = FA_SYSTEM;  // links, devices, pipes, sockets
  }
  // A folder the owner may not write to is still a folder to enter, list
  // and measure: only files carry the read-only bit. What the host forbids
  // inside one fails when it is tried.
  if (S_ISREG(st.mode) && !(st.mode & S_IWUSR)) e.attrib |= FA_RDONLY;
  if (e.host[0] == '.') e.attrib |= FA_HIDDEN;
  pack_time(st.mtime, &e.date, &e.time);
  e.identity = dir.mounted(st) ? 0 : identity_of(st);
}

void set_name(Entry& e, const std::string& name) {
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name - 1));
}

// What a listing takes from the directory itself: the mount it is on, and
// its time, which "." and ".." are shown with.
struct Self {
  dev_t dev = 0;
  uint64_t mnt = 0;
  uint16_t date = 0, time = 0;
};

Self self_of(const Facts& f) {
  Self s;
  s.dev = f.dev;
  s.mnt = f.mnt;
  pack_time(f.mtime, &s.date, &s.time);
  return s;
}

// The start of a subdirectory's listing: its mount, and "." and "..".
void list_dots(HostDir& dir, const Self& self) {
  dir.dev = self.dev;
  dir.mnt = self.mnt;
  for (const char* dot : {".", ".."}) {
    Entry e;
    e.host = "";
    set_name(e, dot);
    e.attrib = FA_DIREC;
    e.date = self.date;
    e.time = self.time;
    dir.entries.push_back(e);
  }
}

// Reads a directory self describes: "." and ".." first unless it is a
// root, then every host entry in the host's order, named as short_names
// says. The entries are read with getdents64 on the directory's own
// descriptor into one buffer for the whole run; only the *at calls use the
// descriptor besides, and they ignore its offset. False, errno set, where
// the folder cannot be read to its end.
bool list(HostDir& dir, const Self& self, bool is_root) {
  alignas(8) static char buf[32768];
  // Kept from one directory to the next, as the buffer is: a walk of many
  // directories allocates for their names only where a name is too long
  // to be held in its string.
  static std::vector<std::string> names;
  names.clear();
  while (true) {
    long n = ::syscall(SYS_getdents64, dir.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A listing cut short would undercount without a word: a read error is
    // the platform failure it is.
    if (n < 0) return false;
    if (n == 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + at + 16, sizeof reclen);
      const char* name = buf + at + 19;
      at += reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.emplace_back(name);
    }
  }
  // Where names collide, the entries that came into the folder first keep
  // theirs: their birth times, where the file system keeps them, and inode
  // numbers are asked of those entries alone.
  std::vector<std::string> shown = short_names(names, [&](size_t i) -> Arrival {
    struct statx sx;
    if (statx(dir.fd(), names[i].c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_BTIME | STATX_INO, &sx) != 0)
      return {0, 0};
    int64_t born = (sx.stx_mask & STATX_BTIME) != 0
                       ? int64_t{sx.stx_btime.tv_sec} * 1000000000 + sx.stx_btime.tv_nsec
                       : 0;
    return {born, sx.stx_ino};
  });
  dir.entries.reserve(2 + names.size());
  if (is_root) {
    dir.dev = self.dev;
    dir.mnt = self.mnt;
  } else {
    list_dots(dir, self);
  }
  for (size_t i = 0; i < names.size(); i++) {
    Entry& e = dir.entries.emplace_back();
    e.host = std::move(names[i]);
    set_name(e, shown[i]);
    if (e.host[0] == '.') e.attrib = FA_HIDDEN;
    e.pending = true;
  }
  return true;
}

// The 8.3 name a new entry is shown by: its name in capitals when that is a
// valid 8.3 name, else its alias, with the next seed while another entry of
// the directory is shown so. The services have made sure no entry has the
// name in any case before they ask for a new entry; the host name is the
// name exactly as given.
std::string shown_name(HostDir& dir, const char* name) {
  std::string u = upper(name);
  if (valid83(u)) return u;
  for (unsigned seed = 0;; seed++) {
    std::string alias = alias_of(name, seed);
    if (!dir.shows(alias)) return alias;
  }
}

class HostDrive : public Drive {
 public:
  explicit HostDrive(const std::string& root) : root_(root) {}

  std::shared_ptr<Dir> open_root() override {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("drive root " + root_ + ": " + strerror(errno));
    auto dir = std::make_shared<HostDir>(fd);
    dir->is_root = true;
    Facts self;
    if (facts_of(fd, &self) && !list(*dir, self_of(self), true)) return unreadable();
    return dir;
  }

  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override {
    auto& p = static_cast<HostDir&>(parent);
    if (p.made && p.made_index == i) {
      std::shared_ptr<HostDir> made = std::move(p.made);
      if (p.entries[i].gone) return nullptr;
      return made;
    }
    p.describe(i);
    const Entry& e = p.entries[i];
    if (e.gone || !(e.attrib & FA_DIREC) || e.host.empty()) return nullptr;
    // A directory shown as one of this mount may not have become another
    // since it was listed. Where the kernel refuses to cross a mount on
    // the way (openat2), what opens is on this mount, as its entry said:
    // the listing takes the mount and time from there, with no fstat.
    if (!(e.attrib & FA_SYSTEM)) {
      int fd = open_here(p.fd(), e.host.c_str());
      if (fd >= 0) {
        auto dir = std::make_shared<HostDir>(fd);
        Self self{p.dev, p.mnt, e.date, e.time};
        if (!list(*dir, self, false)) return unreadable();
        return dir;
      }
      if (errno != ENOSYS) return nullptr;
    }
    int fd = ::openat(p.fd(), e.host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    Facts st;
    if (!facts_of(fd, &st) || (!(e.attrib & FA_SYSTEM) && p.mounted(st))) {
      ::close(fd);
      return nullptr;
    }
    auto dir = std::make_shared<HostDir>(fd);
    if (!list(*dir, self_of(st), false)) return unreadable();
    return dir;
  }

  int make_dir(Dir& parent, const char* name) override {
    auto& p = static_cast<HostDir&>(parent);
    std::string host = name;
    if (::mkdirat(p.fd(), host.c_str(), 0777) != 0) return -1;
    // Opened at once without following a link, the new directory's own
    // descriptor describes its entry and serves the next entry into it.
    int fd = ::openat(p.fd(), host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Facts st;
    if (fd < 0 || !facts_of(fd, &st)) {
      if (fd >= 0) ::close(fd);
      return append(p, host, name);
    }
    auto made = std::make_shared<HostDir>(fd);
    add_entry(p, host, name, st);
    list_dots(*made, self_of(st));
    p.made = std::move(made);
    p.made_index = p.entries.size() - 1;
    return 0;
  }

  int remove_dir(Dir& parent, size_t i) override {
    auto& p = static_cast<HostDir&>(parent);
    Entry& e = p.entries[i];
    if (::unlinkat(p.fd(), e.host.c_str(), AT_REMOVEDIR) != 0) return -1;
    e.gone = true;
    return 0;
  }

  int remove_file(Dir& parent, size_t i) override {
    auto& p = static_cast<HostDir&>(parent);
    Entry& e = p.entries[i];
    // Without AT_REMOVEDIR unlinkat never removes a directory, even one
    // swapped in since the listing; another file moved to the name since
    // the entry was shown stays.
    if (!still(p, e)) return -1;
    if (::unlinkat(p.fd(), e.host.c_str(), 0) != 0) return -1;
    e.gone = true;
    return 0;
  }

  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override {
    auto& p = static_cast<HostDir&>(parent);
    Entry& e = p.entries[i];
    int flags = mode == OpenMode::read ? O_RDONLY : mode == OpenMode::update ? O_RDWR : O_WRONLY;
    int fd = ::openat(p.fd(), e.host.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    // What opened must be the file the entry was shown as.
    if (e.identity != 0 && e.identity != identity_of(st.st_ino, st.st_mode)) {
      ::close(fd);
      errno = ESTALE;
      return nullptr;
    }
    if (mode == OpenMode::truncate && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return nullptr;
    }
    if (mode == OpenMode::truncate) e.size = 0;
    return std::make_unique<HostStream>(
        fd, mode == OpenMode::truncate ? 0 : static_cast<uint64_t>(st.st_size));
  }

  std::unique_ptr<Stream> create_file(Dir& parent, const char* name) override {
    auto& p = static_cast<HostDir&>(parent);
    std::string host = name;
    int fd =
        ::openat(p.fd(), host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    if (append(p, host, name) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<HostStream>(fd, 0);
  }

  bool case_twins() const override { return true; }
  const char* system_kind() const override { return "a link, a device or a mount point"; }

  void get_dfree(dfree& d) override {
    struct statvfs v;
    fatinfo f;
    figures(&v, f);
    d.df_avail = clamp32(v.f_bavail);
    d.df_total = f.fi_nclus;
    d.df_bsec = f.fi_bysec;
    d.df_sclus = f.fi_sclus;
  }

  void get_fatinfo(fatinfo& f) override {
    struct statvfs v;
    figures(&v, f);
  }

 private:
  static uint32_t clamp32(uint64_t v) {
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  }

  // Allocation figures from statvfs: 512-byte sectors, as many to a
  // cluster as the file system's fragment holds.
  void figures(struct statvfs* v, fatinfo& f) {
    if (::statvfs(root_.c_str(), v) != 0) std::memset(v, 0, sizeof *v);
    uint64_t frag = v->f_frsize ? v->f_frsize : v->f_bsize;
    if (frag % 512 == 0 && frag / 512 <= 0xFFFF) {
      f.fi_bysec = 512;
      f.fi_sclus = static_cast<uint16_t>(frag / 512);
    } else {
      f.fi_bysec = static_cast<uint16_t>(frag > 0xFFFF ? 0xFFFF : frag);
      f.fi_sclus = 1;
    }
    f.fi_nclus = clamp32(v->f_blocks);
    f.fi_fatid = 0xF8;
  }

  // True when the entry's name still names the file it was shown as; else
  // false with errno ESTALE (or that of the look-up).
  static bool still(HostDir& p, const Entry& e) {
    if (e.identity == 0) return true;
    Facts now;
    if (!facts_at(p.fd(), e.host.c_str(), &now)) return false;
    if (identity_of(now) == e.identity && !p.mounted(now)) return true;
    errno = ESTALE;
    return false;
  }

  int append(HostDir& p, const std::string& host, const char* name) {
    Facts st;
    if (!facts_at(p.fd(), host.c_str(), &st)) return -1;
    add_entry(p, host, name, st);
    return 0;
  }

  // The entry of a file or directory just made in p, as st describes it.
  void add_entry(HostDir& p, const std::string& host, const char* name, const Facts& st) {
    Entry e;
    e.host = host;
    set_name(e, shown_name(p, name));
    set_details(e, st, p);
    p.entries.push_back(std::move(e));
  }

  // An operation that met a fault: kept, and the operation fails.
  std::shared_ptr<Dir> failed(const std::string& why) {
    fault_ = why;
    return nullptr;
  }
  std::shared_ptr<Dir> unreadable() {
    return failed(std::string("cannot read a directory: ") + strerror(errno));
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<Drive> open_host_drive(const std::string& root) {
  return std::make_unique<HostDrive>(root);
}

}  // namespace dos::detail
