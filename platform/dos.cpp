// The DOS services over the machine's drives: paths and the current
// directory of each drive, directory searches, directory and file changes,
// and buffered byte streams.
#include "platform/dos.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/drive.h"
#include "platform/machine.h"
#include "platform/names.h"

namespace dos::detail {

// What the services keep of a directory for their look-ups, beside it
// (Dir::lookup): its entries by 8.3 name, for entries[0, indexed), and by
// their long names in upper case, for entries[0, indexed_long); the entry a
// search returned last.
struct Lookup {
  std::unordered_map<std::string, size_t> by_name;
  size_t indexed = 0;
  std::unordered_multimap<std::string, size_t> by_long;
  size_t indexed_long = 0;
  size_t found = SIZE_MAX;
  // Whether a look-up has scanned the entries once in place of indexing
  // them: the next look-up builds the index.
  bool scanned = false;
  bool scanned_long = false;
};

}  // namespace dos::detail

namespace dos {

using detail::Dir;
using detail::Entry;

struct SearchState {
  std::shared_ptr<Dir> dir;
  size_t next = 0;
  std::string fcb;      // the pattern in FCB form, when shaped as 8.3
  std::string fields;   // the same pattern, matched field-wise against the
                        // long names of aliased entries
  std::string pattern;  // else the long pattern, matched against long names
  bool exact = false;   // the pattern holds no wildcards: it matches the
  long named = -1;      // one entry it names (lookup), or none
  bool any = false;     // the FCB form is all '?' ("*.*"): every name matches
  int attrib = 0;
  int drive = 0;
};

namespace {

// Why the last service that failed did so (whyfailed).
std::string why;

int refuse(const std::string& reason) {
  why = reason;
  return -1;
}

// A failure the drive reported, in the words of its errno.
int drive_refused() {
  int e = errno;
  if (e == EROFS) return refuse("the disk is write-protected");
  return refuse(e != 0 ? std::strerror(e) : "the drive refused it");
}

// A path taken apart: its drive, whether it starts at the root, and its
// components (empty ones dropped, so a trailing backslash changes nothing).
struct Path {
  int drive = 0;
  bool absolute = false;
  std::vector<std::string> parts;
};

bool parse(const char* text, Path* p) {
  detail::Machine& m = detail::machine();
  const char* s = text;
  p->drive = m.current;
  if (s[0] != '\0' && s[1] == ':') {
    int letter = toupper(static_cast<unsigned char>(s[0]));
    if (letter < 'A' || letter > 'Z') return false;
    p->drive = letter - 'A';
    s += 2;
  }
  if (!m.slots[p->drive].present) return false;
  p->absolute = *s == '\\';
  p->parts.reserve(4);
  while (*s != '\0') {
    const char* end = s;
    while (*end != '\0' && *end != '\\') end++;
    if (end > s) p->parts.emplace_back(s, end);
    s = *end == '\0' ? end : end + 1;
  }
  return true;
}

detail::Lookup& look(Dir& dir) {
  if (!dir.lookup) dir.lookup = std::make_shared<detail::Lookup>();
  return *dir.lookup;
}

// Indexes the entries appended since the last look-up by their 8.3 names.
// A name stands for its first entry; a later one replaces it only once it
// is gone (a damaged image may hold two live entries of one name).
void index_names(Dir& dir) {
  for (; look(dir).indexed < dir.entries.size(); look(dir).indexed++) {
    const Entry& e = dir.entries[look(dir).indexed];
    if ((e.attrib & FA_LABEL) || e.name[0] == '.') continue;
    auto [it, fresh] = look(dir).by_name.emplace(e.name, look(dir).indexed);
    if (!fresh && dir.entries[it->second].gone) it->second = look(dir).indexed;
  }
}

// The entry the 8.3 name u stands for in dir, as the index gives it; -1 if
// none. A directory not indexed yet is scanned once in its order instead,
// with the index's outcome: the first entry of that name that is not gone.
long first_shown(Dir& dir, const std::string& u) {
  if (look(dir).indexed == 0 && !look(dir).scanned) {
    look(dir).scanned = true;
    for (size_t i = 0; i < dir.entries.size(); i++) {
      const Entry& e = dir.entries[i];
      if (!(e.attrib & FA_LABEL) && e.name[0] != '.' && !e.gone && u == e.name)
        return static_cast<long>(i);
    }
    return -1;
  }
  index_names(dir);
  auto it = look(dir).by_name.find(u);
  return it == look(dir).by_name.end() ? -1 : static_cast<long>(it->second);
}

// The name an entry answers to when it is looked for by a long name: its
// own long name, or its 8.3 name where it has none.
const char* long_name(const Entry& e) { return e.host.empty() ? e.name : e.host.c_str(); }

// Indexes the entries appended since the last look-up by their long names
// in upper case.
void index_long(Dir& dir) {
  for (; look(dir).indexed_long < dir.entries.size(); look(dir).indexed_long++) {
    const Entry& e = dir.entries[look(dir).indexed_long];
    if (!(e.attrib & FA_LABEL) && e.name[0] != '.')
      look(dir).by_long.emplace(detail::fold(long_name(e)), look(dir).indexed_long);
  }
}

// An 8.3 name as DOS takes it: in capitals, a dot that ends it with no
// extension dropped ("new." names NEW).
std::string dos_name(const std::string& name) {
  std::string u = detail::upper(name);
  if (u.size() > 1 && u.back() == '.' && u != "..") u.pop_back();
  return u;
}

// True when name folds to key, as detail::fold(name) == key: an ASCII name
// is compared in place, without a string built.
bool folds_to(const char* name, const std::string& key) {
  size_t n = std::strlen(name);
  bool ascii = true;
  for (size_t k = 0; k < n; k++) ascii &= static_cast<unsigned char>(name[k]) < 0x80;
  if (!ascii) return detail::fold(name) == key;
  if (n != key.size()) return false;
  for (size_t k = 0; k < n; k++) {
    char c = name[k] >= 'a' && name[k] <= 'z' ? static_cast<char>(name[k] - 'a' + 'A') : name[k];
    if (c != key[k]) return false;
  }
  return true;
}

// True when some entry of dir, not gone, has a long name equal to name but
// for case: a new entry of that name would be its twin.
bool any_folded(Dir& dir, const std::string& name) {
  index_long(dir);
  auto [from, to] = look(dir).by_long.equal_range(detail::fold(name));
  for (auto it = from; it != to; ++it) {
    dir.describe(it->second);
    if (!dir.entries[it->second].gone) return true;
  }
  return false;
}

// The entry of dir that a name typed without wildcards names, not gone; -1
// if none. It is the entry spelled so byte for byte; else, for a name shaped
// as 8.3, the entry shown by it; else the one entry whose name equals it but
// for case (or is it and a dot that ends it with no extension). Where
// several equal it but for case and none is spelled so, it names none: a
// name never stands for more than one entry. "." and ".." are never found:
// they are handled as path steps.
long lookup(Dir& dir, const std::string& name) {
  if (name.empty() || name == "." || name == "..") return -1;
  // An 8.3 name of an image may hold bytes of the disk's code page, which
  // no 8.3 name typed holds: such a name, exactly as a search shows it,
  // names its entry.
  bool high = std::any_of(name.begin(), name.end(), [](char c) { return c & 0x80; });
  bool codepage = high && name.size() <= 12;
  bool shape = detail::shaped83(name) || codepage;
  std::string u = shape ? dos_name(name) : std::string();
  // Typed in UTF-8, an 8.3 name of an image's code page ("ÉCOLE.TXT",
  // "ÜNÏCÖD~1.TXT") is that name in its bytes.
  if (!shape && high) {
    std::string cp = detail::to_codepage(detail::fold(name));
    if (!cp.empty() && cp.size() <= 12 && cp.find(' ') == std::string::npos) {
      shape = true;
      u = dos_name(cp);
    }
  }
  // The name of the entry a search returned last stands for that entry,
  // even where another entry has its name too (a damaged image).
  if (shape && look(dir).found < dir.entries.size() && !dir.entries[look(dir).found].gone &&
      u == dir.entries[look(dir).found].name)
    return static_cast<long>(look(dir).found);
  std::string key = detail::fold(name);
  std::string dotted = name.find('.') == std::string::npos ? key + "." : std::string();
  long exact = -1, shown = -1, folded = -1;
  int nfolded = 0;
  auto twin = [&](long i) {
    if (folded < 0 || i < folded) folded = i;
    nfolded++;
  };
  if (look(dir).indexed_long == 0 && !look(dir).scanned_long) {
    // A directory not looked into by long names yet is scanned once, in
    // its order, rather than indexed: a walk asks each directory for one
    // name, and the index would cost more than the scan.
    look(dir).scanned_long = true;
    for (size_t i = 0; i < dir.entries.size(); i++) {
      const Entry& e = dir.entries[i];
      if ((e.attrib & FA_LABEL) || e.name[0] == '.' || e.gone) continue;
      const char* own = long_name(e);
      if (name == own) {
        exact = static_cast<long>(i);
        break;
      }
      if (shape && shown < 0 && u == e.name) shown = static_cast<long>(i);
      if (folds_to(own, key) || (!dotted.empty() && folds_to(own, dotted)))
        twin(static_cast<long>(i));
    }
  } else {
    index_long(dir);
    for (const std::string* k : {&key, &dotted}) {
      if (k->empty()) continue;
      auto [from, to] = look(dir).by_long.equal_range(*k);
      for (auto it = from; it != to; ++it) {
        const Entry& e = dir.entries[it->second];
        if (e.gone) continue;
        long i = static_cast<long>(it->second);
        if (name == long_name(e) && (exact < 0 || i < exact)) exact = i;
        twin(i);
      }
    }
    if (exact < 0 && shape) shown = first_shown(dir, u);
  }
  long pick = exact >= 0 ? exact : shown >= 0 ? shown : nfolded == 1 ? folded : -1;
  if (pick < 0) return -1;
  dir.describe(static_cast<size_t>(pick));
  return dir.entries[static_cast<size_t>(pick)].gone ? -1 : pick;
}

// True when a new entry may be made in dir under name: a valid 8.3 name in
// any case or a long name that may stand as one, not present there as an
// 8.3 name or as a long name in any case.
// With verbatim, a name found on a drive that tells case apart (a host
// folder) may be made again whatever it holds, but for a '/' (no host name
// holds one) and the names "." and "..".
bool may_make(Dir& dir, const std::string& name, bool verbatim = false) {
  if (verbatim) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return false;
  } else if (detail::shaped83(name)) {
    if (!detail::valid83(detail::upper(name))) return false;
  } else if (!detail::long_name_allowed(name)) {
    return false;
  }
  index_names(dir);
  auto it = look(dir).by_name.find(detail::upper(name));
  if (it != look(dir).by_name.end()) {
    dir.describe(it->second);
    if (!dir.entries[it->second].gone) return false;
  }
  return !any_folded(dir, name);
}

// The length of the 8.3 name an entry made under name is shown by.
size_t shown_length(const std::string& name) {
  return detail::shaped83(name) ? name.size() : detail::alias_of(name).size();
}

size_t full_length(const std::string& path) { return 2 + (path.empty() ? 1 : path.size()); }

// A directory whose DOS path would be longer than a path can be is not
// entered; the first such of a run is told on standard error, since a walk
// passes over it without a word of its own.
void too_long(int drive, const std::string& path) {
  refuse("its path would be longer than 259 characters");
  static bool told = false;
  if (told) return;
  told = true;
  std::string shown = path.substr(0, 60);
  warn(
      "%s: directories whose paths would be longer than %d characters were passed over (the "
      "first: %c:%s...)\n",
      program_invocation_short_name, MAXFULLPATH, 'A' + drive, shown.c_str());
}

// The directory that the first n components of p name.
std::shared_ptr<Dir> walk(const Path& p, size_t n) {
  std::shared_ptr<Dir> dir = p.absolute ? detail::root_of(p.drive) : detail::cwd_of(p.drive);
  for (size_t k = 0; k < n; k++) {
    const std::string& part = p.parts[k];
    if (part == ".") continue;
    if (part == "..") {
      if (dir->is_root) return nullptr;
      dir = dir->parent;
      continue;
    }
    long i = lookup(*dir, part);
    if (i < 0 || !(dir->entries[static_cast<size_t>(i)].attrib & FA_DIREC)) {
      refuse("no such directory");
      return nullptr;
    }
    std::shared_ptr<Dir> sub = detail::subdir(p.drive, dir, static_cast<size_t>(i));
    if (!sub) {
      refuse("it cannot be entered");
      return nullptr;
    }
    if (full_length(sub->path) > static_cast<size_t>(MAXFULLPATH)) {
      too_long(p.drive, sub->path);
      return nullptr;
    }
    dir = std::move(sub);
  }
  return dir;
}

// A path split into the directory that holds its last component, and that
// component's name.
struct Target {
  int drive = 0;
  std::shared_ptr<Dir> dir;
  std::string name;  // as spelled; a dot that ends an 8.3 name dropped
  long index = -1;   // its entry in dir, -1 if absent
};

bool target(const char* path, Target* t) {
  // A bare name that is exactly the name the last search of the current
  // directory returned names that entry, as the look-up below would find:
  // a tool acting on what it was just shown takes no path apart.
  if (path[0] != '\0' && std::strpbrk(path, ":\\") == nullptr) {
    detail::Machine& m = detail::machine();
    std::shared_ptr<Dir> dir = detail::cwd_of(m.current);
    if (look(*dir).found < dir->entries.size()) {
      const Entry& e = dir->entries[look(*dir).found];
      if (!e.gone && std::strcmp(path, e.name) == 0 && detail::shaped83(e.name) &&
          std::strcmp(path, ".") != 0 && std::strcmp(path, "..") != 0) {
        t->drive = m.current;
        t->name = e.name;
        t->index = static_cast<long>(look(*dir).found);
        t->dir = std::move(dir);
        return true;
      }
    }
  }
  Path p;
  if (!parse(path, &p) || p.parts.empty()) return false;
  t->drive = p.drive;
  t->dir = walk(p, p.parts.size() - 1);
  if (!t->dir) return false;
  const std::string& last = p.parts.back();
  t->name = last;
  if (detail::shaped83(last) && last.size() > 1 && last.back() == '.' && last != "..")
    t->name.pop_back();
  t->index = lookup(*t->dir, t->name);
  return true;
}

bool qualifies(int attrib, int mask) {
  if (attrib & FA_LABEL) return (mask & FA_LABEL) != 0;
  if (mask == FA_LABEL) return false;
  return (attrib & (FA_HIDDEN | FA_SYSTEM | FA_DIREC) & ~mask) == 0;
}

// True when entry i of the search's directory matches its pattern. An 8.3
// pattern matches the shown names, and the long names of aliased entries
// field by field; a long pattern matches long names. Neither matches "."
// and ".." by a long name.
// A pattern without wildcards matches the one entry it names. An aliased
// entry is matched by its own name only, never through its alias: "*.doc"
// never reaches "Thesis final.docx" shown as TH~7DQSX.DOC.
bool matches(const SearchState& s, size_t i) {
  if (s.exact) return static_cast<long>(i) == s.named;
  const Entry& c = s.dir->entries[i];
  if (!s.pattern.empty()) return c.name[0] != '.' && detail::long_match(s.pattern, long_name(c));
  if (s.any) return true;
  if (c.name[0] != '.' && detail::aliased(c.host, c.name))
    return detail::field_match(s.fields, c.host);
  return detail::fcb_match(s.fcb, c.name);
}

// The folders a walk's search for subdirectories ("*.") passed over
// because their names have an extension, counted where standard error is
// a terminal, so that the user learns the walk covered less (report_unentered).
struct Unentered {
  bool counting = false;
  std::unordered_set<std::string> seen;  // full paths, each folder once
  std::string first;
} unentered;

void count_unentered(const SearchState& s, size_t i, int drive) {
  const Entry& c = s.dir->entries[i];
  if (c.gone || c.name[0] == '.' || std::strchr(c.name, '.') == nullptr) return;
  s.dir->describe(i);
  if (s.dir->entries[i].attrib != FA_DIREC) return;
  std::string full =
      std::string(1, static_cast<char>('A' + drive)) + ":" + s.dir->path + "\\" + c.name;
  if (unentered.seen.insert(full).second && unentered.first.empty()) unentered.first = full;
}

int search(ffblk* f) {
  SearchState& s = *f->ff_reserved;
  bool subdirs = unentered.counting && (s.attrib & FA_DIREC) && s.fcb == "????????   ";
  while (s.next < s.dir->entries.size()) {
    size_t i = s.next++;
    const Entry& c = s.dir->entries[i];
    if (c.gone) continue;
    if (!matches(s, i)) {
      if (subdirs) count_unentered(s, i, s.drive);
      continue;
    }
    s.dir->describe(i);
    const Entry& e = s.dir->entries[i];
    if (e.gone || !qualifies(e.attrib, s.attrib)) continue;
    look(*s.dir).found = i;
    f->ff_attrib = e.attrib;
    f->ff_ftime = e.time;
    f->ff_fdate = e.date;
    f->ff_fsize = e.size;
    std::memcpy(f->ff_name, e.name, sizeof f->ff_name);
    size_t n = e.short_only || detail::same_name(e.host, e.name)
                   ? 0
                   : std::min(e.host.size(), sizeof f->ff_longname - 1);
    std::memcpy(f->ff_longname, e.host.data(), n);
    f->ff_longname[n] = '\0';
    const char* own = long_name(e);
    size_t k = std::min(std::strlen(own), sizeof f->ff_own - 1);
    std::memcpy(f->ff_own, own, k);
    f->ff_own[k] = '\0';
    detail::progress.entries++;
    return 0;
  }
  return -1;
}

// True when the drive's current directory is the directory path names or
// lies below it.
bool is_current(int drive, const std::string& path) {
  const detail::DriveSlot& slot = detail::machine().slots[drive];
  // A current directory the state names by its host path is resolved
  // first: its DOS path of the last run may name another folder now.
  const std::string& cur =
      slot.cwd_dir || !slot.cwd_host.empty() ? detail::cwd_of(drive)->path : slot.cwd;
  return cur == path || (cur.size() > path.size() && cur.compare(0, path.size(), path) == 0 &&
                         cur[path.size()] == '\\');
}

}  // namespace

