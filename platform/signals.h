// The signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGPIPE): caught by
// a handler that only notes them, and acted on at the run's next safe point
// (the start of a search, a directory change, the wait for a key). Below the
// console and the machine: both wait on them, and the machine says what a
// run that a signal ends does (signal_end).
#pragma once

#include <signal.h>

namespace dos::detail {

extern volatile sig_atomic_t caught;  // the signal that came, 0 if none
// Notes the ending signals from now on, each unless ignored when the run
// began; once.
void catch_ending_signals();
// The signals that end a run at a safe point.
void ending_signals(sigset_t* set);
// Gives sig its default action and raises it, unblocked; safe in a signal
// handler. Returns only where that action lets the program go on.
void raise_default(int sig);
// Ends the run by sig: what the machine set (on_signal_end) is done, then
// the signal's own default action ends the program.
[[noreturn]] void signal_end(int sig);
extern void (*on_signal_end)(int sig);
inline void safe_point() {
  if (caught) signal_end(caught);
}

}  // namespace dos::detail
