// The commands the README prints, read as bash reads them: each runs a
// program that an installation puts on PATH (clear and size are run through
// the companion), and every backslash of a DOS path reaches the program.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

std::string readme() {
  std::string here = __FILE__;
  std::string tests = here.substr(0, here.rfind('/'));
  return harness::read_file(tests.substr(0, tests.rfind('/')) + "/README.md");
}

// The command lines of the README's examples: the indented lines that
// start with a prompt, without it, and the companion's own lines.
std::vector<std::string> commands() {
  std::vector<std::string> v;
  std::istringstream in(readme());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("    $ ", 0) == 0) v.push_back(line.substr(6));
    if (line.rfind("    branchkit ", 0) == 0) v.push_back(line.substr(4));
  }
  return v;
}

// The words bash makes of a command line, its comment left out; the line
// is parsed, never run.
std::vector<std::string> words(const std::string& line) {
  std::string out =
      harness::sh_out("bash -c " + harness::q("set -- " + line + "\nprintf '%s\\n' \"$@\""));
  std::vector<std::string> v;
  std::istringstream in(out);
  for (std::string w; std::getline(in, w);) v.push_back(w);
  return v;
}

TEST(Readme, CommandsRunProgramsOnThePathWithTheirBackslashes) {
  const std::set<std::string> ours = {"roster", "sweep",  "raze",     "scatter",
                                      "hop",    "burrow", "branchkit"};
  std::vector<std::string> lines = commands();
  ASSERT_GT(lines.size(), 10u);
  int utility_lines = 0;
  for (const std::string& line : lines) {
    if (line.find("$(") != std::string::npos || line.find('`') != std::string::npos)
      continue;  // would run what it names
    std::string first = line.substr(0, line.find(' '));
    EXPECT_NE(first, "size") << line << ": size is binutils' command";
    EXPECT_NE(first, "clear") << line << ": clear is ncurses' command";
    if (ours.count(first) == 0) continue;
    utility_lines++;
    // The first command of the line, so that nothing after a pipe or a
    // list operator is run while the words are made.
    std::string code = line;
    for (const char* op : {" #", " |", " &&", " ;", " >", " <"})
      code = code.substr(0, code.find(op));
    size_t typed = 0, passed = 0;
    for (char c : code) typed += c == '\\';
    for (const std::string& w : words(code))
      for (char c : w) passed += c == '\\';
    EXPECT_EQ(passed, typed) << line << ": a backslash the shell takes away";
  }
  EXPECT_GT(utility_lines, 10);
}

}  // namespace
