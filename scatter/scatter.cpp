// SCATTER: gives every plain file that matches a filespec a subdirectory of
// its own, named after the file's base name, and moves the file into it by
// copying it byte by byte and deleting the source. When exactly one file
// matched, that subdirectory becomes the current directory of its drive.
//
// Everything happens in the directory the filespec names: the subdirectory
// is made there and the source is opened and deleted there.

#include <cctype>
#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

static ARGS* args;  // the command line; lives until the program ends

static unsigned files = 0;                       // matches handed to expand in this run
static char name[256];                           // base name of the match being handled
static char where[dos::MAXDRIVE + dos::MAXDIR];  // drive and directory of the filespec
static char subdir[sizeof where + sizeof name];  // where + name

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
// The subdirectory is named after the file's own base name, its own name up
// to its last dot (IMG_20240102_000123.jpg goes into IMG_20240102_000123,
// Long report.txt into Long report): files of one own base share a folder,
// as DOS files of one base do. Where that base is empty or holds a
// character a DOS path cannot take as itself (a backslash, a colon, a
// slash, a wildcard, a control), the part of the shown 8.3 name before its
// dot names it instead, as those are made of the characters 8.3 names hold:
// the paths built of the names are what they seem. The copy takes the
// file's own name whole (fopenin), whatever it holds, and its modification
// time.
// True when the file is one of case twins of a folder that tells case
// apart (notes.txt beside NOTES.TXT): its own name is an 8.3 name but for
// case, and yet it is shown by an alias. Twins keep folders of their own,
// named by their aliases.
static int twin(const dos::ffblk* f) {
  char upper[sizeof f->ff_own];
  size_t n = strlen(f->ff_own);
  if (n == 0 || n > 12) return 0;
  for (size_t i = 0; i <= n; i++)
    upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(f->ff_own[i])));
  const char* dot = strchr(upper, '.');
  size_t base = dot != nullptr ? static_cast<size_t>(dot - upper) : n;
  if (base == 0 || base > 8 ||
      (dot != nullptr && (strchr(dot + 1, '.') != nullptr || n - base - 1 > 3)))
    return 0;
  return strcmp(upper, f->ff_name) != 0;
}

static int expand(dos::ffblk* f) {
  char path[sizeof where + 13];

  dos::printf("Expanding: %s%s\n", f->ff_name, ownname(f));
  files++;

  const char* own = f->ff_own[0] != '\0' ? f->ff_own : f->ff_name;
  const char* dot = strrchr(own, '.');
  size_t k = dot != nullptr ? static_cast<size_t>(dot - own) : strlen(own);
  int plain = k > 0 && k < sizeof name && !twin(f);
  for (size_t i = 0; i < k && plain; i++) {
    unsigned char c = static_cast<unsigned char>(own[i]);
    plain = c >= 0x20 && c != 0x7F && strchr("\\:/*?", c) == nullptr;
  }
  if (plain) {
    memcpy(name, own, k);
    name[k] = '\0';
  } else {
    k = 0;
    while (f->ff_name[k] != '\0' && f->ff_name[k] != '.' && k < 8) {
      name[k] = f->ff_name[k];
      k++;
    }
    name[k] = '\0';
  }

  snprintf(subdir, sizeof subdir, "%s%s", where, name);
  // Why the subdirectory could not be made, where that is why the copy
  // cannot be: "" when it was made or was there.
  char unmade[128] = "";
  if (dos::mkdir(subdir) != 0 && !dos::failedexists())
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
