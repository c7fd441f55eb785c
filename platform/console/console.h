// The console as the rest of the platform sees it (console/): the live
// count and what it counts, and the points where held output is written.
// The utilities reach the console through dos.h alone.
#pragma once

#include <cstdint>
#include <string>

namespace dos::detail {

// What the console asks of the layers above it, which the machine sets as
// the program starts: the drives' writes made before a key is waited for;
// the end of a run whose output cannot be written (it does not return);
// the set-up of how a run ends, at the first output.
struct ConsoleCalls {
  void (*flush_drives)() = nullptr;
  void (*fail)(const std::string& message) = nullptr;
  void (*prepare_end)() = nullptr;
};
extern ConsoleCalls console_calls;

// The console's side (console.cpp). A tick, at every print and walking
// service call, writes output that has waited long enough and keeps the
// live count; console_finish writes the output held (with check, a failure
// is fatal), erases the count and puts the terminal back.
struct Progress {
  uint64_t dirs = 0;     // directories read
  uint64_t entries = 0;  // entries found by searches
  uint64_t written = 0;  // bytes written to files through streams
};
extern Progress progress;
void console_tick();
// Tells on standard error, once at the end of a run on a terminal, how many
// folders its walks did not enter because their names have an extension.
void report_unentered();
void console_finish(bool check);
// Ends the line the output left open on a terminal (a question a signal
// ended the run at).
void end_open_line();
// At the start of every service call that changes a drive: writes the output
// held (but to a terminal, where the clock rules), so that a tool's word
// about a change is out before the change; where it cannot be, the run ends
// (a signal, or fatal) and the change is not made.
void before_change();
// Called once, at the first change a run makes (set by the machine: where
// the run works, said to the user).
extern void (*first_change)();
// The code page in which output shows the bytes of 8.3 names that are no
// UTF-8: that of the drive whose names are being shown (850 where the
// drive has none of its own). The services set it as they search and name
// directories of a drive.
void show_codepage(int cp);
// At the start of a tool's run: the terminal on standard input stops
// echoing keys (see keys.cpp).
void keys_from_start();

}  // namespace dos::detail
