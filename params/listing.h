// The listing line ROSTER and SWEEP print for a found entry: the 8.3 name
// split into name and extension, the 12-hour time, the month-day-year date
// with a two-digit year, the entry's directory below the starting directory
// of the walk, and the full line of a file.
#pragma once

#include "platform/dos.h"

// The levels a walk's directory stack holds: the starting directory and 31
// below it.
constexpr int MAXLEVELS = 32;

struct LISTLINE {
  char name[9];             // the part of the name before its first dot
  char ext[4];              // the part after it; empty when the name has none
  int hours;                // 1 to 12
  int minutes;              // 0 to 59
  char ampm;                // 'A' before noon, 'P' from noon on
  int month;                // 1 to 12
  int day;                  // 1 to 31
  int year;                 // the last two digits
  char path[dos::MAXPATH];  // "\SRC\LIB"; empty for the starting directory
};

// Splits an 8.3 name at its first dot into name and extension.
void splitname(const char* ffname, char* name, char* ext);
// The packed time as hours on the 12-hour clock, minutes and 'A' or 'P'.
void linetime(unsigned ftime, int* hours, int* minutes, char* ampm);
// The packed date as month, day and the last two digits of the year.
void linedate(unsigned fdate, int* month, int* day, int* year);
// The directory depth levels below the starting directory, from the names
// in s[0] to s[depth-1]: a backslash before each name.
void linepath(const dos::ffblk* s, int depth, char* path);

// Fills l for the entry f found depth levels below the starting directory,
// with s the walk's directory stack. Gives 0 for the entries "." and "..",
// which are never listed, else 1.
int makeline(const dos::ffblk* f, const dos::ffblk* s, int depth, LISTLINE* l);
// Prints the full line of a file: name, extension, size, date, time, path.
void printfileline(const dos::ffblk* f, const LISTLINE* l);

// One step of the depth-first walk over a directory stack s of MAXLEVELS
// records: finds the next subdirectory of the current directory (level
// depth) and changes into it. forward is 1 when the walk has just arrived in
// this directory, which begins its search; 0 when it comes back from a
// subdirectory, which goes on with the search of s[depth]. Only entries
// without an extension, not "." or "..", whose attribute byte is exactly the
// directory bit are entered. One that would lie deeper than the stack
// reaches, or that cannot be entered, is passed over. Gives 0 when it
// changed into s[depth].ff_name, non-zero when this level has no further
// subdirectory.
int nextsubdir(dos::ffblk* s, int depth, int forward);

// Moves the walk on from the directory at level *depth: down into its next
// subdirectory (*depth grows, *forward becomes 1), or, when it has none, up
// to its parent by ".." (*depth falls, *forward becomes 0). Leaving level 0
// ends the walk (*depth becomes -1) without leaving the starting directory.
void walkon(dos::ffblk* s, int* depth, int* forward);

// The entry's own name where it is shown by an alias, for the line that
// tells what a tool does to it: two blanks and the name in double quotes,
// control characters and quotes escaped as C escapes them, so that a name
// holding a newline cannot pass for another line. "" for an entry whose name
// is its 8.3 name, whose lines stay as they are. The text lasts until the
// next call.
const char* ownname(const dos::ffblk* f);

// Tells once a run, on standard error, that a walk passed over the
// subdirectory name of the current directory because it lies deeper than
// the directory stack reaches: what the walk prints covers less than the
// branch.
void toodeep(const char* name);

// Says on standard error, once for each, that the walk could not enter the
// subdirectory name of the current directory, and why; counts them in
// unentered, so that a tool that could not do all it set out to do (SWEEP)
// ends with exit code 2.
void cannotenter(const char* name);
extern unsigned unentered;
