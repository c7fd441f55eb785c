// What the console's two halves share (see the notes at the top of
// output.cpp): the state of the output, and the points where each calls on
// the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dos::tty {

// Bytes held at most: into a pipe, as much as it takes at once, so a
// reader that goes away is noticed soon.
constexpr size_t kOutMax = 65536;
constexpr size_t kPipeMax = 4096;
constexpr int64_t kFlushMs = 40;  // the longest output waits on a quiet run
constexpr int64_t kLiveAfterMs = 1000;
constexpr int64_t kLiveEveryMs = 200;
constexpr int64_t kDrainMs = 2000;  // the longest the end of a signalled run waits for output
constexpr size_t kDrainPiece = 256;

struct Console {
  bool ready = false;
  std::vector<char> buf;
  size_t max = kOutMax;
  bool dead = false;       // the reader went away: output is dropped
  int64_t started = 0;     // when the run began
  int64_t flushed = 0;     // the last write of output
  int64_t spoke = 0;       // the last write of output to the terminal of the live count
  bool out_tty = false;    // standard output is a terminal
  bool out_null = false;   // ... is /dev/null, where a write cannot fail and nobody reads
  bool same = false;       // ... the one standard error is
  int col = 0;             // where that terminal's cursor stands after our output
  bool line_used = false;  // its line holds something
  // The live count.
  bool live = false;  // standard error is a terminal
  bool shown = false;
  bool beside = false;  // drawn after the open line's text, the cursor kept
  int64_t drawn = 0;
  std::string text;
  bool asking = false;  // a key is waited for: the count waits too
  // The last line written to a terminal on standard output, to show again
  // when the run goes on after a stop (Ctrl-Z, fg) while it waits for a key.
  char tail[512];
  size_t tail_len = 0;
  // The line before it, complete; and whether the question waiting now was
  // shown on the terminal beside an output that goes elsewhere.
  char before[512];
  size_t before_len = 0;
  bool aside = false;
};

extern Console con;
Console& console();  // the output's state, set up on first use

// output.cpp
void flush_out(bool check);  // writes the output held (check: a failure ends the run)
void erase_live();           // takes the live count off the terminal
int64_t now_ms();            // the coarse clock
void put_err(const std::string& s);

// live.cpp
void draw_live(int64_t t);  // draws the count as it stands at t
void hold(const char* p, size_t n);

// keys.cpp
// Puts the terminal back as the run found it, where a key read changed it.
void restore_terminal();

}  // namespace dos::tty
