// What the host drive's threads share (the read-ahead's and the count's):
// how many to start, how much of a directory each reads, and how a thread
// is started so that it takes no signal.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <thread>
#include <utility>

namespace dos::detail::host {

// Threads enough to keep a device's queue full, short of the machine's
// cores, so that the walk's own thread keeps one: three quarters of them,
// 2 to 12.
inline unsigned reading_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n - n / 4, 2u, 12u);
}

// Entries of a directory whose details one thread reads: a directory of
// more is read in parts on several at once.
inline constexpr size_t kPart = 512;

// A thread that takes no signal: one that ends a run comes to the run's
// own thread, which waits for the others.
template <class F>
std::thread quiet_thread(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace dos::detail::host
