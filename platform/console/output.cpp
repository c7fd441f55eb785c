// The console: output to standard output, keys from standard input (see
// keys.cpp), and a live count on standard error (live.cpp).
//
// Output is held in a buffer of its own and written when a key is read, when
// the buffer is full, at the end of the run, and otherwise once it has waited
// a few tens of milliseconds (the coarse clock is read at every print and
// every walking service call), so a tool that prints a line per entry costs
// about as much on a terminal as redirected. A write that fails ends the run
// as a platform failure; when the reader of a pipe went away and SIGPIPE is
// caught, further output is dropped and the signal ends the run at its next
// safe point. Where the output is no terminal, the output held is written
// before anything on a drive changes: what a tool prints before a change
// (the name of the file it deletes) is out before the change, and where it
// cannot be written the run ends without the change. /dev/null takes every
// write and shows nothing, so there the buffer fills first. On a terminal a
// write per change would cost as much as a write per line; there the clock
// rules, and whatever ends the run writes what is held first, so every line
// still reaches the screen: a signal that comes while the terminal holds up
// the output leaves what is held for the end of the run, which waits a few
// seconds for the terminal to take it (drain).
//
// When standard error is a terminal and the run has gone on for a second, a
// line there counts the directories read and the entries found, while the
// tool's own output is quiet; it is erased before that output goes on and
// at the end.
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

// A run whose output cannot be written ends here, through the machine where
// it is there (it writes the drives first), else at once.
[[noreturn]] void fail(const std::string& message) {
  if (detail::console_calls.fail != nullptr) detail::console_calls.fail(message);
  std::string line = message + "\n";
  if (::write(2, line.data(), line.size()) < 0) {
    // Nothing more can be said.
  }
  _exit(2);
}

int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void put_err(const std::string& s) {
  if (::write(2, s.data(), s.size()) < 0) {
    // The count is only a sign of life.
  }
}

Console con;

bool same_terminal() {
  struct stat a, b;
  return fstat(1, &a) == 0 && fstat(2, &b) == 0 && S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) &&
         a.st_rdev == b.st_rdev;
}

Console& console() {
  if (!con.ready) {
    con.ready = true;
    struct stat st;
    if (fstat(1, &st) == 0) {
      if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) con.max = kPipeMax;
      con.out_null = S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
    }
    con.buf.reserve(con.max);
    con.started = con.flushed = con.spoke = now_ms();
    con.out_tty = isatty(1) == 1;
    con.same = con.out_tty && isatty(2) == 1 && same_terminal();
    // The count is drawn only where the output goes to that terminal too:
    // output piped to a pager (less) owns the screen the count would be
    // drawn into.
    con.live = con.same;
    if (detail::console_calls.prepare_end) detail::console_calls.prepare_end();
  }
  return con;
}

// Follows the cursor of the terminal over bytes written to it.
void follow(const char* p, size_t n) {
  for (size_t k = 0; k < n; k++) {
    unsigned char c = static_cast<unsigned char>(p[k]);
    if (c == '\n') {
      con.col = 0;
      con.line_used = false;
    } else if (c == '\r') {
      con.col = 0;
    } else if (c == '\b') {
      if (con.col > 0) con.col--;
    } else if (c == '\t') {
      con.col = (con.col / 8 + 1) * 8;
      con.line_used = true;
    } else if (c >= 0x20 && (c < 0x80 || c >= 0xC0)) {
      con.col++;
      con.line_used = true;
    }
  }
}

// Keeps account of bytes written to standard output: the cursor of the
// terminal the live count shares, and the last line of a terminal.
void wrote(const char* p, size_t n) {
  if (con.same) follow(p, n);
  for (size_t k = 0; k < n; k++) {
    if (p[k] == '\n') {
      if (con.tail_len > 0) {
        std::memcpy(con.before, con.tail, con.tail_len);
        con.before_len = con.tail_len;
      }
      con.tail_len = 0;
    } else if (p[k] == '\r') {
      con.tail_len = 0;
    } else if (con.tail_len < sizeof con.tail) {
      con.tail[con.tail_len++] = p[k];
    }
  }
}

