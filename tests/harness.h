// Runs the utilities as a user runs them: the real binary, in a machine of
// its own (BRANCHKIT_HOME in a fresh temporary folder, TZ=UTC, HOME there
// too), with keys on standard input, capturing standard output and error.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// The notice that closes every usage screen of the suite.
inline const std::string NOTICE =
    "Copyright (c) 2026 the branchkit developers.\n"
    "Free software under the MIT License: copy, change and share it freely.\n";

struct Result {
  std::string out;
  std::string err;
  int code = -1;  // exit code; 128 + signal if killed
};

// A temporary folder holding one machine: home/ is BRANCHKIT_HOME and HOME,
// and everything else the test makes (host drives, images) goes below it.
class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& dir() const { return dir_; }  // the temporary folder
  std::string path(const std::string& rel) const;  // dir() + "/" + rel
  std::string home() const { return path("home"); }

  // Adds "X: hostpath" to the drive table (a folder or an image file).
  void drive(char letter, const std::string& hostpath);
  // The drive table's text, replacing all that was there.
  void drives_file(const std::string& text);

  // Runs a program of the suite (by its name, "roster") in the host folder
  // cwd with the given arguments and keys. extra_env holds "NAME=value",
  // each replacing a default (TZ=UTC among them) of the same name.
  Result run(const std::string& cwd, const std::string& program,
             const std::vector<std::string>& args, const std::string& keys = "",
             const std::vector<std::string>& extra_env = {}) const;

  std::string state() const;  // the machine state file, "" if none

 private:
  std::string dir_;
  std::string table_;
};

// The machine state as the next run finds it: the current drive ("A"), and
// the current directory of a drive ("\\SUB"); "" where the state has none.
std::string current(const Machine& m);
std::string cwd(const Machine& m, char drive);
// Writes the machine state the next run starts from: where ("A:\\T") is the
// current drive and its current directory, others ("C:\\") set the current
// directories of other drives; a drive not named is at its root.
void use(const Machine& m, const std::string& where, const std::vector<std::string>& others = {});

// Starts a program of the suite as Machine::run does, but with the given
// descriptors as its standard input, output and error, and with the signals
// in ignored set to be ignored, as a shell may leave them. Its pid.
pid_t launch(const Machine& m, const std::string& cwd, const std::string& program,
             const std::vector<std::string>& args, int in, int out, int err,
             const std::vector<int>& ignored = {});
// Waits for a launched program: its exit code, 128 + signal if a signal ended it.
int wait_exit(pid_t pid);

// Runs program in the host folder cwd with nothing on standard input until
// its output shows begun, then sends it sig: its output and exit code.
Result interrupt_when(const Machine& m, const std::string& cwd, const std::string& program,
                      const std::vector<std::string>& args, const std::string& begun, int sig);

// Runs SWEEP in the host folder cwd on the keys given, one at each
// question: before each answer, change() is called with the number of the
// question and the output so far.
Result sweep_answering(const Machine& m, const std::string& cwd,
                       const std::vector<std::string>& args, const std::string& keys,
                       const std::function<void(int, const std::string&)>& change);

// The folder holding the suite's programs.
std::string bindir();

// The words that run a program of the suite in the machine from a shell
// command line of a test's own (in a mount namespace, say): "env -i" with
// the machine's BRANCHKIT_HOME and HOME, TZ=UTC, a plain PATH, and the
// sanitizers' options where set.
std::string shell_env(const Machine& m);

// Runs a shell command (sh -c) with TZ=UTC and MTOOLS_SKIP_CHECK=1; its exit code.
int sh(const std::string& command);
// The same, giving its standard output; the test fails if it does not exit 0.
std::string sh_out(const std::string& command);
// Quotes a string for sh.
std::string q(const std::string& s);

// Makes a FAT image with mkfs.fat (args such as "-F 12 -C" come before the
// file name; blocks is its size in KiB); fails the test if mkfs fails.
void mkfs(const std::string& image, const std::string& args, int kib);

