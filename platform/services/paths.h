// What the services' files share (see dos.h for the services themselves):
// paths taken apart and walked, the look-up of names, and the reason the
// last service failed.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/drive.h"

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

namespace dos::services {

using detail::Dir;
using detail::Entry;

// Why the last service that failed did so (whyfailed).
extern std::string why;
// Fails with reason: -1.
int refuse(const std::string& reason);
// The last failure was of a directory to make that is there (failedexists).
extern bool exists_failure;
// A failure the drive reported, in the words of its errno: -1.
int drive_refused();

// A path taken apart: its drive, whether it starts at the root, and its
// components (empty ones dropped, so a trailing backslash changes nothing).
struct Path {
  int drive = 0;
  bool absolute = false;
  std::vector<std::string> parts;
};

// False where the path names no drive of the table.
bool parse(const char* text, Path* p);
// The directory of the first n parts of p, or null where one is missing.
std::shared_ptr<Dir> walk(const Path& p, size_t n);

// A path split into the directory that holds its last component, and that
// component's name.
struct Target {
  int drive = 0;
  std::shared_ptr<Dir> dir;
  std::string name;  // as spelled; a dot that ends an 8.3 name dropped
  long index = -1;   // its entry in dir, -1 if absent
};

// False where the directory is missing.
bool target(const char* path, Target* t);

// A name as Windows takes it on a FAT volume: without the dots and blanks
// it ends in ("New Folder." is "New Folder"); "." and ".." as they are.
std::string windows_name(const std::string& name);

// True when name is a DOS device name (CON, PRN, AUX, NUL, COM1 to COM9,
// LPT1 to LPT9), with or without an extension: no file or folder of a FAT
// volume may have it, as Windows could not open it.
bool device_name(const std::string& name);

// The name an entry answers to when it is looked for by a long name: its
// own long name, or its 8.3 name where it has none.
const char* long_name(const Entry& e);
// The one entry name names in dir, by the look-up rule; -1 if none.
long lookup(Dir& dir, const std::string& name);
// True when a new entry may be made in dir under name (with verbatim: a
// host name given whole).
bool may_make(Dir& dir, const std::string& name, bool verbatim = false);
// True when some entry of dir, not gone, has a long name equal to name but
// for case.
bool any_folded(Dir& dir, const std::string& name);
// True when entry e has the name name itself, not only answers to it.
bool named_so(detail::Drive* drive, const Entry& e, const char* name);
// The length of name in a DOS path: of its alias where it is a long name.
size_t shown_length(const std::string& name);
// Says once that a walk passed over a path too long for DOS.
void too_long(int drive, const std::string& path);
// The services' look-up indexes of dir (see Lookup).
detail::Lookup& look(Dir& dir);

}  // namespace dos::services
