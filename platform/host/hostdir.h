// What the host drive's files share (host/): the facts the host tells of
// an entry, a host directory as a Dir, and the listing that names its
// entries. The drive's operations are in hostdrive.cpp, the facts in
// facts.cpp, the listing in listing.cpp, an open file in stream.h.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "platform/drive.h"

namespace dos::detail::host {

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
uint64_t identity_of(uint64_t ino, mode_t mode);
uint64_t identity_of(const Facts& f);
// The entry name of the directory dirfd, never through a link; false if it
// is gone.
bool facts_at(int dirfd, const char* name, Facts* f);
// The file or directory open as fd.
bool facts_of(int fd, Facts* f);
// The directory name of dirfd, opened never through a link and never onto
// another mount: a mount point, a bind mount included, fails with EXDEV.
// ENOSYS where the kernel (or a sandbox) has no openat2.
int open_here(int dirfd, const char* name);

class HostDir;
void set_details(Entry& e, const Facts& st, const HostDir& dir);

class HostDir : public Dir, public std::enable_shared_from_this<HostDir> {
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
  // The type of each entry as the listing gave it (DT_DIR, DT_REG, ...;
  // DT_UNKNOWN where the file system tells none), beside entries as listed.
  std::vector<unsigned char> kinds;
  bool surely_no_dir(size_t i) const override {
    return i < kinds.size() && kinds[i] != DT_DIR && kinds[i] != DT_UNKNOWN;
  }
  // Gives entry e the details st tells, as describe would read them.
  void take_details(Entry& e, const Facts& st) {
    e.pending = false;
    set_details(e, st, *this);
  }
  // A subdirectory opened and listed already, entries[opened_index]: the
  // one make_dir made here last (empty), or the one subdirectory of a
  // directory read ahead that the walk enters, read with it (see
  // readahead.cpp). Entering it takes no second look-up and no read.
  std::shared_ptr<HostDir> opened;
  size_t opened_index = 0;
  // True where entry i may be a subdirectory of this mount that a walk
  // enters: a directory by its details, or by the listing's type while
  // they are not read; never "." or "..", a link or a mount.
  bool may_enter(size_t i) const {
    const Entry& e = entries[i];
    if (e.gone || e.host.empty() || surely_no_dir(i)) return false;
    return e.pending || ((e.attrib & FA_DIREC) && !(e.attrib & FA_SYSTEM));
  }

  // Drops the index of shown names below, for a directory listed anew.
  void forget_shown() {
    shown_.clear();
    indexed_ = 0;
  }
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

// What a listing takes from the directory itself: the mount it is on, and
// its time, which "." and ".." are shown with.
struct Self {
  dev_t dev = 0;
  uint64_t mnt = 0;
  uint16_t date = 0, time = 0;
};

Self self_of(const Facts& f);
// The DOS view of a host entry.
void set_details(Entry& e, const Facts& st, const HostDir& dir);
// The start of a subdirectory's listing: its mount, and "." and "..".
void list_dots(HostDir& dir, const Self& self);
// Reads a directory self describes (see listing.cpp); false, errno set,
// where the folder cannot be read to its end.
bool list(HostDir& dir, const Self& self, bool is_root);
// The 8.3 name a new entry called name is shown by in dir.
std::string shown_name(HostDir& dir, const char* name);

}  // namespace dos::detail::host
