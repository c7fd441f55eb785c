// SWEEP: shows every file that matches a filespec in the current directory
// and in every directory below it, one at a time, and asks whether to delete
// it; in auto mode it deletes every match without asking.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* p;
static const char* filespec;  // as typed; the question quotes it
static int16_t automode;      // delete without asking
static int16_t quit;          // the user answered Q
static uint32_t files;        // files shown
static int dr;                // the key last read for the first question
static uint32_t failed;       // files whose deletion failed

static void usage() {
  dos::printf("\nSWEEP v1.1\n");
  dos::printf("Prompts for deletion of files within the current subdirectory branch\n");
  dos::printf("that match the given filespec.\n");
  dos::printf("Usage:  sweep <filespec>\n");
  dos::printf("Switches:  /a Auto mode; no prompt before delete\n\n");
  printnotice();
}

// The walk goes down by name and deletes by the found name, so a filespec
// must name files of the directory where the walk stands: one with a drive
// or a directory part is refused.
static int barespec(const char* spec) {
  return strchr(spec, ':') == nullptr && strchr(spec, '\\') == nullptr;
}

// A deletion that fails is told on the line, and why on standard error; it
// makes the run's exit code 2.
static void erase(const dos::ffblk* f) {
  if (dos::remove(f->ff_name) == 0) return;
  dos::printf("\nUnable to remove file");
  char where[dos::MAXPATH] = "";
  dos::getcwd(where, sizeof where);
  dos::warn("sweep: cannot remove %s%s%s%s: %s\n", where, strlen(where) > 3 ? "\\" : "", f->ff_name,
            ownname(f), dos::whyfailed());
  failed++;
}

// The user stops the run: the file stays and nothing more is deleted. The
// end of input stops it the same way.
static void stop() {
  quit = 1;
  dos::printf("\n");
}

// Shows one found file and deletes it at once in auto mode, else as the
// user answers.
static void delprompt(const dos::ffblk* f, const dos::ffblk* s, int depth) {
  LISTLINE l;
  if (!makeline(f, s, depth, &l)) return;
  files++;
  printfileline(f, &l);
  dos::printf("%s", ownname(f));
  if (automode) {
    erase(f);
    return;
  }
  for (;;) {
    dos::printf("\nDelete (Y/N/A/Q)? ");
    dr = dos::getche();
    if (dr == EOF) {
      stop();
      return;
    }
    if (dr == 'y' || dr == 'Y') {
      erase(f);
      return;
    }
    if (dr == 'n' || dr == 'N') return;
    if (dr == 'a' || dr == 'A') {
      dos::printf("\nDelete all remaining \"%s\" files (Y/N)? ", filespec);
      int c = dos::getche();
      if (c == EOF) {
        stop();
        return;
      }
      if (c == 'y' || c == 'Y') {
        erase(f);
        automode = 1;
        return;
      }
    } else if (dr == 'q' || dr == 'Q') {
      stop();
      return;
    }
  }
}

int sweep_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "sweep", usage, 0);
  if (asked >= 0) return asked;
  p = getargs(argc, argv);
  if (!validparams(p, "a", 1, 1, 0, 1) || !barespec(getspec(p, 0))) {
    slashhint(argc, argv, "sweep");
    if (validparams(p, "a", 1, 1, 0, 1))
      dos::warn(
          "sweep: the filespec names files of each directory of the branch, so it takes no "
          "drive or directory (%s): change to that directory first (hop, or cd)\n",
          getspec(p, 0));
    usage();
    return 0;
  }
  filespec = getspec(p, 0);
  automode = static_cast<int16_t>(switchset(p, "a"));

  char origdir[dos::MAXPATH] = "";
  dos::getcwd(origdir, sizeof origdir);

  dos::ffblk f;
  dos::ffblk s[MAXLEVELS];
  int depth = 0;
  int forward = 1;
  while (depth >= 0) {
    if (forward) {
      if (dos::findfirst(filespec, &f, 0) == 0) {
        do {
          delprompt(&f, s, depth);
          if (quit) {
            dos::chdir(origdir);
            return 1;
          }
        } while (dos::findnext(&f) == 0);
      }
    }
    walkon(s, &depth, &forward);
  }

  if (files == 0) dos::printf("\n No matching files");
  dos::printf("\n");
  // A folder the walk could not enter holds files that were not asked
  // about: the run did not do all it set out to do.
  return failed > 0 || unentered > 0 ? 2 : 0;
}
