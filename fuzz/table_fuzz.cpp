// libFuzzer target for the readers of the machine's two text files, the
// drive table and the state: any text is read into a fresh machine, and
// either it is taken, leaving a machine that holds together, or fatal()
// names the file and the line that cannot be read. Here fatal() throws so
// that the run goes on with the next input.
//
// Input: the text, read both as a drive table and as a state. Host paths
// in a table are looked up on this machine but never opened.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/machine.h"

using namespace dos::detail;

namespace {

struct Fatal {
  std::string message;
};

[[noreturn]] void throw_fatal(const std::string& message) { throw Fatal{message}; }

void check(bool ok) {
  if (!ok) abort();
}

// A fatal message starts with "FILE:LINE: " for a line of the text.
void check_message(const std::string& message, const std::string& file, const std::string& text) {
  check(message.compare(0, file.size() + 1, file + ":") == 0);
  size_t at = file.size() + 1;
  size_t colon = message.find(": ", at);
  check(colon != std::string::npos && colon > at);
  long line = 0;
  for (size_t k = at; k < colon; k++) {
    check(message[k] >= '0' && message[k] <= '9');
    line = line * 10 + (message[k] - '0');
    check(line < 100000000);
  }
  long lines = 1;
  for (char c : text) lines += c == '\n';
  check(line >= 1 && line <= lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fatal_hook = throw_fatal;
  std::string text(reinterpret_cast<const char*>(data), size);

  {
    const std::string file = "/machine/drives";
    Machine m;
    try {
      parse_drive_table(m, text, file);
      // Every drive taken names an absolute host path.
      for (const DriveSlot& s : m.slots) {
        check(!s.drive && s.cwd.empty());
        if (s.present) check(!s.image || (!s.host.empty() && s.host[0] == '/'));
        if (!s.present) check(s.host.empty());
      }
    } catch (const Fatal& f) {
      check_message(f.message, file, text);
    }
  }
  {
    const std::string file = "/machine/state";
    Machine m;
    try {
      parse_state(m, text, file);
      // A current drive is a drive letter; a current directory starts at the root.
      check(m.had_state && m.current >= 0 && m.current < 26);
      for (const DriveSlot& s : m.slots) {
        check(!s.present && !s.drive);
        check(s.cwd.empty() || (s.cwd[0] == '\\' && s.cwd.size() > 1));
      }
    } catch (const Fatal& f) {
      check_message(f.message, file, text);
    }
  }
  return 0;
}
