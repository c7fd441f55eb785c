// The live count: on a terminal, once a run has gone on for a second while
// its output is quiet, a line on standard error counts the directories read,
// the entries found and the bytes written (see output.cpp for when).
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/console/console.h"
#include "platform/console/screen.h"

namespace dos {
namespace detail {
Progress progress;
}  // namespace detail

namespace tty {

void erase_live() {
  if (!con.shown) return;
  put_err(con.beside ? "\0337\033[K\0338" : "\r\033[K");
  con.shown = false;
}

int term_width() {
  struct winsize w;
  if (ioctl(2, TIOCGWINSZ, &w) == 0 && w.ws_col > 0) return w.ws_col;
  return 80;
}

// The count, drawn where it moves nothing: on an empty line from its
// start; on a line that stands open, after its text, the cursor saved and
// put back, cut to the room left, so the screen never scrolls. Where there
// is no room (a line about as wide as the terminal) nothing is drawn.
// A count with its noun, one or many: "1 directory", "3 entries".
std::string counted(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Bytes as a reader takes them in: "700 bytes", "12.3 MiB".
std::string in_units(uint64_t n) {
  if (n < 1024) return counted(n, "byte", "bytes");
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) v /= 1024, u++;
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

void draw_live(int64_t t) {
  con.drawn = t;
  const detail::Progress& p = detail::progress;
  std::string text =
      counted(p.dirs, "directory", "directories") + ", " + counted(p.entries, "entry", "entries");
  // A run that writes files (CLEAR, SCATTER) counts their bytes too, which
  // go on where a single large file keeps the other figures still.
  if (p.written > 0) text += ", " + in_units(p.written) + " written";
  std::string s = text;
  if (con.shown && s == con.text) return;
  int width = term_width();
  int col = con.same ? con.col : 0;
  bool open = con.same && (con.line_used || col > 0);
  int room = open ? width - col - 3 : width - 1;
  if (room < 8) return;
  if (s.size() > static_cast<size_t>(room)) s.resize(static_cast<size_t>(room));
  if (open)
    put_err(std::string(con.shown ? "\0337\033[K" : "\0337") + "  " + s + "\0338");
  else
    put_err("\r" + s + "\033[K");
  con.beside = open;
  con.shown = true;
  con.text = text;
}

}  // namespace tty
}  // namespace dos
