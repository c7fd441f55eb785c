// BURROW as a user runs it: on a host folder and on a FAT image, the path's
// levels created outermost first, the failure message, and the directory
// that /C leaves current.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

const std::string USAGE = R"(
BURROW v1.0
Creates a nested set of directories.

Usage: BURROW <DOSpath> [/C]
Switches:
   /C   Change to the directory after creating it

Example:
   BURROW \FILES\BACKUP\DISK1
 Will do the same as
   MD \FILES
   MD \FILES\BACKUP
   MD \FILES\BACKUP\DISK1

)" + harness::NOTICE;

const std::string FAIL = "Unable to create directory : \n";

// Levels of eight characters and a last one of four: the 29 make a full
// path of exactly 259 characters (C:\LEVEL001\...\LEVEL028\LAST), a 30th
// level one too many.
std::string level(int i) {
  if (i > 28) return i == 29 ? "LAST" : "MORE";
  std::string n = std::to_string(i);
  return "LEVEL" + std::string(3 - n.size(), '0') + n;
}
std::string levels(int n) {
  std::string p;
  for (int i = 1; i <= n; i++) p += "\\" + level(i);
  return p;
}
std::string level_tree(int n) {
  std::string t, p;
  for (int i = 1; i <= n; i++) t += (p += level(i) + "/") + "\n";
  return t;
}

// The drive to work on (C: on a host folder or A: on a FAT image, current
// at its root), where BURROW runs.
struct Disk : harness::Disk {
  using harness::Disk::Disk;
  Result run(const std::vector<std::string>& args) { return harness::Disk::run("burrow", args); }
};

struct Case {
  const char* title;
  std::vector<std::string> dirs;   // made before the run
  std::vector<std::string> files;  // made before the run, empty
  std::vector<std::string> args;
  std::string out;
  int code;
  std::string tree;  // the drive's entries afterwards
  std::string cwd;   // the drive's current directory afterwards
};

const std::string BACKUP_TREE = "FILES/\nFILES/BACKUP/\n";
const std::string DISK1_TREE = "FILES/\nFILES/BACKUP/\nFILES/BACKUP/DISK1/\n";

const Case CASES[] = {
    {"the usage example", {}, {}, {"\\FILES\\BACKUP\\DISK1"}, "", 0, DISK1_TREE, "\\"},
    {"every level present",
     {"FILES", "FILES/BACKUP"},
     {},
     {"\\FILES\\BACKUP"},
     "",
     0,
     BACKUP_TREE,
     "\\"},
    {"every level present, /C",
     {"FILES", "FILES/BACKUP"},
     {},
     {"\\FILES\\BACKUP", "/C"},
     "",
     0,
     BACKUP_TREE,
     "\\FILES\\BACKUP"},
    {"relative path, /c glued to it",
     {},
     {},
     {"FILES\\BACKUP/c"},
     "",
     0,
     BACKUP_TREE,
     "\\FILES\\BACKUP"},
    {"trailing backslash, /C",
     {},
     {},
     {"\\FILES\\BACKUP\\", "/C"},
     "",
     0,
     BACKUP_TREE,
     "\\FILES\\BACKUP"},
    {"a plain file in the way of an inner level",
     {},
     {"FILES"},
     {"\\FILES\\BACKUP\\DISK1", "/C"},
     FAIL + "\\FILES\\BACKUP\n",
     1,
     "FILES\n",
     "\\"},
    {"a plain file in the way of the last level",
     {"FILES"},
     {"FILES/BACKUP"},
     {"\\FILES\\BACKUP"},
     "",
     0,
     "FILES/\nFILES/BACKUP\n",
     "\\"},
    {"a first level that no name can hold, /C",
     {},
     {},
     {"A|B\\SUB", "/C"},
     FAIL + "A|B\n",
     1,
     "",
     "\\"},
    {"a level that makes the full path too long, /C",
     {},
     {},
     {levels(30), "/C"},
     FAIL + levels(30) + "\n",
     1,
     level_tree(29),
     levels(29)},
    {"forward slash: the rest read as switches", {}, {}, {"\\FILES/BACKUP"}, USAGE, 0, "", "\\"},
    {"forward slash followed by C", {}, {}, {"\\FILES/C"}, "", 0, "FILES/\n", "\\FILES"},
    {"an empty path", {}, {}, {""}, USAGE, 0, "", "\\"},
    {"no argument", {}, {}, {}, USAGE, 0, "", "\\"},
    {"a switch alone", {}, {}, {"/C"}, USAGE, 0, "", "\\"},
    {"two paths", {}, {}, {"\\FILES", "\\BACKUP"}, USAGE, 0, "", "\\"},
    {"C given twice", {}, {}, {"\\FILES", "/C/c"}, USAGE, 0, "", "\\"},
    {"another switch", {}, {}, {"\\FILES", "/X"}, USAGE, 0, "", "\\"},
    {"/?", {}, {}, {"\\FILES", "/?"}, USAGE, 0, "", "\\"},
    {"malformed switch syntax", {}, {}, {"\\FILES/"}, USAGE, 0, "", "\\"},
};

