// Long host names as a user meets them: a filespec or directory that is no
// 8.3 name acts on exactly the entry it spells, never on the 8.3 name its
// first characters make; aliases hold while siblings come and go; new
// entries keep the long names they are given.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"

using harness::Result;

namespace {

struct Case {
  const char* title;
  std::vector<std::string> dirs;                           // made before the run
  std::vector<std::pair<std::string, std::string>> files;  // path, contents
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;
  std::string tree;  // harness::tree of the folder afterwards
};

const std::string RAZE_ASK = "Are you sure (Y/N)? y\n";

const Case CASES[] = {
    {"clear of a long name leaves the 8.3 name it starts with",
     {},
     {{"budget-2019.txt", "old figures"}, {"budget-2.txt", "keep"}},
     "clear",
     {"budget-2019.txt"},
     "",
     "\rClearing BU~XU213.TXT, Pass 1\rClearing BU~XU213.TXT, Done.     \n",
     "f budget-2.txt 4\n"},
    {"clear of a long pattern",
     {},
     {{"IMG_20240101_000123.jpg", "a"}, {"IMG_20230101_000123.jpg", "b"}, {"IMG_2025.JPG", "c"}},
     "clear",
     {"img_2024*.jpg"},
     "",
     "\rClearing IM~VMI06.JPG, Pass 1\rClearing IM~VMI06.JPG, Done.     \n",
     "f IMG_20230101_000123.jpg 1\nf IMG_2025.JPG 1\n"},
    {"an 8.3 filespec still matches the FCB way, aliases included",
     {},
     {{"budget-2019.txt", "old figures"}, {"budget-2.txt", "keep"}},
     "clear",
     {"BU*.TXT"},
     "",
     "\rClearing BU~XU213.TXT, Pass 1\rClearing BU~XU213.TXT, Done.     \n"
     "\rClearing BUDGET-2.TXT, Pass 1\rClearing BUDGET-2.TXT, Done.     \n",
     ""},
    {"scatter of index.html leaves index.htm, and the long name stays",
     {},
     {{"index.html", "<p>"}, {"index.htm", "old"}},
     "scatter",
     {"index.html"},
     "",
     "\nExpanding: IN~Y8A97.HTM\n",
     "d index/\nf index.htm 3\nf index/index.html 3\n"},
    {"raze of a folder with a blank in its name",
     {"my docs/x", "my docs 2"},
     {{"my docs/x/f.txt", "1"}},
     "raze",
     {"my docs"},
     "y",
     "Entire subdirectory C:\\MY~6CNP2 will be removed.\n" + RAZE_ASK +
         "Deleting C:\\MY~6CNP2\\X\\F.TXT\nRemoving C:\\MY~6CNP2\\X\nRemoving C:\\MY~6CNP2\n"
         "2 subdirectories, 1 files, 1 bytes removed\n",
     "d my docs 2/\n"},
    {"burrow makes long levels under their own names",
     {"Long Folder A"},
     {},
     "burrow",
     {"Long Folder A\\New Level\\sub"},
     "",
     "",
     "d Long Folder A/\nd Long Folder A/New Level/\nd Long Folder A/New Level/sub/\n"},
    {"a long name that is there already is not made again",
     {},
     {{"New Level", ""}},
     "burrow",
     {"new level\\sub"},
     "",
     "Unable to create directory : \nnew level\\sub\n",
     "f New Level 0\n"},
    {"a long name of other alphabets, in another case, ? for one letter",
     {},
     {{"R\xc3\xa9sum\xc3\xa9 2024.pdf", "cv"}, {"resume 2024.pdf", "keep"}},
     "clear",
     {"R\xc3\x89SUM? 2024.PDF"},
     "",
     "\rClearing R_~S5UK6.PDF, Pass 1\rClearing R_~S5UK6.PDF, Done.     \n",
     "f resume 2024.pdf 4\n"},
    {"a dot that ends an 8.3 name with no extension names the name alone",
     {"old/x"},
     {},
     "burrow",
     {"new.\\sub.\\old."},
     "",
     "",
     "d new/\nd new/sub/\nd new/sub/old/\nd old/\nd old/x/\n"},
    {"raze of a folder spelled with the dot of no extension",
     {"old/x"},
     {},
     "raze",
     {"old."},
     "y",
     "Entire subdirectory C:\\OLD will be removed.\n" + RAZE_ASK +
         "Removing C:\\OLD\\X\nRemoving C:\\OLD\n2 subdirectories, 0 files, 0 bytes removed\n",
     ""},
    {"roster of a long pattern in the branch",
     {"Long Folder A"},
     {{"Long Folder A/report-draft.txt", "12"}, {"report.txt", "3"}, {"report-2024-a.txt", "x"}},
     "roster",
     {"report-???*.txt", "/b"},
     "",
     "\n Roster of C:\\\n Filespec:  \"report-???*.txt\"\n\n"
     "RE~UQVAO TXT       1 \nRE~3H707 TXT       2 \\LO~MUDTQ\n      2 file(s)  3 bytes\n",
     "d Long Folder A/\nf Long Folder A/report-draft.txt 2\nf report-2024-a.txt 1\n"
     "f report.txt 1\n"},
};

TEST(LongNames, ActOnExactlyTheNameSpelled) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    harness::Disk d(false);
    for (const auto& dir : c.dirs) harness::make_dirs(d.host + "/" + dir);
    for (const auto& [path, data] : c.files) harness::write_file(d.host + "/" + path, data);
    Result r = d.run(c.program, c.args, c.keys);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(harness::tree(d.host), c.tree);
  }
}

