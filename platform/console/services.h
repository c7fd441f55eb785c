// The console's services of dos.h: output to standard output, keys from
// standard input, messages on standard error. The utilities reach them
// through dos.h; the console implements them (console/).
#pragma once

namespace dos {

// Console. Output goes to standard output; keys come from standard input.
// At the end of input getch and getche give EOF.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int puts(const char* s);
int getch();   // one key, not echoed
int getche();  // one key, echoed
int kbhit();   // 1 when a key (or the end of input) is waiting
// Ctrl-C typed at a terminal while getch or getche waits: by default it
// ends the run as the signal does; set so, it is the key 3, which the tool
// reads as any other. The suite's executable sets it for the tools whose
// question takes Ctrl-C as a key (RAZE's).
void ctrl_c_as_key(bool as_key);
// A message on standard error, written after the output held so far, so
// that it stands after the line it tells about, on a line of its own.
int warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dos
