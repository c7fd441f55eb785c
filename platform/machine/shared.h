// What the machine's files share among themselves (see machine.h for what
// the services use): the machine's files and folders, the drive table's
// drives, the start rule's host paths and the state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace dos::detail {

// Says message on standard error, after the program's name.
void say(const std::string& message);

// files.cpp
std::string trim(const std::string& s);
// The whole text of a file; *found false where it cannot be opened. A file
// longer than most bytes gives "" and *whole false.
std::string read_text(const std::string& path, bool* found, size_t most = SIZE_MAX,
                      bool* whole = nullptr);
std::vector<std::string> lines_of(const std::string& text);
std::string home_dir();
std::string machine_dir();
// Replaces file by one holding text, whole or not at all. 0, or the errno
// of the step that failed.
int write_atomically(const std::string& file, const std::string& text);
void make_machine_dir(const std::string& dir);
std::string physical(const std::string& path);

// table.cpp: drive d of m as the table line at where names it.
void set_drive(Machine& m, int d, const std::string& host, const std::string& where);

// dirs.cpp: the root as it was opened, where a start goes down through it
// perhaps unlisted (Dir::whole).
std::shared_ptr<Dir> root_passing(int d);

// start.cpp
std::shared_ptr<Dir> host_dir(int d, const std::string& rel, bool* whole);
size_t full_length(const Dir& dir);
bool holds(const std::string& root, const std::string& path);

// session.cpp: the file of this run's session's state (home/state where the
// run has no session), and the removal of the states of sessions that ended.
std::string state_file(const std::string& home);
void clean_sessions(const std::string& home);

// state.cpp
extern std::string loaded_state;  // the state file's text as this run found it
void save_state();
// A run a signal ends leaves no folder for the shell to follow: the empty
// file the shell functions made for one (BRANCHKIT_CDFILE) is removed, as
// the function that made it ends with the run, before its own clean-up.
void drop_cdfile();
void load_seals(Machine& m);

}  // namespace dos::detail
