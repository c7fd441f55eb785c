// BURROW: creates every missing directory of a path, outermost first, and
// with /C makes the innermost one the current directory of its drive.
//
// The path is the argument library's own copy, cut in place: the backslash
// that ends a level becomes the terminator while that level is tested and
// created, so the text is always exactly the level being handled.

#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* a;  // the command line; lives until the program ends

static void usage() {
  dos::puts("\nBURROW v1.0");
  dos::puts("Creates a nested set of directories.\n");
  dos::puts("Usage: BURROW <DOSpath> [/C]");
  dos::puts("Switches:");
  dos::puts("   /C   Change to the directory after creating it\n");
  dos::puts("Example:");
  dos::puts("   BURROW \\FILES\\BACKUP\\DISK1");
  dos::puts(" Will do the same as");
  dos::puts("   MD \\FILES");
  dos::puts("   MD \\FILES\\BACKUP");
  dos::puts("   MD \\FILES\\BACKUP\\DISK1\n");
  printnotice();
}

// Makes sure the level c exists: present when the search finds an entry of
// that name (a directory or a plain file), else created. 1 when present or
// made, 0 when it can be neither.
static int makelevel(const char* c) {
  dos::ffblk f;
  if (dos::findfirst(c, &f, dos::FA_DIREC) == 0) return 1;
  return dos::mkdir(c) == 0;
}

// Reports the level c that cannot be created, and why on standard error;
// with /C the level before it, ended by the backslash at prev (-1 when c is
// the first level), becomes current.
static int fail(char* c, int prev, int change) {
  dos::puts("Unable to create directory : ");
  dos::puts(c);
  dos::warn("burrow: cannot create %s: %s\n", c, dos::whyfailed());
  if (change && prev >= 0) {
    c[prev] = '\0';
    dos::chdir(c);
  }
  return 1;
}

int burrow_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "burrow", usage, 0);
  if (asked >= 0) return asked;
  a = getargs(argc, argv);
  if (!validparams(a, "C", 1, 1, 0, 1)) {
    slashhint(argc, argv, "burrow");
    usage();
    return 0;
  }
  char* c = getspec(a, 0);
  if (c[0] == '\0') {  // an empty path has no level to create
    usage();
    return 0;
  }
  int change = switchset(a, "C");

  int prev = -1;  // the backslash that ended the last level handled
  int x;
  for (x = 0; c[x] != '\0'; x++) {
    if (c[x] != '\\' || x == 0 || c[x - 1] == ':') continue;
    c[x] = '\0';
    if (!makelevel(c)) return fail(c, prev, change);
    c[x] = '\\';
    prev = x;
  }
  if (c[x - 1] != '\\' && !makelevel(c)) return fail(c, prev, change);

  if (change) dos::chdir(c);
  return 0;
}