class BurrowCases : public testing::TestWithParam<int> {};

TEST_P(BurrowCases, Transcripts) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    Disk d(GetParam());
    for (const auto& dir : c.dirs) d.md(dir);
    for (const auto& file : c.files) d.put(file, "");
    Result r = d.run(c.args);
    EXPECT_EQ(r.out, c.out);
    // A path written with '/' gets a hint on standard error with its usage
    // screen.
    std::string title = c.title;
    std::string hint = title == "forward slash: the rest read as switches"
                           ? "burrow: '/' starts a switch here; DOS paths use '\\' (burrow "
                             "'\\FILES\\BACKUP')\n"
                       : title == "malformed switch syntax"
                           ? "burrow: '/' starts a switch here; DOS paths use '\\' (burrow "
                             "'\\FILES\\')\n"
                           : "";
    // A level that cannot be made is named with why on standard error.
    if (c.code == 1) {
      EXPECT_EQ(r.err.rfind("burrow: cannot create ", 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, hint);
    }
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(d.listing(), c.tree);
    EXPECT_EQ(d.cwd(d.letter), c.cwd);
    EXPECT_EQ(d.current(), std::string(1, d.letter));
    d.expect_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, BurrowCases, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// The levels are made outermost first: each one's directory is allocated
// after its parent's.
TEST(Burrow, CreatesLevelsInOrder) {
  Disk d(true);
  Result r = d.run({"\\FILES\\BACKUP\\DISK1"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  std::string fat = harness::sh_out("mshowfat -i " + q(d.img) +
                                    " ::/FILES ::/FILES/BACKUP ::/FILES/BACKUP/DISK1");
  EXPECT_EQ(fat, "::/FILES <2>\n::/FILES/BACKUP <3>\n::/FILES/BACKUP/DISK1 <4>\n");
  d.expect_clean();
}

// A hidden BACKUP in FILES is not seen by the existence test, and its name
// cannot be made: the run stops there and /C leaves FILES current.
TEST(Burrow, HiddenDirectoryInTheWay) {
  Disk d(true);
  d.md("FILES");
  d.md("FILES/BACKUP");
  d.attrib("+h", "FILES/BACKUP");
  Result r = d.run({"\\FILES\\BACKUP\\DISK1", "/C"});
  EXPECT_EQ(r.out, FAIL + "\\FILES\\BACKUP\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(d.listing(), BACKUP_TREE);
  EXPECT_EQ(d.cwd('A'), "\\FILES");
  d.expect_clean();
}

// With /C and a path on another drive, that drive's current directory
// changes and the current drive stays; a drive-relative path then starts
// there.
TEST(Burrow, OtherDriveAndDriveRelativePath) {
  Disk d(true);
  d.use("C:\\", {"A:\\"});
  Result r = d.run({"A:\\X\\Y", "/C"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.current(), "C");
  EXPECT_EQ(d.cwd('A'), "\\X\\Y");
  EXPECT_EQ(d.cwd('C'), "\\");

  r = d.run({"A:NAME\\SUB"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.listing(), "X/\nX/Y/\nX/Y/NAME/\nX/Y/NAME/SUB/\n");
  EXPECT_EQ(d.cwd('A'), "\\X\\Y");
  EXPECT_EQ(harness::tree(d.host), "");
  d.expect_clean();

  r = d.run({"A:NEW\\", "/C"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.cwd('A'), "\\X\\Y\\NEW");
  EXPECT_EQ(d.current(), "C");
  d.expect_clean();
}

// On a host folder each level is made inside the one made just before it,
// long names kept and shown by their aliases, every name in the case it was
// typed in; a level already there is entered, not made again.
TEST(Burrow, LongLevelsMadeInsideOneAnother) {
  Disk d(false);
  d.md("Old Files");
  Result r = d.run({"Old Files\\New Reports\\2024 Q1\\A", "/C"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.entries(),
            "Old Files/\nOld Files/New Reports/\nOld Files/New Reports/2024 Q1/\n"
            "Old Files/New Reports/2024 Q1/A/\n");
  EXPECT_EQ(d.cwd('C'), "\\OL~HHIYS\\NE~6LNEQ\\20~XRPP5\\A");
}

}  // namespace