// Searches and directory changes are where a run may end on a signal (see
// machine.h): each starts a step of its own.
int findfirst(const char* pattern, ffblk* f, int attrib) {
  detail::service();
  Path p;
  if (!parse(pattern, &p) || p.parts.empty()) return -1;
  // A pattern ending in a backslash names no entry.
  size_t len = std::strlen(pattern);
  if (len > 0 && pattern[len - 1] == '\\') return -1;
  std::shared_ptr<Dir> dir = walk(p, p.parts.size() - 1);
  if (!dir) return -1;
  auto s = std::make_shared<SearchState>();
  s->dir = dir;
  const std::string& last = p.parts.back();
  // A name without wildcards names one entry, as a look-up does; "." and
  // ".." are the directory's own first entries.
  if (last.find_first_of("*?") == std::string::npos && last != "." && last != "..") {
    s->exact = true;
    std::string name = last;
    if (detail::shaped83(name) && name.size() > 1 && name.back() == '.') name.pop_back();
    s->named = lookup(*dir, name);
  } else if (detail::shaped83(last)) {
    s->fcb = detail::fcb_pattern(last);
    s->any = s->fcb.find_first_not_of('?') == std::string::npos;
    s->fields = last;
  } else {
    s->pattern = last;
  }
  s->attrib = attrib;
  s->drive = p.drive;
  f->ff_reserved = s;
  static const bool tty = isatty(2) == 1;
  unentered.counting = tty;
  return search(f);
}

