// What every utility does with the command lines a Linux user types besides
// the DOS ones: --help, -h and --version alone, and an empty argument (an
// unset shell variable in quotes). Run on a host folder and on an image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

struct Tool {
  const char* name;
  int usage_code;  // the exit code of its usage screen
};

const Tool tools[] = {{"roster", 0}, {"sweep", 0},   {"size", 0}, {"raze", 0},
                      {"clear", 1},  {"scatter", 0}, {"hop", 0},  {"burrow", 0}};

class CommandLine : public testing::TestWithParam<int> {
 protected:
  CommandLine() : d(GetParam()) {
    d.md("SUB");
    d.put("SUB/F.TXT", "data\n");
    d.use(std::string(1, d.letter) + ":\\SUB");
  }
  // Runs with SUB current: on a host folder started there, on an image as
  // the state says.
  harness::Result run(const std::string& tool, const std::vector<std::string>& args) const {
    return d.run(tool, args, "", d.image ? "" : "SUB");
  }
  harness::Disk d;
};

// --help and -h show the usage screen, as the tool name alone does, and
// change nothing: no folder named after the option, no state written.
TEST_P(CommandLine, HelpShowsTheUsageScreenAndTouchesNothing) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const Tool& t : tools) {
    harness::Result usage = run(t.name, {});
    ASSERT_EQ(usage.code, t.usage_code) << t.name;
    const std::string tree = d.listing();
    const std::string state = d.m.state();
    for (const char* option : {"--help", "-h"}) {
      harness::Result r = run(t.name, {option});
      EXPECT_EQ(r.out, usage.out) << t.name << " " << option;
      EXPECT_EQ(r.err, "") << t.name << " " << option;
      EXPECT_EQ(r.code, t.usage_code) << t.name << " " << option;
      EXPECT_EQ(d.listing(), tree) << t.name << " " << option;
      EXPECT_EQ(d.m.state(), state) << t.name << " " << option;
    }
  }
  d.expect_clean();
}

TEST_P(CommandLine, VersionNamesTheToolAndTheSuite) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const Tool& t : tools) {
    harness::Result r = run(t.name, {"--version"});
    EXPECT_EQ(r.out, std::string(t.name) + " (branchkit) " BRANCHKIT_VERSION "\n");
    EXPECT_EQ(r.code, 0) << t.name;
  }
  // The companion names the suite's version too; its --help and -h show its
  // usage screen, as no subcommand does, with exit code 0; a word that is no
  // subcommand is told, with exit code 2.
  harness::Result companion = run("branchkit", {"--version"});
  EXPECT_EQ(companion.out, "branchkit " BRANCHKIT_VERSION "\n");
  EXPECT_EQ(companion.code, 0);
  harness::Result usage = run("branchkit", {});
  for (const char* option : {"--help", "-h"}) {
    harness::Result help = run("branchkit", {option});
    EXPECT_EQ(help.out, usage.out) << option;
    EXPECT_EQ(help.code, 0) << option;
  }
  EXPECT_EQ(usage.code, 1);
  harness::Result frob = run("branchkit", {"frob"});
  EXPECT_EQ(frob.err, "branchkit: no command 'frob'\n");
  EXPECT_EQ(frob.out, usage.out);
  EXPECT_EQ(frob.code, 2);
  // A Unix path where a DOS path goes: the usage screen as ever, and a hint.
  const struct {
    const char* tool;
    const char* word;
    const char* hint;
  } slashes[] = {
      {"raze", "junk/", "raze: '/' starts a switch here; DOS paths use '\\' (raze 'junk\\')\n"},
      {"raze", "/tmp/x", "raze: '/' starts a switch here; DOS paths use '\\' (raze '\\tmp\\x')\n"},
      {"size", "src/",
       "size: '/' starts a switch here; DOS paths use '\\' (branchkit size 'src\\')\n"},
      {"raze", "/p/b", ""},
  };
  for (const auto& s : slashes) {
    harness::Result h = run(s.tool, {s.word});
    EXPECT_EQ(h.err, s.hint) << s.word;
    EXPECT_EQ(h.out, run(s.tool, {}).out) << s.word;
  }
  // A host path inside a drive is hinted as that drive's DOS path; HOP gives
  // the hint as the others do.
  if (!d.image) {
    harness::make_dirs(d.host + "/SUB/junk");
    harness::Result h = run("raze", {d.host + "/SUB/junk"});
    EXPECT_EQ(h.err, "raze: '/' starts a switch here; DOS paths use '\\' (raze '\\SUB\\junk')\n");
    h = run("hop", {"/tmp/x"});
    EXPECT_EQ(h.err, "hop: '/' starts a switch here; DOS paths use '\\' (hop '\\tmp\\x')\n");
  }
  // SWEEP says why a filespec with a directory gets the usage screen.
  harness::Result dir = run("sweep", {"sub\\*.txt"});
  EXPECT_EQ(dir.out, run("sweep", {}).out);
  EXPECT_NE(dir.err.find("takes no drive or directory (sub\\*.txt)"), std::string::npos) << dir.err;
  // Among other arguments the words are the tool's own: a filespec here.
  harness::Result r = run("roster", {"--help", "/b"});
  EXPECT_EQ(r.out, std::string("\n Roster of ") + d.letter +
                       ":\\SUB\n Filespec:  \"--help\"\n\n No matching files\n");
}

// An empty argument names no directory and matches no file.
TEST_P(CommandLine, EmptyArgumentNamesNothing) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  const std::string sub = std::string(1, d.letter) + ":\\SUB";
  harness::Result usage = run("burrow", {});
  struct Case {
    const char* tool;
    std::string out;
    int code;
  } cases[] = {
      {"raze", "Directory not found\n", 1},
      {"hop", "\nDirectory not found\n", 1},
      {"roster", "\n Roster of " + sub + "\n Filespec:  \"\"\n\n No matching files\n", 0},
      {"sweep", "\n No matching files\n", 0},
      {"clear", "No matching files\n", 0},
      {"scatter", "\n No matching files\n", 0},
      {"burrow", usage.out, 0},
  };
  const std::string tree = d.listing();
  for (const Case& c : cases) {
    harness::Result r = run(c.tool, {""});
    EXPECT_EQ(r.out, c.out) << c.tool;
    EXPECT_EQ(r.code, c.code) << c.tool;
    EXPECT_EQ(d.listing(), tree) << c.tool;
    EXPECT_EQ(d.cwd(d.letter), "\\SUB") << c.tool;
  }
  // SIZE measures the root, as for a directory it cannot enter.
  harness::Result r = run("size", {""});
  EXPECT_NE(r.out.find("SUB              5"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[ROOT] contains 5 bytes using "), std::string::npos) << r.out;
  EXPECT_EQ(d.cwd(d.letter), "\\SUB");
  d.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Drives, CommandLine, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

}  // namespace
