// HOP: searches the branch below the current directory, then the whole
// drive, for a directory matching a filespec, and makes the first one found
// the current directory.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* p;  // the parsed command line, kept for the whole run

static void usage() {
  dos::printf("\nHOP v1.2\n");
  dos::printf("Searches for and changes to subdirectory matching the given filespec.\n");
  dos::printf("Usage:  hop <filespec>\n\n");
  printnotice();
}

// Changes into the first entry matching filespec here that is a directory
// and can be entered; a matching plain file is passed over, so the search
// never ends anywhere but in a matching directory. The found name is joined
// to the filespec's directory part, its first dirlen characters, since that
// is where the search found it.
static int target(const char* filespec, size_t dirlen) {
  dos::ffblk f;
  char path[dos::MAXPATH + 13];
  for (int st = dos::findfirst(filespec, &f, 0x10); st == 0; st = dos::findnext(&f)) {
    if (!(f.ff_attrib & dos::FA_DIREC)) continue;
    if (dirlen + strlen(f.ff_name) >= sizeof path) continue;
    snprintf(path, sizeof path, "%.*s%s", static_cast<int>(dirlen), filespec, f.ff_name);
    if (dos::chdir(path) == 0) return 1;
  }
  return 0;
}

int hop_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "hop", usage, 0);
  if (asked >= 0) return asked;
  p = getargs(argc, argv);
  char* filespec = p == nullptr ? nullptr : getspec(p, 0);
  if (argc == 1 || filespec == nullptr) {
    slashhint(argc, argv, "hop");
    usage();
    return 0;
  }
  if (strcmp(filespec, "\\") == 0) {
    dos::chdir("\\");
    return 0;
  }
  if (strcmp(filespec, "..") == 0) {
    dos::chdir("..");
    return 0;
  }
  // A filespec with a drive letter is searched on that drive, which is
  // current while the walk runs; the current drive itself never changes, so
  // what the search finds becomes that drive's current directory. A drive
  // that does not exist leaves the letter in the filespec, which then
  // matches nothing.
  int origdrv = dos::getdisk();
  const char* spec = filespec;
  if (filespec[0] != '\0' && filespec[1] == ':') {
    int drive = toupper(static_cast<unsigned char>(filespec[0])) - 'A';
    dos::setdisk(drive);
    if (dos::getdisk() == drive) spec = filespec + 2;
  }
  const char* last = strrchr(spec, '\\');
  size_t dirlen = last == nullptr ? 0 : static_cast<size_t>(last - spec + 1);

  char origdir[dos::MAXPATH] = {};
  dos::getcwd(origdir, sizeof origdir);
  int passes = strlen(origdir) <= 3 ? 1 : 2;

  dos::ffblk s[MAXLEVELS];
  for (int pass = 1; pass <= passes; pass++) {
    if (pass == 2) dos::chdir("\\");
    int depth = 0;
    int forward = 1;
    while (depth >= 0) {
      if (forward == 1 && target(spec, dirlen)) {
        dos::setdisk(origdrv);
        return 0;
      }
      walkon(s, &depth, &forward);
    }
  }
  dos::printf("\nDirectory not found\n");
  dos::chdir(origdir);
  dos::setdisk(origdrv);
  return 1;
}
