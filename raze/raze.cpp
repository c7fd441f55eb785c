// RAZE: removes a directory with every file and directory below it, after
// one confirmation, announcing each deletion and removal and counting what
// went.
//
// The tree is walked depth first over a stack of 32 directory searches, one
// per level: files are deleted as the search meets them, and a subdirectory
// is emptied and removed before its parent's search goes on.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

// Levels of the directory stack: the walk stands at levels 0 to 31 below
// the directory to remove and enters no directory deeper than that; what
// lies deeper stays, and so do the directories above it.
constexpr int STACKDEPTH = 32;

static ARGS* args;  // the command line; lives until the program ends

static void usage() {
  dos::printf("\nRAZE v1.3\n");
  dos::printf("Removes a subdirectory including all its subdirectories and files.\n");
  dos::printf("Usage:  raze <dirname>\n\n");
  printnotice();
}

static bool isdots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

int raze_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "raze", usage, 0);
  if (asked >= 0) return asked;
  args = getargs(argc, argv);
  if (!validparams(args, "pb", 1, 1, 0, 1)) {
    slashhint(argc, argv, "raze");
    usage();
    return 0;
  }
  char* kdir = getspec(args, 0);
  int origdrv = dos::getdisk();
  if (kdir[0] != '\0' && kdir[1] == ':')
    dos::setdisk(toupper(static_cast<unsigned char>(kdir[0])) - 'A');
  char origdir[dos::MAXPATH] = {};
  dos::getcwd(origdir, sizeof origdir);
  if (dos::chdir(kdir) != 0) {
    dos::printf("Directory not found\n");
    dos::setdisk(origdrv);
    return 1;
  }

  // A root cannot be removed, and emptying one would wipe the whole drive.
  char curdir[dos::MAXPATH] = {};
  dos::getcwd(curdir, sizeof curdir);
  if (strlen(curdir) <= 3) {
    std::fprintf(stderr, "raze: refusing to remove the root directory %s\n", curdir);
    dos::setdisk(origdrv);
    dos::chdir(origdir);
    return 1;
  }

  // The directory's own name, where it is shown by an alias: its entry as
  // the search of its parent finds it.
  char own[4 + 4 * sizeof(dos::ffblk::ff_longname)] = "";
  const char* last = strrchr(curdir, '\\');
  char up[dos::MAXPATH + 4];
  snprintf(up, sizeof up, "..\\%s", last != nullptr ? last + 1 : curdir);
  dos::ffblk self;
  if (dos::findfirst(up, &self, dos::FA_DIREC | dos::FA_HIDDEN | dos::FA_SYSTEM) == 0)
    snprintf(own, sizeof own, "%s", ownname(&self));
  dos::printf("Entire subdirectory %s%s will be removed.\n", curdir, own);
  dos::printf("Are you sure (Y/N)? ");
  int v = dos::getche();
  dos::printf("\n");
  if (v != 'y' && v != 'Y') {
    dos::setdisk(origdrv);
    dos::chdir(origdir);
    return 1;
  }

  // The walk. "." and ".." are passed over by their names.
  char basedir[dos::MAXPATH] = {};
  dos::getcwd(basedir, sizeof basedir);
  int dkilled = 0;
  int fkilled = 0;
  int gone = 0;  // the directory itself was removed
  uint64_t freed = 0;
  dos::ffblk f[STACKDEPTH];
  int depth = 0;
  int newdir = 1;
  while (depth >= 0) {
    int found;
    if (newdir) {
      found = dos::findfirst("*.*", &f[depth], dos::FA_DIREC) == 0;
      newdir = 0;
    } else {
      found = dos::findnext(&f[depth]) == 0;
    }
    while (found) {
      const dos::ffblk& e = f[depth];
      if (isdots(e.ff_name)) {
        // not part of the tree
      } else if (e.ff_attrib & dos::FA_DIREC) {
        if (depth + 1 < STACKDEPTH) {
          if (dos::chdir(e.ff_name) == 0) {
            depth++;
            newdir = 1;
            break;
          }
          dos::printf("chdir error");  // and the directory stays
          dos::warn("raze: cannot enter %s%s: %s\n", e.ff_name, ownname(&e), dos::whyfailed());
        } else {
          toodeep(e.ff_name);
        }
      } else {
        dos::getcwd(curdir, sizeof curdir);
        dos::printf("Deleting %s\\%s%s\n", curdir, e.ff_name, ownname(&e));
        if (dos::remove(e.ff_name) == 0) {
          fkilled++;
          freed += e.ff_fsize;
        } else {
          dos::printf("Cannot delete %s\\%s\n", curdir, e.ff_name);
          dos::warn("raze: cannot delete %s\\%s%s: %s\n", curdir, e.ff_name, ownname(&e),
                    dos::whyfailed());
        }
      }
      found = dos::findnext(&f[depth]) == 0;
    }
    if (newdir) continue;

    // This level is exhausted: remove it from its parent.
    dos::chdir("..");
    depth--;
    dos::getcwd(curdir, sizeof curdir);
    if (depth >= 0) {
      dos::printf("Removing %s\\%s%s\n", curdir, f[depth].ff_name, ownname(&f[depth]));
      if (dos::rmdir(f[depth].ff_name) == 0) {
        dkilled++;
      } else {
        dos::printf("Cannot remove %s\\%s\n", curdir, f[depth].ff_name);
        dos::warn("raze: cannot remove %s\\%s%s: %s\n", curdir, f[depth].ff_name,
                  ownname(&f[depth]), dos::whyfailed());
      }
    } else {
      dos::printf("Removing %s%s\n", basedir, own);
      if (dos::rmdir(basedir) == 0) {
        dkilled++;
        gone = 1;
      } else {
        dos::printf("Cannot remove %s\n", basedir);
        dos::warn("raze: cannot remove %s: %s\n", basedir, dos::whyfailed());
      }
    }
  }

  dos::printf("%d subdirectories, %d files, %llu bytes removed\n", dkilled, fkilled,
              static_cast<unsigned long long>(freed));
  dos::setdisk(origdrv);
  dos::chdir(origdir);
  // The directory is still there: the run did not do what it set out to.
  if (!gone) {
    dos::warn("raze: %s was not removed\n", basedir);
    return 2;
  }
  return 0;
}
