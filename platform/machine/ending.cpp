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
#include "platform/machine/parts.h"

namespace dos::detail {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void on_signal(int sig) {
  if (!caught) caught = sig;
}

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

volatile sig_atomic_t caught = 0;

void ending_signals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kEndingSignals) sigaddset(set, sig);
}

void raise_default(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
}

void prepare_end() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = on_signal;
    // Not restarted: a write of the output that waits for its reader ends,
    // and the run with it. Every other call that may wait is tried again.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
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
