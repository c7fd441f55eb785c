// Drives and directories: the current drive and directory, the free space,
// directories made and removed, files removed, paths split.
#include "platform/dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/drive.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/services/paths.h"

namespace dos {

using namespace services;

namespace {

// lies below it.
bool is_current(int drive, const std::string& path) {
  const detail::DriveSlot& slot = detail::machine().slots[drive];
  // A current directory the state names by its host path is resolved
  // first: its DOS path of the last run may name another folder now.
  const std::string& cur =
      slot.cwd_dir || !slot.cwd_host.empty() ? detail::cwd_of(drive)->path : slot.cwd;
  // The size test guards the index after it, and the backslash test keeps a mere shared prefix
  // from counting: with path \WORK, cur \WORK\SUB matches but \WORKSHOP does not, since its
  // character at index 5 is S.
  return cur == path || (cur.size() > path.size() && cur.compare(0, path.size(), path) == 0 &&
                         cur[path.size()] == '\\');
}

// Why an entry with these attributes cannot be removed as a file; "" when
// it can.
std::string not_removable(const Entry& e, detail::Drive* drive) {
  // The first attribute that matches gives the reason, so an entry both hidden and read-only is
  // reported as hidden.
  if (e.attrib & FA_DIREC) return "a directory";
  if (e.attrib & FA_LABEL) return "the volume label";
  if (e.attrib & FA_SYSTEM) return drive->system_kind();
  if (e.attrib & FA_HIDDEN) return "hidden";
  if (e.attrib & FA_RDONLY) return "read-only";
  return "";
}

// What keeps a directory that could not be removed: the entries it still
// holds, by kind.
std::string still_holds(int drive, const std::shared_ptr<Dir>& parent, size_t i) {
  std::shared_ptr<Dir> sub = detail::subdir(drive, parent, i);
  if (!sub) return "not empty";
  bool hidden = false, system = false, other = false;
  for (size_t k = 0; k < sub->entries.size(); k++) {
    sub->describe(k);
    const Entry& e = sub->entries[k];
    bool dots = std::strcmp(e.name, ".") == 0 || std::strcmp(e.name, "..") == 0;
    if (e.gone || dots || (e.attrib & FA_LABEL)) continue;
    // Each entry falls under one kind, and system is tested first: one that is both system and
    // hidden counts as system.
    if (e.attrib & FA_SYSTEM)
      system = true;
    else if (e.attrib & FA_HIDDEN)
      hidden = true;
    else
      other = true;
  }
  std::string r = "not empty: it holds ";
  std::vector<std::string> kinds;
  if (hidden) kinds.push_back("hidden entries");
  if (system)
    kinds.push_back(std::string("system entries (") + detail::drive_of(drive)->system_kind() + ")");
  if (other) kinds.push_back("entries that were not removed");
  if (kinds.empty()) return "not empty";
  for (size_t k = 0; k < kinds.size(); k++) r += (k > 0 ? " and " : "") + kinds[k];
  return r;
}

}  // namespace

// The result is 26 whether or not the drive changed; a number out of range or a drive not present
// leaves the current drive as it was.
int setdisk(int drive) {
  detail::Machine& m = detail::machine();
  if (drive >= 0 && drive < 26 && m.slots[drive].present) m.current = drive;
  return 26;
}

int chdir(const char* path) {
  detail::service();
  Path p;
  // An empty path names no directory (an unset shell variable, quoted).
  if (path[0] == '\0' || !parse(path, &p)) return -1;
  // Every component is walked, the last included, whereas target stops one short to look the last
  // name up. A path of just a drive and colon has no components and yields that drive's own
  // current directory.
  std::shared_ptr<Dir> dir = walk(p, p.parts.size());
  if (!dir) return -1;
  detail::DriveSlot& s = detail::machine().slots[p.drive];
  // Only the slot of the path's drive changes, not the current drive. Both fields are set together
  // because is_current falls back on the text when no directory is held.
  s.cwd_dir = dir;
  s.cwd = dir->path;
  return 0;
}

namespace {

// What a count tells the user on the way: as a walk's directories and
// entries do; false once a signal has come, to stop it.
bool count_tick(void* arg, uint64_t dirs, uint64_t entries) {
  auto* base = static_cast<detail::Progress*>(arg);
  // The counts passed in are running totals of this count, so they are added to the saved base and
  // not to progress itself, which would count earlier ticks again.
  detail::progress.dirs = base->dirs + dirs;
  detail::progress.entries = base->entries + entries;
  detail::console_tick();
  return detail::caught == 0;
}

}  // namespace

int countbranch(const char* name, int deepest, uint64_t cluster, branchcount* c) {
  detail::service();
  Target t;
  if (deepest < 1 || std::strpbrk(name, ":\\") != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0 || !target(name, &t) || t.index < 0)
    return -1;
  const Entry& e = t.dir->entries[static_cast<size_t>(t.index)];
  detail::Drive::BranchQuery q;
  q.deepest = static_cast<unsigned>(deepest);
  q.cluster = cluster;
  // The length leaves out the drive letter and colon, which is why the limit below is MAXFULLPATH
  // less 2. For SUB in \WORK it is 5 + 1 + 3 = 9.
  q.path = t.dir->path.size() + 1 + std::strlen(e.name);
  q.longest = static_cast<size_t>(MAXFULLPATH) - 2;
  if (q.path > q.longest) return -1;
  // A copy is needed, since count_tick overwrites progress while the count runs. A count that
  // fails puts these figures back, and one that succeeds adds its final totals to them.
  detail::Progress base = detail::progress;
  q.tick = count_tick;
  q.arg = &base;
  detail::Drive::BranchCount n;
  if (!detail::drive_of(t.drive)->count_branch(*t.dir, static_cast<size_t>(t.index), q, &n)) {
    detail::progress.dirs = base.dirs;
    detail::progress.entries = base.entries;
    return -1;
  }
  detail::progress.dirs = base.dirs + n.dirs;
  detail::progress.entries = base.entries + n.entries;
  c->bytes = n.bytes;
  c->clusters = n.clusters;
  return 0;
}

// Copied from the path the current directory keeps, without a string built.
char* getcwd(char* buf, int len) {
  detail::Machine& m = detail::machine();
  const std::shared_ptr<Dir>& cwd = detail::cwd_of(m.current);
  detail::show_codepage(cwd->codepage);
  const std::string& path = cwd->path;
  // The root keeps an empty path, so its backslash is supplied here.
  const char* tail = path.empty() ? "\\" : path.c_str();
  size_t n = path.empty() ? 1 : path.size();
  // The 3 covers the letter, the colon and the terminator: \WORK has n = 5 and needs a len of at
  // least 8.
  if (buf == nullptr || len <= 0 || n + 3 > static_cast<size_t>(len)) return nullptr;
  buf[0] = static_cast<char>('A' + m.current);
  buf[1] = ':';
  std::memcpy(buf + 2, tail, n + 1);
  return buf;
}

// Drive 0 means the current one and 1 means A. The path is given without its leading backslash, so
// \WORK\SUB becomes WORK\SUB and the root becomes an empty string.
int getcurdir(int drive, char* dir) {
  detail::Machine& m = detail::machine();
  int d = drive == 0 ? m.current : drive - 1;
  if (d < 0 || d >= 26 || !m.slots[d].present) return -1;
  // dir holds MAXDIR bytes, as many as the longest directory of a full
  // path and its terminator; a longer one (a state of another build) is
  // not copied.
  const std::string& path = detail::cwd_of(d)->path;
  size_t n = path.empty() ? 0 : path.size() - 1;
  if (n >= static_cast<size_t>(MAXDIR)) {
    dir[0] = '\0';
    return -1;
  }
  std::memcpy(dir, path.empty() ? "" : path.c_str() + 1, n);
  dir[n] = '\0';
  return 0;
}

void getdfree(int drive, dfree* d) {
  detail::Machine& m = detail::machine();
  int n = drive == 0 ? m.current : drive - 1;
  detail::Drive* dr = detail::drive_of(n);
  if (dr == nullptr) {
    *d = dfree{};
    // With no return value to carry a failure, 0xFFFF in this field marks it; the other fields are
    // zero.
    d->df_sclus = 0xFFFF;
    return;
  }
  dr->get_dfree(*d);
}

void getfatd(fatinfo* f) { detail::drive_of(detail::machine().current)->get_fatinfo(*f); }

int mkdir(const char* path) {
  detail::before_change();
  Target t;
  // target fails only when the way to the last name does; a last name that is merely absent
  // succeeds with a negative index, which is the case wanted here.
  if (!target(path, &t)) return refuse("the directory to hold it is not there (or is a file)");
  if (t.index >= 0) {
    t.dir->describe(static_cast<size_t>(t.index));
    bool dir = (t.dir->entries[static_cast<size_t>(t.index)].attrib & FA_DIREC) != 0;
    if (!dir) return refuse("a file of that name is there");
    refuse("it exists");
    // Set after refuse, which clears this flag; the other way round failedexists would report
    // false.
    exists_failure = true;
    return -1;
  }
  if (!detail::drive_of(t.drive)->case_twins() && device_name(t.name))
    return refuse("a DOS device name, which no folder on a FAT disk may have");
  if (!may_make(*t.dir, t.name)) return refuse("not a name that can be made here");
  if (2 + t.dir->path.size() + 1 + shown_length(t.name) > static_cast<size_t>(MAXFULLPATH))
    return refuse("the path would be longer than 259 characters");
  // Cleared so that drive_refused reads only an errno set by this call; if it stays 0 the reason
  // is the general one.
  errno = 0;
  if (detail::drive_of(t.drive)->make_dir(*t.dir, t.name.c_str()) != 0) return drive_refused();
  return 0;
}

int rmdir(const char* path) {
  detail::before_change();
  Target t;
  if (!target(path, &t) || t.index < 0) return refuse("no such directory");
  size_t i = static_cast<size_t>(t.index);
  const Entry& e = t.dir->entries[i];
  if (!(e.attrib & FA_DIREC)) return refuse("not a directory");
  if (e.attrib & FA_RDONLY) return refuse("read-only");
  // Built before the removal as a string of its own, because forget_dir needs the path once the
  // entry has been removed.
  std::string sub = t.dir->path + "\\" + e.name;
  if (is_current(t.drive, sub)) return refuse("the current directory");
  errno = 0;
  if (detail::drive_of(t.drive)->remove_dir(*t.dir, i) != 0) {
    // Either errno can stand for a directory that is not empty, as POSIX allows both for rmdir.
    if (errno == ENOTEMPTY || errno == EEXIST) return refuse(still_holds(t.drive, t.dir, i));
    return drive_refused();
  }
  detail::forget_dir(t.drive, sub);
  return 0;
}

int remove(const char* path) {
  detail::before_change();
  Target t;
  if (!target(path, &t) || t.index < 0) return refuse("no such file");
  size_t i = static_cast<size_t>(t.index);
  detail::Drive* drive = detail::drive_of(t.drive);
  std::string no = not_removable(t.dir->entries[i], drive);
  if (!no.empty()) return refuse(no);
  errno = 0;
  if (drive->remove_file(*t.dir, i) != 0) return drive_refused();
  return 0;
}

int removein(const char* dir, const char* name) {
  detail::before_change();
  Path p;
  // An empty dir parses to no components and so means the current directory, unlike in chdir,
  // which refuses it.
  if (!parse(dir, &p)) return refuse("no such directory");
  std::shared_ptr<Dir> d = walk(p, p.parts.size());
  if (!d) return refuse("no such directory");
  // The name goes to lookup whole, so a colon or backslash in it is not taken as part of a path.
  long i = lookup(*d, name);
  if (i < 0) return refuse("no such file");
  const Entry& e = d->entries[static_cast<size_t>(i)];
  detail::Drive* drive = detail::drive_of(p.drive);
  // lookup also answers to an 8.3 alias or another case. Where case is told apart, NOTES.TXT may
  // find Notes.txt, but that file is not removed under this spelling.
  if (!named_so(drive, e, name)) return refuse("no such file");
  std::string no = not_removable(e, drive);
  if (!no.empty()) return refuse(no);
  errno = 0;
  if (drive->remove_file(*d, static_cast<size_t>(i)) != 0) return drive_refused();
  return 0;
}

std::string dospath(const std::string& host) {
  detail::Machine& m = detail::machine();
  std::string path = host;
  // Links are resolved before the drives are compared; where realpath fails, as for a path that
  // does not exist, the text is used as given.
  if (char* real = realpath(host.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  size_t best_len = 0;
  int best = detail::drive_holding(path, &best_len);
  if (best < 0) return "";
  // A drive whose host folder is / keeps the whole path, as its slash is also the leading
  // separator. Otherwise the folder is cut off: /srv/dos/work under /srv/dos leaves /work, then
  // \work.
  std::string rel = m.slots[best].host == "/" ? path : path.substr(best_len);
  for (char& c : rel)
    if (c == '/') c = '\\';
  if (rel.empty()) rel = "\\";
  return best == m.current ? rel : std::string(1, static_cast<char>('A' + best)) + ":" + rel;
}

// The parts keep their punctuation, so they join back into the path: C:\WORK\NOTES.TXT gives C:,
// \WORK\, NOTES and .TXT.
int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
  int flags = 0;
  std::string s = path;
  std::string d, di, n, x;
  if (s.size() >= 2 && s[1] == ':') {
    d = s.substr(0, 2);
    s = s.substr(2);
    flags |= DRIVE;
  }
  size_t bs = s.rfind('\\');
  if (bs != std::string::npos) {
    di = s.substr(0, bs + 1);
    s = s.substr(bs + 1);
    flags |= DIRECTORY;
  }
  // Without this case the last dot of .. would be split off as an extension.
  if (s == "." || s == "..") {
    n = s;
  } else {
    size_t dot = s.rfind('.');
    // With no dot the position is npos and the whole of s is the name; with several, the last one
    // divides, so A.B.C gives A.B and .C.
    n = s.substr(0, dot);
    if (dot != std::string::npos) {
      x = s.substr(dot);
      flags |= EXTENSION;
    }
  }
  if (!n.empty()) flags |= FILENAME;
  if ((n + x).find_first_of("*?") != std::string::npos) flags |= WILDCARDS;
  auto put = [](char* out, const std::string& v, size_t size) {
    if (out == nullptr) return;
    // A part too long for its buffer is cut to leave room for the terminator, while the flags
    // still describe the full text.
    size_t k = std::min(v.size(), size - 1);
    std::memcpy(out, v.data(), k);
    out[k] = '\0';
  };
  put(drive, d, MAXDRIVE);
  put(dir, di, MAXDIR);
  put(name, n, MAXFILE);
  put(ext, x, MAXEXT);
  return flags;
}

}  // namespace dos
