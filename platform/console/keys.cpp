// Keys from standard input, one at a time.
//
// A terminal on standard input is put in cbreak mode (no line editing, no
// echo) at the start of a tool's run (or at the first key a run reads), and
// it stays so until the run ends: a key typed ahead of a question is then
// echoed once, by the tool, when the question takes it. Every end of a run
// puts the terminal back, and so does a stop (Ctrl-Z) until the run goes on.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/screen.h"
#include "platform/console/services.h"
#include "platform/names.h"
#include "platform/signals.h"

namespace dos {
namespace tty {

using detail::caught;

struct termios saved;           // the terminal as the run found it
volatile sig_atomic_t raw = 0;  // the terminal is in cbreak mode
volatile sig_atomic_t stopped_handler = 0;
int echoed_ahead = 0;  // keys typed before the first read, echoed by the terminal

void set_cbreak() {
  struct termios t = saved;
  t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(0, TCSANOW, &t);
}

void on_stop(int);

void catch_stop() {
  struct sigaction act = {};
  act.sa_handler = on_stop;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaction(SIGTSTP, &act, nullptr);
}

// Ctrl-Z: the terminal as it was while the run is stopped, cbreak again
// when it goes on.
void on_stop(int) {
  int e = errno;
  if (raw) tcsetattr(0, TCSANOW, &saved);
  detail::raise_default(SIGTSTP);
  // Going on.
  catch_stop();
  if (raw && tcgetattr(0, &saved) == 0) set_cbreak();
  // The question or pause that waits is shown again: the shell wrote its
  // own lines meanwhile.
  if (con.asking && con.out_tty && con.tail_len > 0) {
    char line[4 + sizeof con.tail];
    std::memcpy(line, "\r\033[K", 4);
    std::memcpy(line + 4, con.tail, con.tail_len);
    if (::write(1, line, 4 + con.tail_len) < 0) {
      // The question stands as it was.
    }
  }
  errno = e;
}

// Puts a terminal on standard input in cbreak mode for the rest of the run;
// false where standard input is no terminal.
bool cbreak() {
  if (raw) return true;
  if (!isatty(0) || tcgetattr(0, &saved) != 0) return false;
  raw = 1;
  if (!stopped_handler) {
    stopped_handler = 1;
    catch_stop();
  }
  set_cbreak();
  // What waits now was typed while the terminal echoed it.
  int n = 0;
  if ((saved.c_lflag & ECHO) && ioctl(0, FIONREAD, &n) == 0 && n > 0) echoed_ahead = n;
  return true;
}

// Everything the drives hold, and then everything the user must see, is
// out before a key is waited for: once the question shows, the disk holds
// all that was done before it.
void before_key() {
  detail::safe_point();
  detail::console_tick();
  if (detail::console_calls.flush_drives) detail::console_calls.flush_drives();
  flush_out(true);
  erase_live();
  con.asking = true;
  // Output that goes to a file or a pipe keeps the transcript; a user at
  // the terminal the key comes from sees the question there too (the line
  // before it, which names the file, and the question).
  if (!con.out_tty && con.tail_len > 0 && isatty(0) && isatty(2) && !con.aside) {
    std::string seen = "\r";
    if (con.before_len > 0) seen.append(con.before, con.before_len).append("\n");
    seen.append(con.tail, con.tail_len);
    con.aside = ::write(2, seen.data(), seen.size()) > 0;
  }
}

// The key that answered a question shown beside the output, shown there too,
// and the line ended.
void after_key(const std::string& bytes, bool echo) {
  if (!con.aside) return;
  con.aside = false;
  std::string shown =
      echo && !bytes.empty() && static_cast<unsigned char>(bytes[0]) >= 0x20 && bytes[0] != 0x7F
          ? bytes
          : "";
  shown += "\n";
  if (::write(2, shown.data(), shown.size()) < 0) {
    // The terminal takes no more; the transcript stands.
  }
}

// Waits until standard input has a byte (timeout_ms < 0: for as long as it
// takes) or a signal comes; the signals that end a run are blocked but
// during the wait itself, so one cannot slip in between the check and the
// wait. True when input is there.
bool wait_input(int timeout_ms) {
  sigset_t block, old;
  detail::ending_signals(&block);
  sigprocmask(SIG_BLOCK, &block, &old);
  bool ready = false;
  struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  while (!caught) {
    struct pollfd p = {0, POLLIN, 0};
    int r = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &ts, &old);
    if (r < 0 && errno == EINTR) continue;
    ready = r > 0;
    break;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  return ready;
}

// Bytes read ahead of the key being read that belong to the next one.
std::string pushed;

// The next byte of input, waiting for it timeout_ms at most (-1: for as
// long as it takes); EOF at the end of input, -2 when none came in time.
int next_byte(int timeout_ms) {
  if (!pushed.empty()) {
    unsigned char c = static_cast<unsigned char>(pushed.front());
    pushed.erase(0, 1);
    return c;
  }
  if (!wait_input(timeout_ms) && timeout_ms >= 0) return -2;
  detail::safe_point();
  unsigned char c;
  ssize_t n;
  do n = ::read(0, &c, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? c : EOF;
}

// How long the bytes of one key may lie apart: a terminal sends an arrow's
// or a function key's bytes at once, a user types two keys far slower.
constexpr int kKeyGapMs = 50;

// One key as the bytes it came in: a byte; a UTF-8 character; or an escape
// sequence: ESC and what a terminal sends with it for an arrow or a function
// key (ESC [ ... final, ESC O x) or for Alt and a key (ESC x). Its first
// byte is the key's code, EOF at the end of input: no multibyte key is ever
// one of the letters a question takes.
struct Key {
  int code = EOF;
  std::string bytes;
};

// Takes the byte c into key k when it continues it; else keeps it for the
// next key. False when the key ends there.
bool take(Key& k, int c, bool (*fits)(int)) {
  if (c < 0) return false;
  if (!fits(c)) {
    pushed.push_back(static_cast<char>(c));
    return false;
  }
  k.bytes.push_back(static_cast<char>(c));
  return true;
}

bool continuation(int c) { return (c & 0xC0) == 0x80; }
bool csi_middle(int c) { return c >= 0x20 && c <= 0x3F; }
bool csi_final(int c) { return c >= 0x40 && c <= 0x7E; }
bool any_byte(int) { return true; }

// The continuation bytes a UTF-8 sequence that starts with b has.
int utf8_tail(int b) { return b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0; }

void read_utf8_tail(Key& k, int lead) {
  for (int n = utf8_tail(lead); n > 0; n--)
    if (!take(k, next_byte(kKeyGapMs), continuation)) break;
}

Key readkey_raw();

// The terminal asked to mark pastes while a key is waited for, -1 when
// none is: whatever ends the run asks it to stop, as the shell expects.
volatile sig_atomic_t paste_marked = -1;

void end_paste_marks() {
  int term = paste_marked;
  paste_marked = -1;
  if (term >= 0 && ::write(term, "\033[?2004l", 8) < 0) {
    // Nothing more can be done for a terminal that takes no output.
  }
}

// A paste, between the marks a terminal sends around it in bracketed paste
// mode (ESC [ 200 ~ ... ESC [ 201 ~), is taken into k whole: one key, which
// answers no question. A paste without an end is taken as far as it came.
void read_paste(Key& k) {
  const std::string end = "\x1b[201~";
  const size_t most = size_t{1} << 20;
  while (k.bytes.size() < most) {
    int c = next_byte(500);
    if (c < 0) break;
    k.bytes.push_back(static_cast<char>(c));
    if (k.bytes.size() >= end.size() + 6 &&
        k.bytes.compare(k.bytes.size() - end.size(), end.size(), end) == 0)
      break;
  }
}

// The terminal the user answers on, for the modes set while a key is
// waited for: standard output where it is a terminal, else standard error
// where that is one; -1 for none.
int key_terminal() {
  if (!isatty(0)) return -1;
  if (con.out_tty) return 1;
  return isatty(2) == 1 ? 2 : -1;
}

bool ctrl_c_key = false;

// The terminal's Ctrl-C sends the key 3 instead of the signal, or the
// signal again.
void ctrl_c_sends_key(bool key) {
  struct termios t;
  if (!raw || tcgetattr(0, &t) != 0) return;
  if (key)
    t.c_lflag &= static_cast<tcflag_t>(~ISIG);
  else
    t.c_lflag |= saved.c_lflag & ISIG;
  tcsetattr(0, TCSANOW, &t);
}

Key readkey() {
  before_key();
  cbreak();
  // While the key is waited for, a paste comes marked as one (bracketed
  // paste): pasted text answers nothing, however many Ys it holds.
  int term = key_terminal();
  if (term >= 0 && ::write(term, "\033[?2004h", 8) == 8) paste_marked = term;
  if (ctrl_c_key) ctrl_c_sends_key(true);
  Key k = readkey_raw();
  if (ctrl_c_key) ctrl_c_sends_key(false);
  end_paste_marks();
  return k;
}

Key readkey_raw() {
  Key k;
  int c = next_byte(-1);
  if (c == EOF) return k;
  k.code = c;
  k.bytes.push_back(static_cast<char>(c));
  if (c == 0x1B) {
    int d = next_byte(kKeyGapMs);
    if (d == '[') {
      k.bytes.push_back('[');
      const size_t limit = 24;
      while (k.bytes.size() < limit && take(k, next_byte(kKeyGapMs), csi_middle)) {
      }
      if (k.bytes.size() < limit) take(k, next_byte(kKeyGapMs), csi_final);
      // A mouse report of the X10 form: ESC [ M and three bytes of any value.
      if (k.bytes == "\x1b[M")
        for (int n = 0; n < 3; n++) take(k, next_byte(kKeyGapMs), any_byte);
      if (k.bytes == "\x1b[200~") read_paste(k);
    } else if (d == 'O') {
      k.bytes.push_back('O');
      take(k, next_byte(kKeyGapMs), any_byte);
    } else if (d >= 0 && d != 0x1B) {
      k.bytes.push_back(static_cast<char>(d));
      read_utf8_tail(k, d);
    } else if (d == 0x1B) {
      pushed.push_back(static_cast<char>(d));
    }
  } else if (c >= 0x80) {
    read_utf8_tail(k, c);
  }
  return k;
}

// A key that the terminal showed already is not shown again.
bool shown_already(size_t n) {
  if (echoed_ahead == 0) return false;
  bool shown = echoed_ahead >= static_cast<int>(n);
  echoed_ahead = shown ? echoed_ahead - static_cast<int>(n) : 0;
  return shown;
}

void restore_terminal() {
  end_paste_marks();
  if (raw) {
    tcsetattr(0, TCSANOW, &saved);
    raw = 0;
  }
}

}  // namespace tty

using namespace tty;

namespace detail {

// From the start of a run the terminal on standard input echoes no key and
// keeps none for a line: a key typed ahead of a question is shown once, by
// the tool, when the question takes it, and none stands on the screen above
// the question. Output piped on (to a pager, less, which reads the terminal
// and sets its own modes) leaves the terminal to what reads it; a run in the
// background leaves it alone (setting it would stop the run).
void keys_from_start() {
  struct stat out;
  bool piped = fstat(1, &out) == 0 && (S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode));
  if (isatty(0) && !piped && tcgetpgrp(0) == getpgrp()) tty::cbreak();
}

}  // namespace detail

int getch() {
  Key k = readkey();
  if (k.code != EOF) shown_already(k.bytes.size());
  after_key(k.bytes, false);
  return k.code;
}

// A character is echoed as typed; Enter (the line break the next output
// begins with stands for it) and escape sequences (an arrow would move the
// cursor) are not.
int getche() {
  Key k = readkey();
  bool echo = k.code != EOF && k.code != '\n' && k.code != '\r' && k.code != 0x1B;
  if (echo && !shown_already(k.bytes.size())) {
    hold(k.bytes.data(), k.bytes.size());
    flush_out(true);
  }
  after_key(k.bytes, echo);
  return k.code;
}

void ctrl_c_as_key(bool as_key) { ctrl_c_key = as_key; }

int kbhit() {
  before_key();
  cbreak();
  if (!pushed.empty()) return 1;
  // A short wait keeps a caller that loops on kbhit from spinning.
  bool ready = wait_input(50);
  detail::safe_point();
  return ready ? 1 : 0;
}

}  // namespace dos
