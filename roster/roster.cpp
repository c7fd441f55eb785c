// ROSTER: lists every entry that matches a filespec in the current directory
// and in every directory below it, one line per match with its place below
// the starting directory, and closes with the count and the total size.

#include <cstdint>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* p;         // the command line; lives until the program ends
static int pausemode;   // wait for a key after each screenful
static int briefmode;   // lines without date and time
static uint32_t files;  // entries listed
static uint64_t bytes;  // their total size

static void usage() {
  dos::printf("\nROSTER v1.3\n");
  dos::printf("Gives a directory of all files within the current subdirectory branch\n");
  dos::printf("that match the given filespec, and their locations.\n");
  dos::printf("Usage:  roster <filespec>\n");
  dos::printf("Switches:  /p Pause mode\n");
  dos::printf("           /b Brief mode\n\n");
  printnotice();
}

// Prints the line of one found entry, counts it, and pauses after each
// screenful in pause mode.
static void dirline(const dos::ffblk* f, const dos::ffblk* s, int depth) {
  // Lines listed since the last pause; the first screenful holds the three
  // heading lines too.
  static int16_t pause = 3;
  LISTLINE l;
  if (!makeline(f, s, depth, &l)) return;
  int isdir = f->ff_attrib == dos::FA_DIREC;
  if (briefmode) {
    if (isdir)
      dos::printf("\n%-8s    <DIR>    %-s", l.name, l.path);
    else
      dos::printf("\n%-8s %-3s %7llu %-s", l.name, l.ext,
                  static_cast<unsigned long long>(f->ff_fsize), l.path);
  } else {
    if (isdir)
      dos::printf("\n%-8s    <DIR>    %02d-%02d-%02d %2d:%02d%c %-s", l.name, l.month, l.day,
                  l.year, l.hours, l.minutes, l.ampm, l.path);
    else
      printfileline(f, &l);
  }
  bytes += f->ff_fsize;
  files++;
  pause++;
  if (pausemode && pause >= 24) {
    dos::printf("\n [Paused]");
    while (!dos::kbhit()) {
    }
    dos::getch();
    pause = 0;
  }
}

int roster_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "roster", usage, 0);
  if (asked >= 0) return asked;
  p = getargs(argc, argv);
  if (!validparams(p, "pb", 1, 1, 0, 1)) {
    slashhint(argc, argv, "roster");
    usage();
    return 0;
  }
  pausemode = switchset(p, "p");
  briefmode = switchset(p, "b");
  const char* filespec = getspec(p, 0);

  char curdir[dos::MAXPATH] = "";
  dos::getcwd(curdir, sizeof curdir);
  dos::printf("\n Roster of %s\n", curdir);
  dos::printf(" Filespec:  \"%s\"\n", filespec);

  dos::ffblk f;
  dos::ffblk s[MAXLEVELS];
  int depth = 0;
  int forward = 1;
  while (depth >= 0) {
    if (forward) {
      if (dos::findfirst(filespec, &f, dos::FA_DIREC) == 0) {
        do dirline(&f, s, depth);
        while (dos::findnext(&f) == 0);
      }
    }
    walkon(s, &depth, &forward);
  }

  if (files == 0)
    dos::printf("\n No matching files\n");
  else
    dos::printf("\n      %u file(s)  %llu bytes\n", static_cast<unsigned>(files),
                static_cast<unsigned long long>(bytes));
  return 0;
}