// An alias names its host entry in every run: a sibling that appears with
// the same first characters never takes it over.
TEST(LongNames, AliasHoldsWhileSiblingsComeAndGo) {
  harness::Disk d(false);
  harness::write_file(d.host + "/report-draft.txt", "draft");
  Result r = d.run("roster", {"RE*.TXT", "/b"});
  EXPECT_EQ(r.out,
            "\n Roster of C:\\\n Filespec:  \"RE*.TXT\"\n\n"
            "RE~3H707 TXT       5 \n      1 file(s)  5 bytes\n");
  harness::write_file(d.host + "/report-2024-a.txt", "new");
  harness::write_file(d.host + "/report-1.txt", "new");
  r = d.run("clear", {"RE~3H707.TXT"});
  EXPECT_EQ(r.out, "\rClearing RE~3H707.TXT, Pass 1\rClearing RE~3H707.TXT, Done.     \n");
  EXPECT_EQ(harness::tree(d.host), "f report-1.txt 3\nf report-2024-a.txt 3\n");
}

// The machine state names a host drive's current directory by its host
// path: the folder HOP chose stays current while siblings with the same
// first characters appear, and when it goes its nearest parent is current.
TEST(LongNames, CurrentDirectoryHoldsWhileSiblingsComeAndGo) {
  harness::Disk d(false);
  harness::make_dirs(d.host + "/Long Folder A/inner");
  harness::write_file(d.host + "/Long Folder A/inner/a.txt", "a");
  Result r = d.run("hop", {"LO*"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.cwd('C'), "\\LO~MUDTQ");
  harness::make_dirs(d.host + "/Long Folder 0");
  harness::write_file(d.host + "/Long Folder 0/zero.txt", "0");
  const std::string listing =
      "\n Roster of C:\\LO~MUDTQ\n Filespec:  \"*.TXT\"\n\n"
      "A        TXT       1 \\INNER\n      1 file(s)  1 bytes\n";
  EXPECT_EQ(d.run("roster", {"*.TXT", "/b"}).out, listing);
  // The DOS path of the last run names nothing now; the host path holds.
  std::string state = d.m.state();
  ASSERT_NE(state.find("cwd C \\LO~MUDTQ\nhost C /Long Folder A\n"), std::string::npos);
  state.replace(state.find("MUDTQ"), 5, "XXXXX");
  harness::write_file(d.m.home() + "/state", state);
  EXPECT_EQ(d.run("roster", {"*.TXT", "/b"}).out, listing);
  // Another run may make the shell's folder the start; the state stands here.
  EXPECT_EQ(d.run("hop", {"inner"}).out, "");
  EXPECT_EQ(d.cwd('C'), "\\LO~MUDTQ\\INNER");
  harness::sh("mv " + harness::q(d.host + "/Long Folder A") + " " + harness::q(d.host + "/Gone"));
  r = d.run("roster", {"*.TXT", "/b"});
  EXPECT_EQ(harness::sorted_lines(r.out),
            harness::sorted_lines("\n Roster of C:\\\n Filespec:  \"*.TXT\"\n\n"
                                  "A        TXT       1 \\GONE\\INNER\n"
                                  "ZERO     TXT       1 \\LO~HK4QF\n      2 file(s)  2 bytes\n"));
  EXPECT_EQ(d.cwd('C'), "\\");
}

}  // namespace