// Once a signal came, what is held is written as standard output takes it,
// waiting for it a few seconds at most (a write could wait for a reader for
// good), so that a terminal that held up the output still shows the lines
// of what was done. Output that waits longer than that, fails, or meets a
// second signal is left unwritten, and no more is written.
void drain() {
  Console& c = console();
  if (c.buf.empty() || c.dead) return;
  if (c.same) erase_live();
  int64_t until = now_ms() + kDrainMs;
  size_t done = 0;
  while (done < c.buf.size()) {
    int64_t left = until - now_ms();
    struct pollfd p = {1, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || !(p.revents & POLLOUT)) break;
    // Small pieces, each of which the terminal takes at once.
    ssize_t r = ::write(1, c.buf.data() + done, std::min<size_t>(kDrainPiece, c.buf.size() - done));
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  wrote(c.buf.data(), done);
  if (done < c.buf.size()) c.dead = true;
  c.buf.clear();
}

// Writes the output held. With check, a failure ends the run (fatal);
// without, what cannot be written is dropped.
void flush_out(bool check) {
  Console& c = console();
  if (c.buf.empty()) return;
  if (c.dead) {
    c.buf.clear();
    return;
  }
  if (caught) {
    drain();
    return;
  }
  if (c.same) erase_live();
  size_t done = 0;
  int err = 0;
  while (done < c.buf.size()) {
    ssize_t r = ::write(1, c.buf.data() + done, c.buf.size() - done);
    if (r > 0) done += static_cast<size_t>(r);
    // A signal that ends the run ends a write that waits for a reader.
    // A terminal keeps what is left: it tells of changes made (there the
    // clock, not a change, writes the output), and the end of the run
    // writes it as the terminal takes it (drain).
    if (caught && done < c.buf.size() && c.out_tty) {
      wrote(c.buf.data(), done);
      c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<ptrdiff_t>(done));
      return;
    }
    if (caught && done < c.buf.size()) {
      err = EINTR;
      break;
    }
    if (r > 0 || (r < 0 && errno == EINTR)) continue;
    err = r < 0 ? errno : EIO;
    break;
  }
  wrote(c.buf.data(), done);
  c.buf.clear();
  c.flushed = now_ms();
  if (c.same) c.spoke = c.flushed;
  if (err == 0) return;
  c.dead = true;
  // A closed pipe ends the run through its signal, at the next safe point;
  // so does a signal that came while the write waited.
  if ((err == EPIPE && caught == SIGPIPE) || (err == EINTR && caught)) return;
  if (check) fail(std::string("cannot write to standard output: ") + strerror(err));
}

// True when the locale's character set is UTF-8, as the environment names
// it (LC_ALL, else LC_CTYPE, else LANG).
bool utf8_locale() {
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  for (const char* n : names) {
    const char* v = getenv(n);
    if (v == nullptr || *v == '\0') continue;
    std::string s = v;
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
  }
  return false;
}

// The code page of the drive whose names are shown (show_codepage).
int shown_codepage = 850;

void hold(const char* p, size_t n) {
  Console& c = console();
  c.asking = false;
  if (c.dead) return;
  // The 8.3 names of an image are stored in its code page: on a UTF-8
  // terminal or file they are shown in its letters.
  static const bool utf8 = utf8_locale();
  if (utf8) {
    // Eight bytes at a time: most output is ASCII.
    uint64_t any = 0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
      uint64_t w;
      std::memcpy(&w, p + k, 8);
      any |= w;
    }
    for (; k < n; k++) any |= static_cast<unsigned char>(p[k]);
    if (any & 0x8080808080808080ull) {
      std::string shown = detail::codepage_display(p, n, shown_codepage);
      c.buf.insert(c.buf.end(), shown.begin(), shown.end());
      if (c.buf.size() >= c.max) flush_out(true);
      return;
    }
  }
  c.buf.insert(c.buf.end(), p, p + n);
  if (c.buf.size() >= c.max) flush_out(true);
}

// True when format holds no conversion but %s, %c, %d, %i, %u (each maybe
// with l or ll) and %%, without flags, width or precision: the lines the tools
// print most, which hold_plain formats without vsnprintf's machinery.
bool plain(const char* format) {
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
    p++;
    int longs = 0;
    while (*p == 'l' && longs < 2) p++, longs++;
    if (*p == 'd' || *p == 'i' || *p == 'u') continue;
    if (longs > 0 || (*p != 's' && *p != 'c' && *p != '%')) return false;
  }
  return true;
}

