// HOP on host folders, run as a user runs it; where it leaves the user is
// read back from the machine state that the next run starts from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "tests/harness.h"

using harness::Machine;

namespace {

// The current directory of the current drive, as the next run sees it.
std::string where(const Machine& m) {
  std::string d = harness::current(m);
  std::string dir = d.empty() ? "" : harness::cwd(m, d[0]);
  return dir.empty() ? "" : d + ":" + dir;
}

class Hop : public ::testing::Test {
 protected:
  void SetUp() override {
    root = m.path("c");
    for (const char* d : {"a/b/deep/target", "a/target", "b/far/away", "data.old/inner", "x/notes",
                          "ro/hidden_below"})
      harness::make_dirs(root + "/" + d);
    harness::write_file(root + "/a/notes", "a file, not a directory\n");
    harness::write_file(root + "/a/readme", "text\n");
    chmod((root + "/ro").c_str(), 0555);
    m.drive('C', root);
  }
  harness::Result hop(const std::string& cwd, const std::vector<std::string>& args) {
    return m.run(root + cwd, "hop", args);
  }
  Machine m;
  std::string root;
};

TEST_F(Hop, UsageScreen) {
  harness::Result r = hop("", {});
  EXPECT_EQ(r.out,
            "\nHOP v1.2\n"
            "Searches for and changes to subdirectory matching the given filespec.\n"
            "Usage:  hop <filespec>\n\n" +
                harness::NOTICE);
  EXPECT_EQ(r.code, 0);
  // Switches but no filespec: nothing to search for.
  EXPECT_EQ(hop("", {"/x"}).out, r.out);
}

TEST_F(Hop, SearchesBranchThenDrive) {
  struct Case {
    const char* cwd;
    std::vector<std::string> args;
    const char* out;
    int code;
    const char* ends;
  } cases[] = {
      // A match directly below is taken before any deeper one.
      {"/a", {"target"}, "", 0, "C:\\A\\TARGET"},
      {"/a/b", {"TARGET"}, "", 0, "C:\\A\\B\\DEEP\\TARGET"},
      // Outside the branch: found in the second pass, from the root.
      {"/a", {"away"}, "", 0, "C:\\B\\FAR\\AWAY"},
      {"/a", {"f*"}, "", 0, "C:\\B\\FAR"},
      {"/a", {"/x", "away", "other"}, "", 0, "C:\\B\\FAR\\AWAY"},
      // No dot: no extension. The directory with one is a target, never entered.
      {"", {"data"}, "\nDirectory not found\n", 1, "C:\\"},
      {"", {"data.old"}, "", 0, "C:\\DATA.OLD"},
      {"", {"inner"}, "\nDirectory not found\n", 1, "C:\\"},
      // A 0555 directory is found and searched like any other.
      {"", {"ro"}, "", 0, "C:\\RO"},
      {"/a", {"hidden_below"}, "", 0, "C:\\RO\\HI~BL7BZ"},
      // A matching plain file is passed over, in the branch and over the drive.
      {"/a", {"notes"}, "", 0, "C:\\X\\NOTES"},
      {"/b", {"readme"}, "\nDirectory not found\n", 1, "C:\\B"},
      // A directory part: the found name is entered below it, from the
      // directory where the walk found it, or from the root.
      {"", {"a\\b"}, "", 0, "C:\\A\\B"},
      {"/a", {"b\\deep"}, "", 0, "C:\\A\\B\\DEEP"},
      {"", {"b\\f*"}, "", 0, "C:\\B\\FAR"},
      {"", {"deep\\t*"}, "", 0, "C:\\A\\B\\DEEP\\TARGET"},
      {"/x", {"\\a\\t*"}, "", 0, "C:\\A\\TARGET"},
      {"/x", {"..\\b\\far"}, "", 0, "C:\\B\\FAR"},
      {"/a", {"b\\away"}, "\nDirectory not found\n", 1, "C:\\A"},
      {"", {"a\\notes"}, "\nDirectory not found\n", 1, "C:\\"},
      // Shortcuts.
      {"/a/b", {"\\"}, "", 0, "C:\\"},
      {"/a/b", {".."}, "", 0, "C:\\A"},
      {"", {".."}, "", 0, "C:\\"},
  };
  for (const Case& c : cases) {
    unlink((m.home() + "/state").c_str());  // each case starts afresh where it runs
    harness::Result r = hop(c.cwd, c.args);
    EXPECT_EQ(r.out, c.out) << c.cwd << " " << c.args[0];
    EXPECT_EQ(r.code, c.code) << c.cwd << " " << c.args[0];
    EXPECT_EQ(where(m), c.ends) << c.cwd << " " << c.args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Hop, NextRunStartsWhereHopEnded) {
  EXPECT_EQ(hop("", {"b"}).code, 0);
  EXPECT_EQ(where(m), "C:\\B");
  // From the same host folder, the machine state stands: the walk starts in \B.
  EXPECT_EQ(hop("", {"far"}).code, 0);
  EXPECT_EQ(where(m), "C:\\B\\FAR");
  EXPECT_EQ(hop("", {".."}).code, 0);
  EXPECT_EQ(where(m), "C:\\B");
  // Not found: the starting directory stays current.
  EXPECT_EQ(hop("", {"nowhere"}).code, 1);
  EXPECT_EQ(where(m), "C:\\B");
  // From another host folder, that folder is where the run starts.
  EXPECT_EQ(hop("/a", {".."}).code, 0);
  EXPECT_EQ(where(m), "C:\\");
}

TEST_F(Hop, NeverEntersALink) {
  harness::make_dirs(m.path("outside/linked_target"));
  ASSERT_EQ(symlink(m.path("outside").c_str(), (root + "/a/link").c_str()), 0);
  harness::Result r = hop("/a", {"linked_target"});
  EXPECT_EQ(r.out, "\nDirectory not found\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(hop("/a", {"link"}).code, 1);
}

TEST_F(Hop, ShellFollowsThroughShellInit) {
  std::string script = "export PATH=" + harness::q(harness::bindir()) +
                       ":$PATH BRANCHKIT_HOME=" + harness::q(m.home()) +
                       "\neval \"$(branchkit shell-init bash)\"\ncd " + harness::q(root + "/a") +
                       "\nhop away; echo \"$? $PWD\"\nhop nowhere; echo \"$? $PWD\"\n";
  harness::write_file(m.path("script.sh"), script);
  std::string out = harness::sh_out("bash " + harness::q(m.path("script.sh")));
  EXPECT_EQ(out, "0 " + root + "/b/far/away\n\nDirectory not found\n1 " + root + "/b/far/away\n");
}

}  // namespace

namespace {

// On an image the directory order and every attribute are real.
// HOP's walk reads the details of the folders it may enter, and of no
// plain file, not even those whose names ("*.") it finds beside them: a
// tree of 20 folders and 400 files without an extension takes a few dozen
// statx calls, not hundreds.
TEST_F(Hop, StatsNoPlainFile) {
  if (harness::sh("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace here";
  for (int d = 0; d < 20; d++) {
    std::string dir = root + "/many/d" + std::to_string(d);
    harness::make_dirs(dir);
    for (int f = 0; f < 20; f++) harness::write_file(dir + "/plain" + std::to_string(f), "");
  }
  std::string trace = m.path("trace");
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
  int code = harness::sh("cd " + harness::q(root + "/many") + " && " + harness::shell_env(m) + " " +
                         options + " strace -f -c -e trace=statx -o " + harness::q(trace) + " " +
                         harness::q(harness::bindir() + "/hop") + " NOSUCH >/dev/null 2>&1");
  EXPECT_EQ(code, 1);
  std::string counts = harness::read_file(trace);
  size_t at = counts.find(" statx");
  ASSERT_NE(at, std::string::npos) << counts;
  size_t line = counts.rfind('\n', at);
  std::istringstream fields(counts.substr(line + 1, at - line - 1));
  double pct = 0, secs = 0, usecs = 0;
  long calls = 0;
  fields >> pct >> secs >> usecs >> calls;
  EXPECT_GT(calls, 0) << counts;
  EXPECT_LT(calls, 100) << counts;
}

TEST(HopImage, SearchesAnImageDrive) {
  for (int kind : harness::kinds_here({harness::kFatImage, harness::kExfatCard})) {
    SCOPED_TRACE(harness::kind_label(kind));
    harness::Disk d(kind, "-C");
    // \A\SUB\T comes before \A\T in directory order; T directly below wins.
    for (const char* dir : {"A", "A/SUB", "A/SUB/T", "A/T", "B", "B/HID", "B/HID/INNER", "B/RO",
                            "B/RO/UNDER", "B/ARC", "C"})
      d.md(dir);
    d.attrib("+h", "B/HID");
    d.attrib("+r", "B/RO");
    d.attrib("+a", "B/ARC");
    d.put("C/NOTES", "x\n");
    d.md("B/NOTES");
    struct Case {
      const char* start;
      const char* arg;
      int code;
      const char* ends;
    } cases[] = {
        {"A:\\A", "t", 0, "A:\\A\\T"},
        {"A:\\A\\SUB", "t", 0, "A:\\A\\SUB\\T"},
        {"A:\\C", "inner", 1, "A:\\C"},   // below a hidden directory
        {"A:\\C", "hid", 1, "A:\\C"},     // hidden: not a target either
        {"A:\\C", "ro", 0, "A:\\B\\RO"},  // read-only: a target ...
        {"A:\\C", "under", 1, "A:\\C"},   // ... never entered
        {"A:\\C", "arc", 0, "A:\\B\\ARC"},
        {"A:\\C", "notes", 0, "A:\\B\\NOTES"},  // the plain file NOTES passed over
        {"A:\\", "c", 0, "A:\\C"},
        {"A:\\A\\SUB", "\\", 0, "A:\\"},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(d.run("branchkit", {"use", c.start}).code, 0) << c.start;
      harness::Result r = d.run("hop", {c.arg});
      EXPECT_EQ(r.code, c.code) << c.arg;
      EXPECT_EQ(r.out, c.code ? "\nDirectory not found\n" : "") << c.arg;
      EXPECT_EQ(where(d.m), c.ends) << c.arg;
    }
    d.expect_clean();
  }
}

// A drive letter: the search runs on that drive, from its own current
// directory, and what it finds becomes that drive's current directory; the
// current drive stays.
TEST(HopImage, DriveLetterSearchesThatDrive) {
  for (int kind : harness::kinds_here({harness::kFatImage, harness::kExfatCard})) {
    SCOPED_TRACE(harness::kind_label(kind));
    harness::Disk d(kind, "-C");
    for (const char* dir : {"AAA", "AAA/DEEP", "RODIR", "TOOLS", "TOOLS/BIN"}) d.md(dir);
    harness::make_dirs(d.host + "/docs/old");
    harness::make_dirs(d.host + "/src");
    struct Case {
      const char* start;  // the current drive and its directory
      const char* other;  // the other drive's current directory
      const char* arg;
      int code;
      const char* current;  // the current drive and directory after the run
      const char* moved;    // the other drive's directory after the run
    } cases[] = {
        {"A:\\AAA", "C:\\", "C:old", 0, "A:\\AAA", "C:\\DOCS\\OLD"},
        {"A:\\AAA", "C:\\DOCS\\OLD", "c:src", 0, "A:\\AAA", "C:\\SRC"},
        {"A:\\AAA", "C:\\DOCS", "C:nowhere", 1, "A:\\AAA", "C:\\DOCS"},
        {"A:\\AAA", "C:\\", "C:docs\\o*", 0, "A:\\AAA", "C:\\DOCS\\OLD"},
        {"C:\\SRC", "A:\\AAA", "A:bin", 0, "C:\\SRC", "A:\\TOOLS\\BIN"},
        {"C:\\SRC", "A:\\", "A:\\AAA\\DEEP", 0, "C:\\SRC", "A:\\AAA\\DEEP"},
        {"C:\\SRC", "A:\\TOOLS", "a:deep", 0, "C:\\SRC", "A:\\AAA\\DEEP"},
        // The current drive named: as without the letter.
        {"A:\\AAA", "C:\\", "A:deep", 0, "A:\\AAA\\DEEP", "C:\\"},
        // No such drive: nothing matches anywhere.
        {"A:\\AAA", "C:\\", "Q:*", 1, "A:\\AAA", "C:\\"},
    };
    for (const Case& c : cases) {
      ASSERT_EQ(d.run("branchkit", {"use", c.other}).code, 0) << c.other;
      ASSERT_EQ(d.run("branchkit", {"use", c.start}).code, 0) << c.start;
      harness::Result r = d.run("hop", {c.arg});
      EXPECT_EQ(r.code, c.code) << c.arg;
      EXPECT_EQ(r.out, c.code ? "\nDirectory not found\n" : "") << c.arg;
      EXPECT_EQ(where(d.m), c.current) << c.arg;
      EXPECT_EQ(c.moved[0] + std::string(":") + d.cwd(c.moved[0]), c.moved) << c.arg;
    }
    d.expect_clean();
  }
}

}  // namespace
