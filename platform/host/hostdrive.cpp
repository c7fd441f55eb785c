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
#include "platform/host/count.h"
#include "platform/host/hostdir.h"
#include "platform/host/readahead.h"
#include "platform/host/stream.h"
#include "platform/names.h"

namespace dos::detail {
namespace host {

class HostDrive : public Drive {
 public:
  explicit HostDrive(const std::string& root) : root_(root) {}

  std::shared_ptr<Dir> open_root() override { return root(true); }

  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override {
    auto& p = static_cast<HostDir&>(parent);
    std::shared_ptr<HostDir> ahead;
    if (p.opened && p.opened_index == i)
      ahead = std::move(p.opened);
    else
      ahead = take_ahead(p, i);
    return sub(p, i, true, std::move(ahead));
  }

  std::shared_ptr<Dir> open_passing(Dir* parent, size_t i) override {
    return parent ? sub(static_cast<HostDir&>(*parent), i, false, nullptr) : root(false);
  }

  // The 8.3 name of a host name is sure without the listing where the name
  // is its own 8.3 name, holds no '~' (so no alias can be it), and no other
  // entry is the same name in another case (a twin would take the name, or
  // both be aliased). A name spelled in capitals keeps it whatever twins it
  // has; another is looked up in each of its other spellings, where that
  // costs less than the listing.
  long pass(Dir& parent, const std::string& name) override {
    auto& p = static_cast<HostDir&>(parent);
    if (p.whole || !fits83(name) || name.find('~') != std::string::npos) return -1;
    std::string shown = upper(name);
    Facts own;
    bool described = shown != name;
    if (described && !no_twin(p, name, &own)) return -1;
    Entry& e = p.entries.emplace_back();
    e.host = name;
    e.set_name(shown);
    // The look-ups read the entry's details already: entering it reads
    // them no second time.
    if (described)
      p.take_details(e, own);
    else
      e.pending = true;
    p.kinds.push_back(DT_UNKNOWN);
    return static_cast<long>(p.entries.size() - 1);
  }

  bool list_whole(Dir& d, std::vector<size_t>* moved) override {
    auto& h = static_cast<HostDir&>(d);
    if (h.whole) return true;
    size_t first = h.is_root ? 0 : 2;
    std::vector<Entry> passed(h.entries.begin() + static_cast<long>(first), h.entries.end());
    Self self{h.dev, h.mnt, 0, 0};
    if (!h.is_root) {
      self.date = h.entries[0].date;
      self.time = h.entries[0].time;
    }
    h.entries.clear();
    h.kinds.clear();
    h.forget_shown();
    if (!list(h, self, h.is_root)) {
      unreadable();
      return false;
    }
    h.whole = true;
    moved->resize(first + passed.size());
    for (size_t k = 0; k < first; k++) (*moved)[k] = k;
    for (size_t k = 0; k < passed.size(); k++) {
      Entry& was = passed[k];
      size_t j = first;
      while (j < h.entries.size() && h.entries[j].host != was.host) j++;
      if (j < h.entries.size() && std::strcmp(h.entries[j].name, was.name) != 0) {
        fault_ = "the folder " + was.host + " was shown as " + was.name + " and is shown as " +
                 h.entries[j].name + " now: a folder beside it came or went while the run began";
        return false;
      }
      // What was read of it stands (the file it was, as it was opened);
      // one gone since is kept, marked gone, so that its index holds.
      if (j == h.entries.size()) {
        was.gone = true;
        h.entries.push_back(std::move(was));
        h.kinds.push_back(DT_UNKNOWN);
      } else {
        h.entries[j] = std::move(was);
      }
      (*moved)[first + k] = j;
    }
    return true;
  }

