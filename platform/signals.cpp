// The signals that end a run (see signals.h).
#include "platform/signals.h"

#include <unistd.h>

namespace dos::detail {

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void note(int sig) {
  if (!caught) caught = sig;
}

}  // namespace

volatile sig_atomic_t caught = 0;
void (*on_signal_end)(int sig) = nullptr;

void catch_ending_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = note;
    // Not restarted: a write of the output that waits for its reader ends,
    // and the run with it. Every other call that may wait is tried again.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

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

void signal_end(int sig) {
  if (on_signal_end != nullptr) on_signal_end(sig);
  raise_default(sig);
  _exit(128 + sig);
}

}  // namespace dos::detail