// Holds what printf would print for a format that plain() accepts; the
// number of bytes, as printf counts them.
size_t hold_plain(const char* format, va_list ap) {
  size_t total = 0;
  auto put = [&total](const char* p, size_t n) {
    hold(p, n);
    total += n;
  };
  const char* run = format;
  for (const char* p = std::strchr(format, '%'); p != nullptr; p = std::strchr(p, '%')) {
    put(run, static_cast<size_t>(p - run));
    p++;
    int longs = 0;
    while (*p == 'l') p++, longs++;
    char num[24];
    char* end = num;
    switch (*p) {
      case 's': {
        const char* v = va_arg(ap, const char*);
        if (v == nullptr) v = "(null)";
        put(v, std::strlen(v));
        break;
      }
      case 'c':
        num[0] = static_cast<char>(va_arg(ap, int));
        put(num, 1);
        break;
      case 'd':
      case 'i': {
        long long v = longs == 2   ? va_arg(ap, long long)
                      : longs == 1 ? va_arg(ap, long)
                                   : va_arg(ap, int);
        end = std::to_chars(num, num + sizeof num, v).ptr;
        put(num, static_cast<size_t>(end - num));
        break;
      }
      case 'u': {
        unsigned long long v = longs == 2   ? va_arg(ap, unsigned long long)
                               : longs == 1 ? va_arg(ap, unsigned long)
                                            : va_arg(ap, unsigned);
        end = std::to_chars(num, num + sizeof num, v).ptr;
        put(num, static_cast<size_t>(end - num));
        break;
      }
      default:  // '%'
        put("%", 1);
    }
    run = ++p;
  }
  put(run, std::strlen(run));
  return total;
}

}  // namespace tty

using namespace tty;

namespace detail {

void console_tick() {
  Console& c = console();
  // Output to /dev/null waits for a full buffer, not for the clock: no
  // one reads it.
  bool held = !c.buf.empty() && !c.out_null;
  if (!held && !c.live) return;
  int64_t t = now_ms();
  if (held && t - c.flushed >= kFlushMs) flush_out(true);
  if (c.live && !c.asking && t - c.started >= kLiveAfterMs && t - c.drawn >= kLiveEveryMs &&
      (!c.same || t - c.spoke >= kLiveAfterMs))
    draw_live(t);
}

ConsoleCalls console_calls;

void show_codepage(int cp) { shown_codepage = cp == 0 ? 850 : cp; }

void (*first_change)() = nullptr;

void before_change() {
  if (first_change != nullptr) {
    void (*once)() = first_change;
    first_change = nullptr;
    once();
  }
  Console& c = console();
  if (!c.out_tty && !c.out_null) flush_out(true);
  // The output that tells of the change was not written: a signal ends the
  // run here, before the change.
  if (c.dead) {
    safe_point();
    fail("cannot write to standard output");
  }
  console_tick();
}

void console_finish(bool check) {
  if (con.ready) {
    flush_out(check);
    erase_live();
  }
  restore_terminal();
}

void end_open_line() {
  // A question or pause the run ended at is left on a line of its own, so
  // that the shell's prompt does not follow it there.
  if (con.ready && con.out_tty && con.col > 0 && ::write(1, "\n", 1) == 1) con.col = 0;
  // So is one shown on standard error's terminal beside redirected output.
  if (con.aside && ::write(2, "\n", 1) == 1) con.aside = false;
}

}  // namespace detail

int printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  if (plain(format)) {
    size_t held = hold_plain(format, ap);
    va_end(ap);
    detail::console_tick();
    return static_cast<int>(held);
  }
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return n;
  if (static_cast<size_t>(n) < sizeof small) {
    hold(small, static_cast<size_t>(n));
  } else {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    va_start(ap, format);
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    hold(big.data(), static_cast<size_t>(n));
  }
  detail::console_tick();
  return n;
}

int puts(const char* s) {
  hold(s, std::strlen(s));
  hold("\n", 1);
  detail::console_tick();
  return 1;
}

int warn(const char* format, ...) {
  flush_out(true);
  erase_live();
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return n;
  // On the terminal of the output, a line the output left open is closed
  // first, so the message stands on a line of its own.
  std::string line = (con.same && con.col > 0) || con.aside ? "\n" : "";
  con.aside = false;
  line.append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
  put_err(line);
  if (con.same && !line.empty() && line.back() == '\n') con.col = 0, con.line_used = false;
  return n;
}

}  // namespace dos