  // Reads the branches of the subdirectories of root on the warmer's
  // threads, as a count that nothing takes.
  void warm(const std::shared_ptr<HostDir>& root) {
    warmer_ = std::make_unique<BranchCounter>();
    if (!root) return;
    BranchQuery q;
    q.deepest = 1u << 30;
    q.longest = SIZE_MAX;
    for (size_t j = root->is_root ? 0 : 2; j < root->entries.size(); j++) {
      if (!root->may_enter(j)) continue;
      root->describe(j);
      if (root->may_enter(j)) warmer_->start(root, j, nullptr, q);
    }
  }

  // The branch is counted on the counter's threads, and with it those of
  // the subdirectories after it that a walk counts next, as far as the
  // counter's window: a walk asks for them one by one, in their order. Each
  // is counted from what the read-ahead read of it, where it did.
  bool count_branch(Dir& parent, size_t i, const BranchQuery& q, BranchCount* c) override {
    auto& p = static_cast<HostDir&>(parent);
    if (!counter_) counter_ = std::make_unique<BranchCounter>();
    if (counting_.lock().get() != &p) {
      counting_ = p.shared_from_this();
      count_next_ = i;
    }
    count_next_ = std::max(count_next_, i);
    size_t base = q.path - std::min(q.path, std::strlen(p.entries[i].name));
    for (;
         count_next_ < p.entries.size() && (count_next_ == i || counter_->pending() < kCountAhead);
         count_next_++) {
      size_t j = count_next_;
      if (p.surely_no_dir(j)) continue;
      p.describe(j);
      const Entry& e = p.entries[j];
      if (e.gone || e.host.empty() || e.attrib != FA_DIREC) continue;
      BranchQuery at = q;
      at.path = base + std::strlen(e.name);
      if (at.path > q.longest || counter_->begun(p, j)) continue;
      counter_->start(p.shared_from_this(), j, take_ahead(p, j), at);
    }
    return counter_->take(p, i, q, c);
  }

  void read_ahead(Dir& d, bool files, const std::string& enters) override {
    auto& h = static_cast<HostDir&>(d);
    if (!ahead_) {
      ahead_ = std::make_unique<ReadAhead>();
      walk_root_ = h.shared_from_this();
    }
    ahead_->ask(h, files, enters);
    if (files && !warmer_ && !counter_ && ahead_->cold()) warm(walk_root_.lock());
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
    p.opened = std::move(made);
    p.opened_index = p.entries.size() - 1;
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
    e.set_name(shown_name(p, name));
    set_details(e, st, p);
    p.entries.push_back(std::move(e));
  }

  // The root directory, listed or (listed false) not yet.
  std::shared_ptr<Dir> root(bool listed) {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed("drive root " + root_ + ": " + strerror(errno));
    auto dir = std::make_shared<HostDir>(fd);
    dir->is_root = true;
    Facts self;
    if (facts_of(fd, &self) && !fill(*dir, self_of(self), true, listed)) return unreadable();
    return dir;
  }

