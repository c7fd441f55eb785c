// How a host directory is listed and its entries named (see hostdir.h):
// getdents64 into one buffer, the 8.3 names short_names gives, the details
// of an entry read when it is asked for.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/hostdir.h"
#include "platform/names.h"

namespace dos::detail::host {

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
    e.set_name(dot);
    e.attrib = FA_DIREC;
    e.date = self.date;
    e.time = self.time;
    dir.entries.push_back(e);
  }
}

// Reads a directory self describes: "." and ".." first unless it is a
// root, then every host entry in the host's order, named as short_names
// says. The entries are read with getdents64 on the directory's own
// descriptor into one buffer for the whole run (one a thread: see
// readahead.cpp); only the *at calls use the
// descriptor besides, and they ignore its offset. False, errno set, where
// the folder cannot be read to its end.
bool list(HostDir& dir, const Self& self, bool is_root) {
  alignas(8) static thread_local char buf[32768];
  // Kept from one directory to the next, as the buffer is: a walk of many
  // directories allocates for their names only where a name is too long
  // to be held in its string.
  static thread_local std::vector<std::string> names;
  static thread_local std::vector<unsigned char> types;
  names.clear();
  types.clear();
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
      unsigned char type = static_cast<unsigned char>(buf[at + 18]);
      at += reclen;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.emplace_back(name);
      types.push_back(type);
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
  dir.kinds.assign(is_root ? 0 : 2, DT_DIR);
  dir.kinds.insert(dir.kinds.end(), types.begin(), types.end());
  if (is_root) {
    dir.dev = self.dev;
    dir.mnt = self.mnt;
  } else {
    list_dots(dir, self);
  }
  for (size_t i = 0; i < names.size(); i++) {
    Entry& e = dir.entries.emplace_back();
    e.host = std::move(names[i]);
    e.set_name(shown[i]);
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

}  // namespace dos::detail::host
