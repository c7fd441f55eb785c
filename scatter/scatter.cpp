// SCATTER: gives every plain file that matches a filespec a subdirectory of
// its own, named after the file's base name, and moves the file into it by
// copying it byte by byte and deleting the source. When exactly one file
// matched, that subdirectory becomes the current directory of its drive.
//
// Everything happens in the directory the filespec names: the subdirectory
// is made there and the source is opened and deleted there.

#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* args;  // the command line; lives until the program ends

static unsigned files = 0;                        // matches handed to expand in this run
static char name[dos::MAXFILE];                   // base name of the match being handled
static char where[dos::MAXDRIVE + dos::MAXDIR];   // drive and directory of the filespec
static char subdir[sizeof where + dos::MAXFILE];  // where + name

static void usage() {
  dos::printf("\nSCATTER v1.1\n");
  dos::printf("Creates like-named subdirectories for files matching the given filespec,\n");
  dos::printf("and transfers the files to them.\n");
  dos::printf("Usage:  scatter <filespec>\n\n");
  printnotice();
}

// Moves one match into its subdirectory. 0 when the file was copied and the
// source deleted, 2 when the source did not open, 3 when the destination did
// not open, 4 when the copy failed part way (the source is kept and the
// partial copy removed), 5 when the source could not be deleted after its
// copy was made (a read-only file). Each failure is told on standard error.
//
// The subdirectory is named after the part of the shown 8.3 name before its
// dot, in the case of the file's own name where that is the shown name but
// for case (report.txt goes to report): two files never share a shown
// name, so case twins go to folders of their own. Both names are made of
// the characters 8.3 names hold, so the paths built of them are what they
// seem. The copy takes the file's own name whole (fopenin), whatever it
// holds, and its modification time.
static int expand(dos::ffblk* f) {
  char path[sizeof where + 13];

  dos::printf("Expanding: %s%s\n", f->ff_name, ownname(f));
  files++;

  const char* base = f->ff_longname[0] == '\0' ? f->ff_own : f->ff_name;
  int k = 0;
  while (base[k] != '\0' && base[k] != '.' && k < 8) {
    name[k] = base[k];
    k++;
  }
  name[k] = '\0';

  snprintf(subdir, sizeof subdir, "%s%s", where, name);
  // Why the subdirectory could not be made, where that is why the copy
  // cannot be: "" when it was made or was there.
  char unmade[128] = "";
  if (dos::mkdir(subdir) != 0 && strcmp(dos::whyfailed(), "it exists") != 0)
    snprintf(unmade, sizeof unmade, "%s", dos::whyfailed());

  snprintf(path, sizeof path, "%s%s", where, f->ff_name);

  dos::FILE* read = dos::fopen(path, "rb");
  if (read == nullptr) {
    dos::printf("Cannot open read file");
    dos::warn("scatter: cannot open %s%s: %s\n", path, ownname(f), dos::whyfailed());
    return 2;
  }
  dos::FILE* write = dos::fopenin(subdir, f->ff_own, "wb");
  if (write == nullptr) {
    dos::printf("Cannot open write file");
    if (unmade[0] != '\0')
      dos::warn("scatter: cannot make the directory %s: %s\n", subdir, unmade);
    else
      dos::warn("scatter: cannot make %s\\%s%s: %s\n", subdir, f->ff_name, ownname(f),
                dos::whyfailed());
    dos::fclose(read);
    return 3;
  }
  // The copy keeps the source's permission bits from before its first byte,
  // and its date from after its last.
  dos::fcopymode(write, read);
  dos::fkeeptime(write, read);

  // The bytes go in large blocks, all of them, as a loop of fgetc and fputc
  // to the end of the file would move them.
  int failed = dos::fcopy(write, read) < 0;
  if (dos::ferror(read) || dos::ferror(write)) failed = 1;
  if (dos::fclose(read) != 0) failed = 1;
  if (dos::fclose(write) != 0) failed = 1;
  if (failed) {
    dos::removein(subdir, f->ff_own);
    dos::printf("Cannot copy file\n");
    dos::warn("scatter: cannot copy %s%s into %s (%s); it stays where it was\n", path, ownname(f),
              subdir, dos::whyfailed());
    return 4;
  }

  if (dos::remove(path) != 0) {
    dos::warn("scatter: %s%s was copied into %s but not removed: %s\n", path, ownname(f), subdir,
              dos::whyfailed());
    return 5;
  }
  return 0;
}

int scatter_main(int argc, char** argv) {
  dos::ffblk f;

  int asked = linuxoption(argc, argv, "scatter", usage, 0);
  if (asked >= 0) return asked;
  args = getargs(argc, argv);
  if (argc == 1) {
    usage();
    return 0;
  }
  // Switches alone leave nothing to search for (and a record that could not
  // be allocated holds no filespec either).
  const char* filespec = args != nullptr ? getspec(args, 0) : nullptr;
  if (filespec == nullptr) {
    usage();
    return 0;
  }

  char drive[dos::MAXDRIVE];
  char dir[dos::MAXDIR];
  dos::fnsplit(filespec, drive, dir, nullptr, nullptr);
  snprintf(where, sizeof where, "%s%s", drive, dir);

  // fnsplit keeps at most 255 characters of the directory part. A filespec
  // with a longer one would have its matches moved from another directory,
  // so it matches nothing.
  int whole = strchr(filespec + strlen(drive) + strlen(dir), '\\') == nullptr;

  int code = 0;
  dos::printf("\n");
  if (whole && dos::findfirst(filespec, &f, 0) == 0) {
    int failed = expand(&f) != 0;
    while (dos::findnext(&f) == 0) failed |= expand(&f) != 0;
    // A file that could not be moved makes the exit code 2.
    if (failed) code = 2;
  }
  if (files == 1) dos::chdir(subdir);
  if (files == 0) dos::printf(" No matching files\n");
  return code;
}
