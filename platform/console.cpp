// The console: output to standard output, keys from standard input. A
// terminal is put in cbreak mode (no line editing, no echo) for the one read
// and restored at once, also when an interrupt ends the program during it.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "platform/dos.h"

namespace dos {
namespace {

bool out_is_tty() {
  static int tty = -1;
  if (tty < 0) tty = isatty(1) ? 1 : 0;
  return tty == 1;
}

struct termios saved;
volatile sig_atomic_t raw = 0;

void restore_and_die(int sig) {
  if (raw) tcsetattr(0, TCSANOW, &saved);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Reads one byte; EOF at the end of input.
int readkey() {
  std::fflush(stdout);
  bool tty = isatty(0);
  struct sigaction old_int, old_term, act = {};
  if (tty && tcgetattr(0, &saved) == 0) {
    act.sa_handler = restore_and_die;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, &old_int);
    sigaction(SIGTERM, &act, &old_term);
    struct termios t = saved;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    raw = 1;
    tcsetattr(0, TCSANOW, &t);
  } else {
    tty = false;
  }
  unsigned char c;
  ssize_t n;
  do n = ::read(0, &c, 1);
  while (n < 0 && errno == EINTR);
  if (tty) {
    tcsetattr(0, TCSANOW, &saved);
    raw = 0;
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
  }
  return n == 1 ? c : EOF;
}

}  // namespace

int printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vprintf(format, ap);
  va_end(ap);
  // On a terminal every piece shows at once, lines that stay open included.
  if (out_is_tty()) std::fflush(stdout);
  return n;
}

int puts(const char* s) {
  int r = std::puts(s);
  if (out_is_tty()) std::fflush(stdout);
  return r;
}

int getch() { return readkey(); }

int getche() {
  int c = readkey();
  if (c != EOF) {
    std::putchar(c);
    std::fflush(stdout);
  }
  return c;
}

int kbhit() {
  std::fflush(stdout);
  struct pollfd p = {0, POLLIN, 0};
  // A short wait keeps a caller that loops on kbhit from spinning.
  return ::poll(&p, 1, 50) > 0 ? 1 : 0;
}

}  // namespace dos