  // The subdirectory p.entries[i], listed or not: the one the read-ahead
  // read (ahead) where it did; null where it is no directory of this mount
  // that may be entered. A directory shown as one of this mount may not
  // have become another since it was listed. Where the kernel refuses to
  // cross a mount on the way (openat2), what opens is on this mount, as
  // its entry said: the listing takes the mount and time from there, with
  // no fstat.
  std::shared_ptr<Dir> sub(HostDir& p, size_t i, bool listed, std::shared_ptr<HostDir> ahead) {
    p.describe(i);
    const Entry& e = p.entries[i];
    if (e.gone || !(e.attrib & FA_DIREC) || e.host.empty()) return nullptr;
    if (ahead && !(e.attrib & FA_SYSTEM)) return ahead;
    if (!(e.attrib & FA_SYSTEM)) {
      int fd = open_here(p.fd(), e.host.c_str());
      if (fd >= 0) {
        auto dir = std::make_shared<HostDir>(fd);
        Self self{p.dev, p.mnt, e.date, e.time};
        if (!fill(*dir, self, false, listed)) return unreadable();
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
    if (!fill(*dir, self_of(st), false, listed)) return unreadable();
    return dir;
  }

  // Lists dir; or, not listed, gives it what a listing takes from self
  // alone: its mount, and "." and "..".
  static bool fill(HostDir& dir, const Self& self, bool is_root, bool listed) {
    if (listed) return list(dir, self, is_root);
    dir.whole = false;
    dir.dev = self.dev;
    dir.mnt = self.mnt;
    if (!is_root) {
      list_dots(dir, self);
      dir.kinds.assign(2, DT_DIR);
    }
    return true;
  }

  // True when no entry of p but name itself is name in another spelling of
  // its letters; false too where a look-up cannot tell, or where the
  // look-ups could cost more than listing the folder: a failed look-up
  // costs about what listing 100 bytes of a folder does (its size tells),
  // and they are made only where they come to a fifth of that or less.
  // On a file system that folds case every spelling finds name's own file.
  // *own: name's own details, read on the way.
  static bool no_twin(HostDir& p, const std::string& name, Facts* own) {
    std::vector<size_t> letters;
    for (size_t k = 0; k < name.size(); k++)
      if (upper_char(name[k]) != name[k] || (name[k] >= 'A' && name[k] <= 'Z'))
        letters.push_back(k);
    uint64_t spellings = uint64_t{1} << letters.size();
    struct stat folder;
    if (::fstat(p.fd(), &folder) != 0 || static_cast<uint64_t>(folder.st_size) < 512 * spellings)
      return false;
    if (!facts_at(p.fd(), name.c_str(), own)) return false;
    std::string spelled = name;
    for (uint64_t m = 0; m < spellings; m++) {
      for (size_t k = 0; k < letters.size(); k++) {
        char c = upper_char(name[letters[k]]);
        spelled[letters[k]] = (m >> k & 1) != 0 ? c : static_cast<char>(c - 'A' + 'a');
      }
      if (spelled == name) continue;
      struct statx x;
      if (::statx(p.fd(), spelled.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_INO,
                  &x) == 0) {
        if (x.stx_ino != own->ino) return false;
      } else if (errno != ENOENT) {
        return false;
      }
    }
    return true;
  }

  // An operation that met a fault: kept, and the operation fails.
  std::shared_ptr<Dir> failed(const std::string& why) {
    fault_ = why;
    return nullptr;
  }
  std::shared_ptr<Dir> unreadable() {
    return failed(std::string("cannot read a directory: ") + strerror(errno));
  }

  // What the read-ahead read of entry i of p: its details given to the
  // entry where the walk has not read them itself, and the directory opened
  // and listed where it is the one the entry is (the same file) and may be
  // entered; else null, and the walk reads it itself.
  std::shared_ptr<HostDir> take_ahead(HostDir& p, size_t i) {
    Facts f;
    bool described = false;
    std::shared_ptr<HostDir> dir;
    if (!ahead_ || !ahead_->take(p, i, &f, &described, &dir)) return nullptr;
    Entry& e = p.entries[i];
    if (!described) return e.pending ? nullptr : dir;  // described when asked
    if (e.pending) p.take_details(e, f);
    if (e.gone || e.identity != identity_of(f)) return nullptr;
    return dir;
  }

  std::string root_;
  std::unique_ptr<ReadAhead> ahead_;
  std::unique_ptr<BranchCounter> counter_;
  // Where the device keeps a walk that shows files waiting, the whole
  // branch of the directory it began in is read at once, in no order, on
  // threads of its own, only so that the kernel holds it when the walk
  // comes to it: nothing read so is kept (see warm).
  std::weak_ptr<HostDir> walk_root_;
  std::unique_ptr<BranchCounter> warmer_;
  // The directory whose subdirectories' branches are being counted, and the
  // next entry of it to look at for one.
  std::weak_ptr<HostDir> counting_;
  size_t count_next_ = 0;
  // Branches counted ahead of the walk at most.
  static constexpr size_t kCountAhead = 64;
};

}  // namespace host

std::unique_ptr<Drive> open_host_drive(const std::string& root) {
  return std::make_unique<host::HostDrive>(root);
}

}  // namespace dos::detail