int findnext(ffblk* f) {
  detail::service();
  if (!f->ff_reserved) return -1;
  return search(f);
}

int getdisk() { return detail::machine().current; }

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
  std::shared_ptr<Dir> dir = walk(p, p.parts.size());
  if (!dir) return -1;
  detail::DriveSlot& s = detail::machine().slots[p.drive];
  s.cwd_dir = dir;
  s.cwd = dir->path;
  return 0;
}

// Copied from the path the current directory keeps, without a string built.
char* getcwd(char* buf, int len) {
  detail::Machine& m = detail::machine();
  const std::string& path = detail::cwd_of(m.current)->path;
  const char* tail = path.empty() ? "\\" : path.c_str();
  size_t n = path.empty() ? 1 : path.size();
  if (buf == nullptr || len <= 0 || n + 3 > static_cast<size_t>(len)) return nullptr;
  buf[0] = static_cast<char>('A' + m.current);
  buf[1] = ':';
  std::memcpy(buf + 2, tail, n + 1);
  return buf;
}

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
    d->df_sclus = 0xFFFF;
    return;
  }
  dr->get_dfree(*d);
}

void getfatd(fatinfo* f) { detail::drive_of(detail::machine().current)->get_fatinfo(*f); }

namespace {

// True when entry e has the name name itself, not only answers to it: on a
// drive that tells case apart (a host folder) spelled so byte for byte, on
// a FAT volume equal to it but for case.
bool named_so(detail::Drive* drive, const Entry& e, const char* name) {
  return drive->case_twins() ? std::strcmp(name, long_name(e)) == 0
                             : detail::same_name(long_name(e), name);
}

// Why an entry with these attributes cannot be removed as a file; "" when
// it can.
std::string not_removable(const Entry& e, detail::Drive* drive) {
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

const char* whyfailed() { return why.c_str(); }

namespace detail {

void report_unentered() {
  if (unentered.seen.empty()) return;
  size_t n = unentered.seen.size();
  warn(
      "%s: %zu folder%s with an extension in %s name%s %s not entered, as a DOS walk enters "
      "only folders without one (the first: %s)\n",
      program_invocation_short_name, n, n == 1 ? "" : "s", n == 1 ? "its" : "their",
      n == 1 ? "" : "s", n == 1 ? "was" : "were", unentered.first.c_str());
  unentered.seen.clear();
}

}  // namespace detail

int mkdir(const char* path) {
  detail::before_change();
  Target t;
  if (!target(path, &t)) return refuse("no such directory");
  if (t.index >= 0) return refuse("it exists");
  if (!may_make(*t.dir, t.name)) return refuse("not a name that can be made here");
  if (2 + t.dir->path.size() + 1 + shown_length(t.name) > static_cast<size_t>(MAXFULLPATH))
    return refuse("the path would be longer than 259 characters");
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
  std::string sub = t.dir->path + "\\" + e.name;
  if (is_current(t.drive, sub)) return refuse("the current directory");
  errno = 0;
  if (detail::drive_of(t.drive)->remove_dir(*t.dir, i) != 0) {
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
  if (!parse(dir, &p)) return refuse("no such directory");
  std::shared_ptr<Dir> d = walk(p, p.parts.size());
  if (!d) return refuse("no such directory");
  long i = lookup(*d, name);
  if (i < 0) return refuse("no such file");
  const Entry& e = d->entries[static_cast<size_t>(i)];
  detail::Drive* drive = detail::drive_of(p.drive);
  if (!named_so(drive, e, name)) return refuse("no such file");
  std::string no = not_removable(e, drive);
  if (!no.empty()) return refuse(no);
  errno = 0;
  if (drive->remove_file(*d, static_cast<size_t>(i)) != 0) return drive_refused();
  return 0;
}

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
  if (s == "." || s == "..") {
    n = s;
  } else {
    size_t dot = s.rfind('.');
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

// Streams: the record and the inline paths are in dos.h.
namespace {

constexpr size_t BUFSIZE = 65536;

void set_error(FILE* f) {
  f->error = true;
  f->wend = f->wnext;
}

size_t held(const FILE* f) { return f->writing ? static_cast<size_t>(f->wnext - f->buf) : 0; }

// The buffer of the stream closed last, kept for the next one: a tool that
// opens one file after another allocates one buffer for the whole run. It
// has no destructor, so a stream closed as the program ends still finds it.
char8_t* spare = nullptr;

char8_t* take_buffer() {
  char8_t* buf = spare != nullptr ? spare : new char8_t[BUFSIZE];
  spare = nullptr;
  return buf;
}

void give_buffer(char8_t* buf) {
  if (spare == nullptr)
    spare = buf;
  else
    delete[] buf;
}

bool flush_writes(FILE* f) {
  size_t n = held(f);
  if (n == 0) return true;
  detail::before_change();
  long w = f->stream->write(f->pos, f->buf, n);
  f->pos += w > 0 ? static_cast<uint64_t>(w) : 0;
  detail::progress.written += w > 0 ? static_cast<uint64_t>(w) : 0;
  f->wnext = f->buf;
  if (w == static_cast<long>(n)) return true;
  set_error(f);
  return false;
}

// Leaves the buffer empty at the logical position, neither reading nor
// writing.
bool settle(FILE* f) {
  bool ok = true;
  if (f->writing)
    ok = flush_writes(f);
  else
    f->pos += static_cast<uint64_t>(f->rnext - f->buf);
  f->rnext = f->rend = f->wnext = f->wend = f->buf;
  f->writing = false;
  return ok;
}

// Turns the buffer over to writing; false if the stream cannot be written.
bool start_writing(FILE* f) {
  if (!f->can_write || f->error) return false;
  if (!f->writing) {
    settle(f);
    f->writing = true;
    f->wend = f->buf + BUFSIZE;
  }
  return true;
}

}  // namespace

namespace {

// Opens entry t.index of t.dir, or makes t.name there where t.index is -1
// and the mode makes files.
FILE* open_target(Target& t, const std::string& m, bool verbatim = false) {
  std::unique_ptr<detail::Stream> s;
  detail::Drive* drive = detail::drive_of(t.drive);
  errno = 0;
  if (t.index >= 0) {
    const Entry& e = t.dir->entries[static_cast<size_t>(t.index)];
    if (e.attrib & (FA_DIREC | FA_LABEL)) {
      refuse(e.attrib & FA_DIREC ? "a directory" : "the volume label");
      return nullptr;
    }
    if (m != "rb" && (e.attrib & FA_RDONLY)) {
      refuse("read-only");
      return nullptr;
    }
    detail::OpenMode om = m == "rb"   ? detail::OpenMode::read
                          : m == "wb" ? detail::OpenMode::truncate
                                      : detail::OpenMode::update;
    s = drive->open_file(*t.dir, static_cast<size_t>(t.index), om);
  } else if (m != "wb") {
    refuse("no such file");
    return nullptr;
  } else if (!may_make(*t.dir, t.name, verbatim)) {
    refuse(any_folded(*t.dir, t.name) ? "another entry has that name in another case"
                                      : "not a name that can be made here");
    return nullptr;
  } else {
    s = drive->create_file(*t.dir, t.name.c_str());
  }
  if (!s) {
    drive_refused();
    return nullptr;
  }
  FILE* f = new FILE;
  f->stream = s.release();
  f->buf = take_buffer();
  f->rnext = f->rend = f->wnext = f->wend = f->buf;
  f->can_read = m != "wb";
  f->can_write = m != "rb";
  return f;
}

bool known_mode(const std::string& m) { return m == "rb" || m == "wb" || m == "r+b" || m == "rb+"; }

}  // namespace

FILE* fopen(const char* path, const char* mode) {
  std::string m = mode;
  if (!known_mode(m)) return nullptr;
  if (m == "wb") detail::before_change();  // it makes or truncates a file
  Target t;
  if (!target(path, &t)) {
    refuse("no such directory");
    return nullptr;
  }
  return open_target(t, m);
}

FILE* fopenin(const char* dir, const char* name, const char* mode) {
  std::string m = mode;
  if (!known_mode(m) || name[0] == '\0') return nullptr;
  if (m == "wb") detail::before_change();
  Path p;
  if (!parse(dir, &p)) return nullptr;
  Target t;
  t.drive = p.drive;
  t.dir = walk(p, p.parts.size());
  if (!t.dir) return nullptr;
  t.name = name;
  t.index = lookup(*t.dir, t.name);
  if (m == "wb" && t.index >= 0) {
    // Emptied only where it is the file of that name: on a drive that tells
    // case apart, the one spelled so.
    const Entry& e = t.dir->entries[static_cast<size_t>(t.index)];
    if (!named_so(detail::drive_of(t.drive), e, name)) {
      refuse(std::string("another entry answers to that name (") + e.name + ")");
      return nullptr;
    }
  }
  return open_target(t, m, detail::drive_of(t.drive)->case_twins());
}

size_t fread(void* out, size_t size, size_t n, FILE* f) {
  if (!f->can_read || size == 0) return 0;
  if (f->writing && !settle(f)) return 0;
  size_t want = 0, got = 0;
  if (__builtin_mul_overflow(size, n, &want)) {
    set_error(f);
    return 0;
  }
  auto* dst = static_cast<unsigned char*>(out);
  while (got < want) {
    if (f->rnext == f->rend) {
      f->pos += static_cast<uint64_t>(f->rend - f->buf);
      f->rnext = f->rend = f->buf;
      detail::console_tick();
      long r = f->stream->read(f->pos, f->buf, BUFSIZE);
      if (r < 0) {
        set_error(f);
        break;
      }
      if (r == 0) {
        f->eof = true;
        break;
      }
      f->rend = f->buf + r;
    }
    size_t k = std::min(want - got, static_cast<size_t>(f->rend - f->rnext));
    std::memcpy(dst + got, f->rnext, k);
    f->rnext += k;
    got += k;
  }
  return got / size;
}

namespace detail {

int fill_getc(FILE* f) {
  unsigned char c;
  return fread(&c, 1, 1, f) == 1 ? c : EOF;
}

int flush_putc(int c, FILE* f) {
  if (!start_writing(f)) return EOF;
  if (f->wnext == f->wend && !flush_writes(f)) return EOF;
  *f->wnext++ = static_cast<char8_t>(c);
  return static_cast<unsigned char>(c);
}

}  // namespace detail

size_t fwrite(const void* data, size_t size, size_t n, FILE* f) {
  if (size == 0 || !start_writing(f)) return 0;
  size_t want = 0;
  if (__builtin_mul_overflow(size, n, &want)) {
    set_error(f);
    return 0;
  }
  const auto* src = static_cast<const unsigned char*>(data);
  if (held(f) + want > BUFSIZE) {
    if (!flush_writes(f)) return 0;
    if (want >= BUFSIZE) {
      detail::before_change();
      long w = f->stream->write(f->pos, src, want);
      size_t done = w > 0 ? static_cast<size_t>(w) : 0;
      f->pos += done;
      detail::progress.written += done;
      if (done < want) set_error(f);
      return done / size;
    }
  }
  std::memcpy(f->wnext, src, want);
  f->wnext += want;
  return n;
}

int fseek(FILE* f, long long offset, int whence) {
  if (!settle(f)) return -1;
  long long base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<long long>(f->pos)
                                        : static_cast<long long>(f->stream->size());
  if (base + offset < 0) return -1;
  f->pos = static_cast<uint64_t>(base + offset);
  f->eof = false;
  return 0;
}

long long ftell(FILE* f) {
  const char8_t* at = f->writing ? f->wnext : f->rnext;
  return static_cast<long long>(f->pos + static_cast<uint64_t>(at - f->buf));
}

int fflush(FILE* f) { return flush_writes(f) ? 0 : EOF; }

int fcommit(FILE* f) {
  if (!flush_writes(f)) return EOF;
  return f->stream->sync() == 0 ? 0 : EOF;
}

int fcopymode(FILE* to, FILE* from) {
  detail::before_change();
  int bits = from->stream->permissions();
  if (bits < 0 || to->stream->permissions() < 0) return 0;
  return to->stream->set_permissions(bits | S_IWUSR);
}

long long fcopy(FILE* to, FILE* from) {
  if (!from->can_read || !start_writing(to)) return -1;
  if (!flush_writes(to) || (from->writing && !settle(from))) return -1;
  // The bytes read ahead in from's buffer go first.
  long long total = 0;
  if (from->rnext != from->rend) {
    size_t n = static_cast<size_t>(from->rend - from->rnext);
    if (fwrite(from->rnext, 1, n, to) != n || !flush_writes(to)) return -1;
    from->rnext = from->rend;
    total += static_cast<long long>(n);
  }
  settle(from);
  uint64_t size = from->stream->size();
  uint64_t left = size > from->pos ? size - from->pos : 0;
  detail::before_change();
  long long r = left == 0 ? 0 : to->stream->copy_from(*from->stream, from->pos, to->pos, left);
  if (r >= 0) {
    from->pos += static_cast<uint64_t>(r);
    to->pos += static_cast<uint64_t>(r);
    detail::progress.written += static_cast<uint64_t>(r);
    detail::console_tick();
    from->eof = true;
    return total + r;
  }
  if (r == -1) {
    set_error(to);
    return -1;
  }
  // Through the buffer of from, a block at a time.
  for (;;) {
    long got = from->stream->read(from->pos, from->buf, BUFSIZE);
    if (got < 0) {
      set_error(from);
      return -1;
    }
    if (got == 0) break;
    from->pos += static_cast<uint64_t>(got);
    size_t n = static_cast<size_t>(got);
    if (fwrite(from->buf, 1, n, to) != n || !flush_writes(to)) return -1;
    total += got;
    detail::console_tick();
  }
  from->eof = true;
  return total;
}

int fkeeptime(FILE* to, FILE* from) {
  detail::Stream::Time t;
  if (from->stream->mtime(&t) != 0) return -1;
  to->keep_time = true;
  to->time_sec = t.sec;
  to->time_nsec = t.nsec;
  to->time_date = t.date;
  to->time_time = t.time;
  return 0;
}

int fclose(FILE* f) {
  bool ok = flush_writes(f) && !f->error;
  if (f->keep_time && ok) {
    detail::Stream::Time t;
    t.sec = f->time_sec;
    t.nsec = f->time_nsec;
    t.date = f->time_date;
    t.time = f->time_time;
    ok = f->stream->set_mtime(t) == 0;
  }
  ok = f->stream->close() == 0 && ok;
  delete f->stream;
  give_buffer(f->buf);
  delete f;
  return ok ? 0 : EOF;
}

}  // namespace dos
