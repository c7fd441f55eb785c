// The machine: its drive table, the current drive and the current directory
// of each drive, and the state that outlives a run.
//
// A machine is a folder (BRANCHKIT_HOME, else $XDG_CONFIG_HOME/branchkit,
// else ~/.config/branchkit) holding the drive table "drives" and the state
// "state". The machine is loaded on the first service call and its state is
// saved when the program ends normally.
#pragma once

#include <signal.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/console/console.h"
#include "platform/drive.h"
#include "platform/signals.h"

namespace dos::detail {

// Reports a failure of the platform on standard error, prefixed with the
// program's name, and ends the program with exit code 2 without saving the
// machine state. Fuzz targets may set fatal_hook to throw instead.
[[noreturn]] void fatal(const std::string& message);
extern void (*fatal_hook)(const std::string& message);

// How a run ends. Whatever ends it (the end of main, exit(), fatal(), a
// signal), what the drives hold in memory is written first, and the
// terminal is put back as it was. SIGINT, SIGTERM, SIGHUP and SIGPIPE (each
// unless ignored when the run began) are caught and end the run at its next
// safe point with that signal's own exit status: the start of a search, a
// directory change, or the wait for a key, never between the writes of one
// change. A run ended so does not save the machine state, as its current
// directories are where its walk stood, not where it meant to leave them.
// A run that reached its end saves it, and a signal that came during its
// last steps gives the exit status still.
//
// prepare_end sets this up once; the first service call and the first
// output do it.
void prepare_end();
[[noreturn]] void end_by_signal(int sig);
// At the start of a service call that walks or changes something.
inline void service() {
  safe_point();
  console_tick();
}
// Writes what every drive opened holds in memory.
void flush_drives();

struct DriveSlot {
  bool present = false;
  // The table's host path: a folder or an image file. A folder's is made
  // physical (links resolved) when the drive is first used: see resolve().
  std::string host;
  bool resolved = false;
  bool image = false;
  int partition = 0;   // the partition of a disk image that is the drive; 0: as found;
                       // -1: the volume at the disk's first sector
  std::string place;   // where that partition lay when mounted (Drive::place)
  int codepage = 850;  // the code page of an image's 8.3 names
  // Why the folder or image is not there (an SD card unplugged), "" when
  // it is: such a drive stops only a run that uses it.
  std::string missing;
  std::unique_ptr<Drive> drive;  // opened on first use
  // An image's record from the last run (see Drive::seal), from the
  // machine's file "volumes"; kept as it is for a drive this run leaves.
  std::string seal;
  std::string cwd;  // DOS path below the root: "" or "\WORK\SRC"
  // A host drive's current directory as the state names it, by its host
  // path below the root ("/Long Folder A/src"); where given, it is what
  // cwd_of resolves, and cwd is only its DOS path of the last run.
  std::string cwd_host;
  std::shared_ptr<Dir> cwd_dir;  // the current directory, once resolved
  std::shared_ptr<Dir> root;
  // Directories opened in this run, by DOS path; recent keeps the last few
  // alive so that a walk reads each directory once.
  std::unordered_map<std::string, std::weak_ptr<Dir>> dirs;
  std::deque<std::shared_ptr<Dir>> recent;
};

struct Machine {
  std::string home;     // the machine folder
  DriveSlot slots[26];  // A to Z
  int current = 2;      // 0 = A
  std::string start;    // host directory this run started in
  bool had_state = false;
  std::string last_start;   // host directory the last run started in
  bool keep_state = false;  // the run leaves the state file as it found it
  // The current directory of the current drive as the run found it, once
  // it was first looked at: where the run works, whatever its walk enters.
  std::shared_ptr<Dir> started_in;
};

// The machine, loaded on first use.
Machine& machine();
// How the machine loads: as a utility needs it, unless the companion asks
// otherwise before the first use (load_machine, companion.h).
struct Loading {
  // A start folder outside every host drive (or too deep for DOS) leaves the
  // current drive as the state has it instead of ending the run, so that
  // drives can be shown and chosen from anywhere.
  bool anywhere = false;
  // The drive table is all the run needs: a drive whose folder or image is
  // gone is read as in the table, to be taken out; no start rule runs and
  // no state is saved.
  bool table_only = false;
  // The run leaves the state file as it found it.
  bool keep_state = false;
  // A tool's run, which may ask: from its start the terminal echoes no key.
  bool asks = true;
};
// How the machine was loaded (a tool's run, or the companion's).
const Loading& loading();
// Sets how the machine loads on first use; false where it is loaded already.
bool load_machine(const Loading& how);
// True once machine() has loaded it.
bool machine_loaded();

// The drive of a slot, opened on first use; null for a drive not in the table.
Drive* drive_of(int d);
// The root and the current directory of a drive that is present.
std::shared_ptr<Dir> root_of(int d);
std::shared_ptr<Dir> cwd_of(int d);
// Opens the subdirectory parent.entries[i], through the drive's cache;
// passing: one a start goes down through, which may stay unlisted
// (Dir::whole).
std::shared_ptr<Dir> subdir(int d, const std::shared_ptr<Dir>& parent, size_t i,
                            bool passing = false);
// dir, listed whole where a start only passed through it: what reads a
// directory's entries reads them of a directory given by this, root_of,
// cwd_of or subdir.
std::shared_ptr<Dir> listed(int d, std::shared_ptr<Dir> dir);
// Forgets a removed directory.
void forget_dir(int d, const std::string& path);
// The slot's host path, a folder's made physical first if it is not yet.
const std::string& resolve(DriveSlot& s);
// The host path of a directory of a host drive.
std::string host_path(int d, const Dir& dir);
// The host drive whose root holds the physical host path path nearest (the
// longest such root, its length in *root_len); -1 where none does.
int drive_holding(const std::string& path, size_t* root_len);

// Reads a drive table or state text; errors go to fatal() with file:line.
// Exposed for the fuzz targets.
void parse_drive_table(Machine& m, const std::string& text, const std::string& file);
void parse_state(Machine& m, const std::string& text, const std::string& file);

// The drive table as the companion command changes it: the table file's
// lines, or the embedded default when there is none, with one drive added
// or taken away; written atomically. Errors go to fatal().
void mount_drive(int d, const std::string& host, int partition = 0, int codepage = 850);
void unmount_drive(int d);

}  // namespace dos::detail
