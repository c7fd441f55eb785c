// Names and paths: a path taken apart and walked, the one entry a name
// names in a directory (the look-up rule), whether a name may be made, and
// why the last service failed.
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
#include "platform/services/paths.h"

namespace dos::services {

// Why the last service that failed did so (whyfailed).
std::string why;

bool too_long_failure = false;
bool exists_failure = false;

int refuse(const std::string& reason) {
  why = reason;
  too_long_failure = exists_failure = false;
  return -1;
}

// A failure the drive reported, in the words of its errno.
int drive_refused() {
  int e = errno;
  if (e == EROFS) return refuse("the disk is write-protected");
  if (e == ESTALE) return refuse("replaced since it was shown; left as it is");
  if (e == ENOSPC) return refuse("the disk is full");
  if (e == EXFULL) return refuse("the directory is full");
  if (e == EINTR) return refuse("interrupted");
  if (e == EIO) return refuse("write failed: Input/output error");
  return refuse(e != 0 ? std::strerror(e) : "the drive refused it");
}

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
// as 8.3, the entry shown by it (among case twins only where that is its
// alias); else the one entry whose name equals it but for case (or is it
// and a dot that ends it with no extension). Where several equal it but for
// case and none is spelled so, it names none: a name never stands for more
// than one entry. "." and ".." are never found:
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
  if (!shape && high && dir.codepage != 0) {
    std::string cp = detail::to_codepage(detail::fold(name), dir.codepage);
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
  // The shown 8.3 name of an entry that is shown by its own name (not an
  // alias) answers for it in another case only as a name equal to it but
  // for case does: among case twins a name names one only when spelled so
  // byte for byte, or when it is that one's alias typed whole.
  if (exact < 0 && shown >= 0 && nfolded > 1 &&
      detail::fold(long_name(dir.entries[static_cast<size_t>(shown)])) ==
          detail::fold(dir.entries[static_cast<size_t>(shown)].name))
    shown = -1;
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
bool may_make(Dir& dir, const std::string& name, bool verbatim) {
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
  too_long_failure = true;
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
  bool fat = !detail::drive_of(p.drive)->case_twins();
  for (size_t k = 0; k < n; k++) {
    const std::string& part = p.parts[k];
    if (part == ".") continue;
    if (part == "..") {
      if (dir->is_root) return nullptr;
      dir = detail::listed(p.drive, dir->parent);
      continue;
    }
    long i = lookup(*dir, fat ? windows_name(part) : part);
    if (i < 0 || !(dir->entries[static_cast<size_t>(i)].attrib & FA_DIREC)) {
      refuse("no such directory");
      return nullptr;
    }
    errno = 0;
    std::shared_ptr<Dir> sub = detail::subdir(p.drive, dir, static_cast<size_t>(i));
    if (!sub) {
      refuse(errno == EACCES || errno == EPERM ? std::strerror(errno) : "it cannot be entered");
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
  // On a FAT volume a long name is taken as Windows takes it: without the
  // dots and blanks it ends in, so "New Folder." and "New Folder " are
  // "New Folder", which may be there already.
  if (!detail::drive_of(t->drive)->case_twins()) t->name = windows_name(t->name);
  t->index = lookup(*t->dir, t->name);
  return true;
}

std::string windows_name(const std::string& name) {
  if (name == "." || name == "..") return name;
  size_t keep = name.find_last_not_of(". ");
  return keep == std::string::npos ? name : name.substr(0, keep + 1);
}

bool device_name(const std::string& name) {
  std::string base = detail::upper(name.substr(0, name.find('.')));
  size_t end = base.find_last_not_of(' ');
  base.erase(end == std::string::npos ? 0 : end + 1);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
         base[3] >= '1' && base[3] <= '9';
}

// True when entry e has the name name itself, not only answers to it: on a
// drive that tells case apart (a host folder) spelled so byte for byte, on
// a FAT volume equal to it but for case.
bool named_so(detail::Drive* drive, const Entry& e, const char* name) {
  return drive->case_twins() ? std::strcmp(name, long_name(e)) == 0
                             : detail::same_name(long_name(e), name);
}

}  // namespace dos::services

namespace dos {

const char* whyfailed() { return services::why.c_str(); }

bool failedtoolong() { return services::too_long_failure; }

bool failedexists() { return services::exists_failure; }

}  // namespace dos
