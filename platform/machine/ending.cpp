// How a run ends (see machine.h): fatal(), the signals that end a run, and
// what every end does first: the drives written, the terminal put back,
// the state saved where the run reached its end.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/console/console.h"
#include "platform/machine.h"
#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

[[noreturn]] void reraise(int sig) {
  drop_cdfile();
  raise_default(sig);
  _exit(128 + sig);
}

void end_of_run() {
  flush_drives();
  report_unentered();
  console_finish(true);
  if (machine_loaded()) save_state();
  if (caught) reraise(caught);
}

}  // namespace

void (*fatal_hook)(const std::string& message) = nullptr;

// What the console asks of the machine (see ConsoleCalls), set as the
// program starts.
namespace {
const bool console_calls_set =
    (console_calls = {flush_drives, [](const std::string& m) { fatal(m); }, prepare_end}, true);
}  // namespace

std::string program_name() {
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name.empty() ? "branchkit" : name;
}

void say(const std::string& message) {
  std::string line = program_name() + ": " + message + "\n";
  if (::write(2, line.data(), line.size()) < 0) {
    // Nothing more can be said.
  }
}

void fatal(const std::string& message) {
  if (fatal_hook != nullptr) fatal_hook(message);
  // A failure while the drives are written on the way out is said too,
  // and ends the run at once.
  static bool failing = false;
  if (!failing) {
    failing = true;
    console_finish(false);
    say(message);
    flush_drives();
  } else {
    say(message);
  }
  _exit(2);
}

void prepare_end() {
  static bool done = false;
  if (done) return;
  done = true;
  on_signal_end = end_by_signal;
  catch_ending_signals();
  atexit(end_of_run);
}

void end_by_signal(int sig) {
  flush_drives();
  console_finish(false);
  end_open_line();
  reraise(sig);
}

void flush_drives() {
  if (!machine_loaded()) return;
  for (DriveSlot& s : machine().slots)
    if (s.drive) s.drive->finish();
}

}  // namespace dos::detail
