// SIZE: for every subdirectory directly within a directory, the bytes its
// whole branch holds and its share of the disk's clusters, three to a row;
// then the drive's free space and the totals of the directory's branch.
//
// The branch is walked depth first over a stack of 32 directory searches,
// one per level, each resumed where it stopped when the walk comes back up.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "params/listing.h"
#include "params/notice.h"
#include "params/options.h"
#include "params/params.h"
#include "platform/dos.h"

// Levels of the directory stack: the walk stands at levels 0 to 31 below
// the given directory and enters no directory deeper than that.
constexpr int STACKDEPTH = 32;

static ARGS* args;  // the command line; lives until the program ends

// What the walk counts. Byte figures and cluster counts are 64-bit so that
// today's disks do not wrap them; the branch totals are double precision,
// which holds every whole number of bytes a disk can have exactly.
static int64_t bytes_cluster;
static uint64_t dirsize;       // bytes in the top-level subdirectory being walked
static uint64_t dirclusters;   // clusters in it
static double branchsize;      // bytes in the whole branch of the given directory
static double branchclusters;  // clusters in it

static void usage() {
  dos::printf("\nSIZE v1.1\n\n");
  dos::printf("Shows total bytes and percentage-of-disk used by all subdirectories within\n");
  dos::printf("the specified directory.\n\n");
  dos::printf("Usage:  SIZE <dirname> (use \".\" for current directory)\n\n");
  printnotice();
}

// Counts one entry of s bytes at the given depth. Every entry takes its
// bytes divided by the cluster size plus one clusters; entries at depth 0
// count towards the branch totals only.
static void countentry(uint64_t s, int depth) {
  uint64_t c = s / static_cast<uint64_t>(bytes_cluster) + 1;
  if (depth > 0) {
    dirsize += s;
    dirclusters += c;
  }
  branchsize += static_cast<double>(s);
  branchclusters += static_cast<double>(c);
}

// part * 100 / whole, truncated toward zero; 0 for a drive that reports no
// space at all (some host file systems do), where DOS would divide by zero.
static int percent(double part, double whole) {
  if (whole <= 0) return 0;
  return static_cast<int>(part * 100.0 / whole);
}
static int clusterpercent(uint64_t clusters, uint32_t nclus) {
  if (nclus == 0) return 0;
  return static_cast<int>(clusters * 100 / nclus);
}

static bool isdots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The entry of a finished top-level subdirectory, three to a row.
static void printentry(const char* name, uint32_t nclus, int* linesync) {
  dos::printf("%-8s%10llu%3i%%    ", name, static_cast<unsigned long long>(dirsize),
              clusterpercent(dirclusters, nclus));
  if (++*linesync == 3) {
    dos::printf("\n");
    *linesync = 0;
  }
  dirsize = dirclusters = 0;
}

