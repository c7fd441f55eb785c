// Runs the utilities as a user runs them: the real binary, in a machine of
// its own (BRANCHKIT_HOME in a fresh temporary folder, TZ=UTC, HOME there
// too), with keys on standard input, capturing standard output and error.
#pragma once

#include <string>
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
  // cwd with the given arguments and keys. extra_env holds "NAME=value".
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

// The folder holding the suite's programs.
std::string bindir();

// Runs a shell command (sh -c) with TZ=UTC and MTOOLS_SKIP_CHECK=1; its exit code.
int sh(const std::string& command);
// The same, giving its standard output; the test fails if it does not exit 0.
std::string sh_out(const std::string& command);
// Quotes a string for sh.
std::string q(const std::string& s);

// Makes a FAT image with mkfs.fat (args such as "-F 12 -C" come before the
// file name; blocks is its size in KiB); fails the test if mkfs fails.
void mkfs(const std::string& image, const std::string& args, int kib);
// Runs fsck.fat -n on the image; true when it finds it clean.
bool fsck_clean(const std::string& image, std::string* report = nullptr);

// Files.
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);  // mkdir -p
// Sets a host file's modification time from "YYYY-MM-DD HH:MM:SS" (UTC).
void set_mtime(const std::string& path, const std::string& when);
// A listing of a host tree: one line per entry, "d name/" or "f name size",
// sorted, paths relative to root.
std::string tree(const std::string& root);

}  // namespace harness
