// CLEAR: overwrites every plain file that matches a filespec with fixed
// byte patterns, in blocks of 16384 bytes prepared once, over all the room
// the file holds on its disk, and then deletes it. The default method writes one pass of (i mod
// 256) XOR 0x55; /A writes three passes of 0x55 followed by 0xAA.

#include <cstdio>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

constexpr int BLOCK = 16384;

static ARGS* args;  // the command line; lives until the program ends

static void usage() {
  dos::printf("\nCLEAR v1.0\n");
  dos::printf("Irreversibly clears a file's contents and deletes it.\n\n");
  dos::printf("Usage:  CLEAR <filespec> [/A]\n");
  dos::printf("Switches:\n");
  dos::printf("   /A   Use advanced, three-pass clearing method\n\n");
  dos::printf("Example:\n");
  dos::printf("   CLEAR C:\\OLD\\*.DOC /A\n");
  dos::printf("This statement will clear all files with the DOC extension in the\n");
  dos::printf("directory C:\\OLD using the advanced method.\n\n");
  printnotice();
}

// Writes block again and again from the start of the file until the
// position reaches extent, the last time only as much of it as reaches
// there, and commits the stretch to the medium before the next one starts,
// as shred does per pass: left in the operating system's cache, the
// stretches of a file would reach the disk as one write of the last
// pattern. 0 when the stretch is complete and committed; -1 when a write
// or the commit fails or a write does not move the position on, which ends
// the clearing of the file instead of repeating the block without end.
// The last stretch of a file is on the medium when this returns (last): a
// "Done." says so.
static int stretch(dos::FILE* infile, const unsigned char* block, long long extent, int last) {
  if (dos::fseek(infile, 0, SEEK_SET) != 0) return -1;
  long long pos = dos::ftell(infile);
  while (pos < extent) {
    if (pos < 0) return -1;
    size_t n = extent - pos < BLOCK ? static_cast<size_t>(extent - pos) : BLOCK;
    if (dos::fwrite(block, 1, n, infile) != n) return -1;
    long long next = dos::ftell(infile);
    if (next <= pos) return -1;
    pos = next;
  }
  if (dos::ferror(infile)) return -1;
  return (last ? dos::fsync(infile) : dos::fcommit(infile)) == 0 ? 0 : -1;
}

int clear_main(int argc, char** argv) {
  unsigned char abuffer[BLOCK];
  unsigned char zbuffer[BLOCK];
  int passes;
  int single;
  long long size;
  char drive[dos::MAXDRIVE];
  char dir[dos::MAXDIR];
  char thispath[dos::MAXDRIVE + dos::MAXDIR + 13];  // drive, directory and an 8.3 name
  dos::ffblk ffb;
  dos::FILE* infile;
  int failures = 0;  // files not cleared, or cleared but not deleted

  int asked = linuxoption(argc, argv, "clear", usage, 1);
  if (asked >= 0) return asked;
  args = getargs(argc, argv);
  if (!validparams(args, "A", 1, 1, 0, 1)) {
    slashhint(argc, argv, "branchkit clear");
    usage();
    return 1;
  }

  memset(zbuffer, 0xAA, sizeof zbuffer);
  if (switchset(args, "A")) {
    dos::printf("Using advanced clearing method...\n");
    passes = 3;
    single = 0;
    memset(abuffer, 0x55, sizeof abuffer);
  } else {
    passes = 1;
    single = 1;
    for (int i = 0; i < BLOCK; i++) abuffer[i] = static_cast<unsigned char>((i % 256) ^ 0x55);
  }

  const char* filespec = getspec(args, 0);
  dos::fnsplit(filespec, drive, dir, nullptr, nullptr);

  // fnsplit keeps at most 255 characters of the directory part. A filespec
  // with a longer one would have its matches opened in another directory
  // (a file of the same name there would be cleared), so it matches nothing.
  int whole = strchr(filespec + strlen(drive) + strlen(dir), '\\') == nullptr;
  if (!whole || dos::findfirst(filespec, &ffb, 0) != 0) {
    dos::puts("No matching files");
    return 0;
  }
  do {
    snprintf(thispath, sizeof thispath, "%s%s%s", drive, dir, ffb.ff_name);
    infile = dos::fopen(thispath, "r+b");
    if (infile == nullptr) {
      dos::printf("%s - Unable to CLEAR this file\n", ffb.ff_name);
      dos::warn("clear: cannot open %s%s: %s\n", thispath, ownname(&ffb), dos::whyfailed());
      failures++;
      continue;
    }
    dos::fseek(infile, 0, SEEK_END);
    size = dos::ftell(infile);
    // The overwrite reaches what the file holds on its disk (the rest of
    // the cluster or block it ends in), never more: a full disk does not
    // stop it, and the file is cut back to its own length after it, so a
    // file kept is never longer than it was.
    long long extent = dos::fextent(infile);
    int failed = size < 0 || extent < size;
    for (int pass = 0; pass < passes && !failed; pass++) {
      dos::printf("\rClearing %s%s, Pass %i", ffb.ff_name, ownname(&ffb), pass + 1);
      int last = pass == passes - 1;
      failed = stretch(infile, abuffer, extent, last && single) != 0;
      if (!failed && !single) failed = stretch(infile, zbuffer, extent, last) != 0;
    }
    if (size >= 0 && dos::fchsize(infile, size) != 0) failed = 1;
    if (dos::fclose(infile) != 0) failed = 1;
    if (failed) {
      dos::printf("\rClearing %s%s, write failed; file kept\n", ffb.ff_name, ownname(&ffb));
      dos::warn("clear: could not overwrite %s%s to its end (%s); it is kept, not cleared whole\n",
                thispath, ownname(&ffb), dos::whyfailed());
      failures++;
      continue;
    }
    dos::printf("\rClearing %s%s, Done.     \n", ffb.ff_name, ownname(&ffb));
    if (dos::remove(thispath) != 0) {
      dos::warn("clear: %s%s was overwritten but not deleted: %s\n", thispath, ownname(&ffb),
                dos::whyfailed());
      failures++;
    }
  } while (dos::findnext(&ffb) == 0);
  // A file that could not be cleared and deleted makes the exit code 2.
  return failures > 0 ? 2 : 0;
}
