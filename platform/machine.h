// The machine: its drive table, the current drive and directories, and the
// state that outlives a run (see the design notes in the README).
#pragma once

#include <string>

namespace dos::detail {

// Reports a failure of the platform on standard error, prefixed with the
// program's name, and ends the program with exit code 2 without saving the
// machine state.
[[noreturn]] void fatal(const std::string& message);

}  // namespace dos::detail