int size_main(int argc, char** argv) {
  int asked = linuxoption(argc, argv, "size", usage, 0);
  if (asked >= 0) return asked;
  args = getargs(argc, argv);
  if (!validparams(args, "pb", 1, 1, 0, 1)) {
    slashhint(argc, argv, "branchkit size");
    usage();
    return 0;
  }
  int use_root = 0;
  char* kdir = getspec(args, 0);
  int origdrv = dos::getdisk();
  if (kdir[0] != '\0' && kdir[1] == ':')
    dos::setdisk(toupper(static_cast<unsigned char>(kdir[0])) - 'A');

  // Drive figures of the measured drive.
  dos::fatinfo diskinfo;
  dos::getfatd(&diskinfo);
  uint64_t avail = uint64_t{diskinfo.fi_sclus} * diskinfo.fi_bysec * diskinfo.fi_nclus;
  bytes_cluster = int64_t{diskinfo.fi_sclus} * diskinfo.fi_bysec;
  if (bytes_cluster == 0) bytes_cluster = 1;  // a drive that reports no figures
  dirsize = dirclusters = 0;
  int linesync = 0;
  branchsize = branchclusters = 0;
  int drive = dos::getdisk();
  dos::dfree free;
  dos::getdfree(drive + 1, &free);
  uint64_t diskfree = uint64_t{free.df_avail} * free.df_bsec * free.df_sclus;
  float favail = static_cast<float>(avail);
  float fdiskfree = static_cast<float>(diskfree);
  int pavail = percent(fdiskfree, favail);

  // The given directory, or the root when it cannot be entered.
  char origdir[dos::MAXPATH] = {};
  dos::getcwd(origdir, sizeof origdir);
  if (dos::chdir(kdir) != 0) {
    dos::chdir("\\");
    use_root = 1;
  }

  // The walk. "." is passed over and ".." counted, found by their names, so
  // that a root, which has neither, is measured like any other directory.
  dos::ffblk f[STACKDEPTH];
  int depth = 0;
  int newdir = 1;
  while (depth >= 0) {
    int found;
    if (newdir) {
      found = dos::findfirst("*.*", &f[depth], 0xFF) == 0;
      newdir = 0;
    } else {
      // Back from a subdirectory: its own entry counts here.
      countentry(f[depth].ff_fsize, depth);
      found = dos::findnext(&f[depth]) == 0;
    }
    while (found) {
      const dos::ffblk& e = f[depth];
      if (strcmp(e.ff_name, ".") == 0) {
        // passed over uncounted
      } else if (e.ff_attrib == dos::FA_DIREC && !isdots(e.ff_name) && depth + 1 < STACKDEPTH) {
        // A top-level subdirectory's totals need no order: where the drive
        // counts its branch at once, it is not walked, and its entry and
        // its own entry here count as on the way back from it.
        dos::branchcount counted;
        if (depth == 0 && dos::countbranch(e.ff_name, STACKDEPTH - 1,
                                           static_cast<uint64_t>(bytes_cluster), &counted) == 0) {
          dirsize = counted.bytes;
          dirclusters = counted.clusters;
          branchsize += static_cast<double>(counted.bytes);
          branchclusters += static_cast<double>(counted.clusters);
          printentry(e.ff_name, diskinfo.fi_nclus, &linesync);
          countentry(e.ff_fsize, depth);
          found = dos::findnext(&f[depth]) == 0;
          continue;
        }
        if (dos::chdir(e.ff_name) == 0) {
          depth++;
          newdir = 1;
          break;
        }
        dos::printf("chdir error");  // and the directory is passed over
        dos::warn("size: cannot enter %s: %s\n", e.ff_name, dos::whyfailed());
      } else {
        if (e.ff_attrib == dos::FA_DIREC && !isdots(e.ff_name)) toodeep(e.ff_name);
        countentry(e.ff_fsize, depth);
      }
      found = dos::findnext(&f[depth]) == 0;
    }
    if (newdir) continue;

    // This level is exhausted.
    dos::chdir("..");
    depth--;
    if (depth == 0) printentry(f[0].ff_name, diskinfo.fi_nclus, &linesync);
  }

  // The closing report.
  for (char* c = kdir; *c != '\0'; c++)
    *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
  const char* label = use_root ? "ROOT" : kdir;
  int branchpercentdisk = percent(branchclusters, diskinfo.fi_nclus);
  dos::printf("\n");
  if (linesync != 0) dos::printf("\n");
  dos::printf("Drive %c: has %llu bytes free of %llu available (%i%%)\n", 'A' + drive,
              static_cast<unsigned long long>(diskfree), static_cast<unsigned long long>(avail),
              pavail);
  dos::printf("[%s] contains %.0f bytes using %.0f clusters\n", label, branchsize, branchclusters);
  dos::printf("(%i%c of %u total clusters available on disk)\n", branchpercentdisk, '%',
              diskinfo.fi_nclus);

  dos::setdisk(origdrv);
  dos::chdir(origdir);
  return 0;
}