// A file system of whole-second times (ext4 with 128-byte inodes), its
// file beside mnt, loop-mounted at mnt while the object lives; mounted()
// false where the machine cannot mount (not root, no loop devices).
class WholeSecondMount {
 public:
  explicit WholeSecondMount(const std::string& mnt);
  ~WholeSecondMount();
  WholeSecondMount(const WholeSecondMount&) = delete;
  WholeSecondMount& operator=(const WholeSecondMount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string mnt_;
  bool mounted_ = false;
};
// Runs fsck.fat -n on the image; true when it finds it clean.
bool fsck_clean(const std::string& image, std::string* report = nullptr);
// Runs an mtools command line ("mmd -i IMAGE ::/SUB") through sh; with when
// ("YYYY-MM-DD HH:MM:SS", UTC) mtools dates what it makes then. The test
// fails if the command fails.
void mtools(const std::string& command, const std::string& when = "");
// The bytes free on an image, as mdir counts them.
long image_free(const std::string& image);

// Files.
void write_file(const std::string& path, const std::string& contents);
// Writes bytes over a file's own at offset off, as damage to an image is made.
void poke(const std::string& path, uint64_t off, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);  // mkdir -p
// Sets a host file's modification time from "YYYY-MM-DD HH:MM:SS" (UTC).
void set_mtime(const std::string& path, const std::string& when);
// A listing of a host tree: one line per entry, "d name/" or "f name size",
// sorted, paths relative to root.
std::string tree(const std::string& root);
// Seconds since 1970 of "YYYY-MM-DD HH:MM:SS" (UTC).
long long epoch(const std::string& when);

// Text.
std::string upper(std::string s);  // in capitals, as DOS shows a name
// The lines of a text, sorted, each ending in a newline.
std::string sorted_lines(const std::string& text);

// The drives a test runs on: a host folder, a FAT image, an exFAT card.
enum DriveKind : int { kHostFolder = 0, kFatImage = 1, kExfatCard = 2 };
inline constexpr int kDriveKinds[] = {kHostFolder, kFatImage, kExfatCard};

// One drive to work on, current at its root: C: on the host folder c/, or
// A: on an image a.img beside it: a FAT image made by mkfs.fat with
// mkfs_args, of kib KiB, or an exFAT card made by mkfs.exfat (of kib KiB, 8
// MiB at least). It is filled through the matching means: host files, modes
// and times; mtools; the FUSE driver, through which a card's entries are
// made in their order when a run or a look at the card first needs them.
// Paths are below the root, "SUB/F.TXT"; a date is "YYYY-MM-DD HH:MM:SS".
// Every run starts in the host folder.
struct Disk {
  Machine m;
  bool image;        // a FAT image or an exFAT card
  bool card;         // an exFAT card
  std::string host;  // the folder of drive C:
  std::string img;   // the image of drive A:, when image
  char letter;       // the drive worked on, 'A' or 'C'

  // kind: a DriveKind (false and true: a host folder, a FAT image).
  explicit Disk(int kind, const std::string& mkfs_args = "-F 12 -C", int kib = 1440);

  // The machine state: where the next run starts (as harness::use), and
  // where the last one left the current drive and a drive's directory.
  void use(const std::string& where, const std::vector<std::string>& others = {}) const;
  std::string current() const;
  std::string cwd(char drive) const;

  // A directory, dated when given; a host directory gets its date again
  // before every run, as making its entries changes it.
  void md(const std::string& rel, const std::string& when = "");
  // A file with the given contents, dated when given.
  void put(const std::string& rel, const std::string& data, const std::string& when = "");
  // put in two steps, for contents made otherwise (a sparse file): the host
  // file to fill, then the file put on the drive and dated.
  std::string stage(const std::string& rel) const;
  void place(const std::string& rel, const std::string& when = "");
  // Attributes on the image ("+h", "+s", "+r", "+a"), through mattrib.
  void attrib(const std::string& flags, const std::string& rel);
  // Read-only: mattrib +r on the image, mode 0444 on a host.
  void read_only(const std::string& rel);
  // Builds the image from lines of a small script, in order (mtools puts
  // new entries into the first free slot, so the order of the lines is the
  // order of the directory): "DIR/" makes a directory, "FILE 123" a file of
  // 123 bytes, "+h PATH" or "+r PATH" sets an attribute, "label NAME" the
  // volume label.
  void fill(const std::vector<std::string>& script);

  std::string get(const std::string& rel) const;  // a file's contents
  // Every entry, hidden ones included, one a line, sorted: directories end
  // in a slash. listing() gives a host folder's names in capitals, as DOS
  // shows them; entries() as the host has them.
  std::string listing() const;
  std::string entries() const;
  std::string img_path(const std::string& rel) const;  // "::/" + rel, quoted for sh

  // Runs a program of the suite in the host folder, or in its subfolder
  // below ("WORK") when given.
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::string& keys = "", const std::string& below = "") const;
  // On an image, fsck.fat -n (fsck.exfat -n on a card) must find it clean;
  // a host folder has nothing to check.
  void expect_clean() const;
  // The card made, with every entry put on it since; a card that cannot be
  // mounted here fails the test.
  void ready() const;

 private:
  std::string names(bool dos) const;
  std::vector<std::pair<std::string, std::string>> dirtimes_;  // host folder, date
  // A card's entries, in order, until ready() puts them there.
  struct Op {
    std::string rel, when;
    bool dir;
  };
  mutable std::vector<Op> ops_;
  mutable bool built_ = false;
  int kib_ = 0;
};

// True where the test runs on a card and this machine cannot make one (no
// FUSE driver on a loop device): the test skips.
bool no_card_here(int kind);
// Of the drive kinds given, those this machine can make; and a kind's name
// for a test's trace.
std::vector<int> kinds_here(const std::vector<int>& kinds);
const char* kind_label(int kind);

// Names the instances of a suite run on both kinds of drive, with
// testing::Values(false, true) for image: "HostFolder" and "FatImage".
std::string drive_kind(const testing::TestParamInfo<bool>& info);
std::string kind_name(const testing::TestParamInfo<int>& info);

}  // namespace harness
