// Directory searches: findfirst and findnext over one directory, the
// patterns they match, and the folders a walk passed over.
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

namespace dos {

using namespace services;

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
    if ((s.attrib & FA_DIRONLY) && s.dir->surely_no_dir(i)) continue;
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
  detail::show_codepage(dir->codepage);
  auto s = std::make_shared<SearchState>();
  s->dir = dir;
  const std::string& last = p.parts.back();
  // A name without wildcards names one entry, as a look-up does; "." and
  // ".." are the directory's own first entries.
  if (last.find_first_of("*?") == std::string::npos && last != "." && last != "..") {
    s->exact = true;
    std::string name = last;
    if (detail::shaped83(name) && name.size() > 1 && name.back() == '.') name.pop_back();
    // On a FAT volume without the dots and blanks it ends in, as Windows
    // takes a name (see target).
    if (!detail::drive_of(p.drive)->case_twins()) name = windows_name(name);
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
  // A tool's search of a directory's subdirectories by a pattern is a walk
  // about to enter them: the drive may read them ahead. Whether the walk
  // shows files (a search for them by a pattern, as ROSTER, SIZE and SWEEP
  // make, where a walk for folders, as HOP's, makes only "*.") says whether
  // their details are worth reading ahead too.
  static bool files = false;
  if (!s->exact && last != "*.") files = true;
  // A search for directories alone is the one by which a walk finds those
  // it enters: its pattern says which.
  if ((attrib & FA_DIREC) && !s->exact && detail::loading().asks)
    detail::drive_of(p.drive)->read_ahead(*dir, files,
                                          (attrib & FA_DIRONLY) && !s->fcb.empty() ? s->fcb : "");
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

}  // namespace dos
