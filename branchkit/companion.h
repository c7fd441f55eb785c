// What the companion command's files share (branchkit/): the utilities'
// names, how it says what went wrong, and its subcommands that live apart:
// completion (complete.cpp) and the shells' functions (shellinit.cpp).
#pragma once

#include <iterator>
#include <string>

#include "branchkit/utilities.h"

namespace companion {

#define X(u) #u,
inline const char* const utilities[] = {BRANCHKIT_EACH_UTILITY(X)};
#undef X

// Says on standard error what is wrong with the command line (exit code 1)
// or what the platform could not do (2), and gives that code. Failures of
// the machine and the drives go through dos::companion::fail.
int complain(int code, const std::string& message);

// "X:" or "x:" names a drive; -1 otherwise.
inline int drive_letter(const char* s) {
  if (s == nullptr || s[0] == '\0' || s[1] != ':') return -1;
  int c = s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0];
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The suite's own folder of utilities, beside the folder of this program,
// ending in a slash; "" when this program cannot tell where it lies (errno
// says why).
std::string utility_dir();

// branchkit complete ...: see complete.cpp.
int complete(int argc, char** argv);
// branchkit shell-init SHELL: see shellinit.cpp.
int shell_init(const char* shell);

}  // namespace companion
