// Long names on FAT images as a user meets them: images made by mkfs.fat
// and filled by mtools with long and non-ASCII names. A filespec or
// directory that is no 8.3 name acts on exactly the entry whose long name it
// spells; entries made under long names get their long-name slots and an
// alias as mtools makes them, so mdir shows them and fsck.fat finds the
// image clean.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

struct Case {
  const char* title;
  std::vector<std::string> dirs;                           // made first, in this order
  std::vector<std::pair<std::string, std::string>> files;  // path, contents
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;
  std::string listing;                          // every entry afterwards, as mdir names it
  std::map<std::string, std::string> contents;  // files that must read back so
  std::string cwd = "";                         // A:'s current directory afterwards, if set
};

const std::string RAZE_ASK = "Are you sure (Y/N)? y\n";

// The lines of a file cleared; own is the long name it is shown with.
std::string cleared(const std::string& name, const std::string& own = "") {
  std::string shown = own.empty() ? name : name + "  \"" + own + "\"";
  return "\rClearing " + shown + ", Pass 1\rClearing " + shown + ", Done.     \n";
}

const Case CASES[] = {
    {"a name that ends in dots or blanks is the name without them, as on Windows",
     {"New Folder"},
     {},
     "burrow",
     {"new folder \\INNER.\\DEEPER "},
     "",
     "",
     "New Folder/\nNew Folder/INNER/\nNew Folder/INNER/DEEPER/\n",
     {}},
    {"roster shows the aliases mtools made",
     {"Long Folder A"},
     {{"budget-2019.txt", "old"},
      {"budget-2.txt", "keep"},
      {"Long Folder A/report draft.txt", "r"}},
     "roster",
     {"*.*", "/b"},
     "",
     "\n Roster of A:\\\n Filespec:  \"*.*\"\n\n"
     "LONGFO~1    <DIR>    \nBUDGET~1 TXT       3 \nBUDGET-2 TXT       4 \n"
     "REPORT~1 TXT       1 \\LONGFO~1\n      4 file(s)  8 bytes\n",
     "Long Folder A/\nLong Folder A/report draft.txt\nbudget-2.txt\nbudget-2019.txt\n",
     {}},
    {"clear of a long name leaves the 8.3 name it starts with",
     {},
     {{"budget-2019.txt", "old figures"}, {"budget-2.txt", "keep"}},
     "clear",
     {"budget-2019.txt"},
     "",
     cleared("BUDGET~1.TXT", "budget-2019.txt"),
     "budget-2.txt\n",
     {{"budget-2.txt", "keep"}}},
    {"clear of a long pattern matches whole long names",
     {},
     {{"budget-2019.txt", "a"}, {"budget-2.txt", "b"}, {"budget-2020.txt", "c"}},
     "clear",
     {"BUDGET-20*.TXT"},
     "",
     cleared("BUDGET~1.TXT", "budget-2019.txt") + cleared("BUDGET~2.TXT", "budget-2020.txt"),
     "budget-2.txt\n",
     {{"budget-2.txt", "b"}}},
    {"clear of a non-ASCII long name",
     {},
     {{"Émile résumé.txt", "cv"}, {"EMILE.TXT", "keep"}},
     "clear",
     {"Émile résumé.txt"},
     "",
     cleared("\x90MILER~1.TXT", "\xc3\x89mile r\xc3\xa9sum\xc3\xa9.txt"),
     "EMILE.TXT\n",
     {{"EMILE.TXT", "keep"}}},
    {"hop into a folder with blanks in its name",
     {"Long Folder A", "Long Folder B"},
     {},
     "hop",
     {"Long Folder B"},
     "",
     "",
     "Long Folder A/\nLong Folder B/\n",
     {},
     "\\LONGFO~2"},
    {"raze of a folder with a blank in its name",
     {"my docs", "my docs/x", "my docs 2"},
     {{"my docs/x/f.txt", "1"}, {"my docs 2/g.txt", "2"}},
     "raze",
     {"my docs"},
     "y",
     "Entire subdirectory A:\\MYDOCS~1  \"my docs\" will be removed.\n" + RAZE_ASK +
         "Deleting A:\\MYDOCS~1\\X\\F.TXT\nRemoving A:\\MYDOCS~1\\X\n"
         "Removing A:\\MYDOCS~1  \"my docs\"\n"
         "2 subdirectories, 1 files, 1 bytes removed\n",
     "my docs 2/\nmy docs 2/g.txt\n",
     {{"my docs 2/g.txt", "2"}}},
    {"burrow makes long levels with their long names and the next free aliases",
     {"New Folder 1"},
     {},
     "burrow",
     {"New Folder\\Deeper level\\Ünïcödé"},
     "",
     "",
     "New Folder 1/\nNew Folder/\nNew Folder/Deeper level/\nNew Folder/Deeper level/Ünïcödé/\n",
     {}},
    {"an 8.3 name in letters of the code page, typed as it reads",
     {},
     {{"\xc3\x89"
       "COLE.TXT",
       "cv"},
      {"\xc3\xa9"
       "cole.txt2",
       "x"},
      {"ECOLE.TXT", "keep"}},
     "clear",
     {"\xc3\xa9"
      "cole.*"},
     "",
     cleared("\x90"
             "COLE.TXT") +
         cleared("\x90"
                 "COLE~1.TXT",
                 "\xc3\xa9"
                 "cole.txt2"),
     "ECOLE.TXT\n",
     {{"ECOLE.TXT", "keep"}}},
    {"scatter of such a name makes its folder as an 8.3 name too",
     {},
     {{"\xc3\x89"
       "COLE.TXT",
       "cv"}},
     "scatter",
     {"\xc3\x89"
      "COLE.TXT"},
     "",
     "\nExpanding: \x90"
     "COLE.TXT\n",
     "\xc3\x89"
     "COLE/\n\xc3\x89"
     "COLE/\xc3\x89"
     "COLE.TXT\n",
     {{"\xc3\x89"
       "COLE/\xc3\x89"
       "COLE.TXT",
       "cv"}}},
    {"scatter of a long-named file: the folder takes its own base name, a long one",
     {},
     {{"Long report.txt", "text"}, {"LONGRE~1.DAT", "other"}},
     "scatter",
     {"long report.txt"},
     "",
     "\nExpanding: LONGRE~1.TXT  \"Long report.txt\"\n",
     "LONGRE~1.DAT\nLong report/\nLong report/Long report.txt\n",
     {{"Long report/Long report.txt", "text"}, {"LONGRE~1.DAT", "other"}}},
    {"scatter of files of one own base and of camera names",
     {},
     {{"Long report one.txt", "1"}, {"Long report.doc", "2"}, {"IMG_20240102_000123.jpg", "3"}},
     "scatter",
     {"*.*"},
     "",
     "\nExpanding: LONGRE~1.TXT  \"Long report one.txt\"\nExpanding: LONGRE~1.DOC  \"Long "
     "report.doc\"\nExpanding: IMG_20~1.JPG  \"IMG_20240102_000123.jpg\"\n",
     "IMG_20240102_000123/\nIMG_20240102_000123/IMG_20240102_000123.jpg\nLong report "
     "one/\nLong report one/Long report one.txt\nLong report/\nLong report/Long report.doc\n",
     {{"Long report one/Long report one.txt", "1"}}},
};

TEST(ImageNames, ActOnExactlyTheNameSpelled) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    harness::Disk d(true);
    for (const auto& dir : c.dirs) d.md(dir);
    for (const auto& [path, data] : c.files) d.put(path, data);
    Result r = d.run(c.program, c.args, c.keys);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(d.listing(), c.listing);
    for (const auto& [path, data] : c.contents) EXPECT_EQ(d.get(path), data) << path;
    if (!c.cwd.empty()) {
      EXPECT_EQ(d.cwd('A'), c.cwd);
    }
    d.expect_clean();
  }
}

// The slots of entries made under long names, as mdir shows them: the
// alias mtools would give (basis from the long name, ~N against the
// directory's short names) beside the long name.
TEST(ImageNames, MadeEntriesCarryTheirAliases) {
  harness::Disk d(true);
  d.md("Long Folder A");
  d.put("my.file.name.txt", "x");
  Result r = d.run("burrow", {"Long Folder B"});
  EXPECT_EQ(r.out, "");
  r = d.run("burrow", {"\\.hidden dir"});
  EXPECT_EQ(r.out, "");
  r = d.run("burrow", {"\\a+b=c"});
  EXPECT_EQ(r.out, "");
  std::string mdir = harness::sh_out("mdir -i " + q(d.img) + " ::/");
  for (const char* line : {"LONGFO~1     <DIR>", "LONGFO~2     <DIR>", "HIDDEN~1     <DIR>",
                           "A_B_C~1      <DIR>", "MYFILE~1 TXT"})
    EXPECT_NE(mdir.find(line), std::string::npos) << line << "\n" << mdir;
  for (const char* name : {"Long Folder B", ".hidden dir", "a+b=c"})
    EXPECT_NE(mdir.find(name), std::string::npos) << name << "\n" << mdir;
  d.expect_clean();

  // The new entries read back under their long names.
  r = d.run("roster", {"*.*", "/b"});
  EXPECT_EQ(r.out,
            "\n Roster of A:\\\n Filespec:  \"*.*\"\n\n"
            "LONGFO~1    <DIR>    \nMYFILE~1 TXT       1 \nLONGFO~2    <DIR>    \n"
            "HIDDEN~1    <DIR>    \nA_B_C~1     <DIR>    \n      5 file(s)  1 bytes\n");
  r = d.run("raze", {"long folder b"}, "y");
  EXPECT_EQ(r.out, "Entire subdirectory A:\\LONGFO~2  \"Long Folder B\" will be removed.\n" +
                       RAZE_ASK +
                       "Removing A:\\LONGFO~2  \"Long Folder B\"\n1 subdirectories, 0 files, 0 "
                       "bytes removed\n");
  EXPECT_EQ(d.listing(), ".hidden dir/\nLong Folder A/\na+b=c/\nmy.file.name.txt\n");
  d.expect_clean();
  // A name of capitals that the code page holds is stored as an 8.3 name
  // alone, so mdir shows no long name beside it.
  r = d.run("burrow", {"\\\xc3\x89T\xc3\x89"});
  EXPECT_EQ(r.out, "");
  mdir = harness::sh_out("mdir -i " + q(d.img) + " ::/");
  EXPECT_NE(mdir.find("\xc3\x89T\xc3\x89          <DIR>"), std::string::npos) << mdir;
  EXPECT_EQ(mdir.find("\xc3\x89T\xc3\x89", mdir.find("\xc3\x89T\xc3\x89") + 1), std::string::npos)
      << mdir;
  r = d.run("raze", {"\\\xc3\xa9t\xc3\xa9"}, "y");
  EXPECT_EQ(r.code, 0) << r.out;
  d.expect_clean();
}

// A directory holding many long names grows by clusters as they come, each
// entry's slots written together.
TEST(ImageNames, ManyLongNamesFillAndGrowADirectory) {
  harness::Disk d(true, "-F 12 -s 1 -C", 400);
  d.md("Photos of the summer");
  std::string path = "\\Photos of the summer\\";
  std::string want;
  for (int i = 0; i < 14; i++) {
    std::string name = "IMG_2024_0701_" + std::to_string(100000 + i) + " holiday picture";
    Result r = d.run("burrow", {path + name});
    ASSERT_EQ(r.out, "") << name;
    want += "Photos of the summer/" + name + "/\n";
  }
  EXPECT_EQ(d.listing(), harness::sorted_lines("Photos of the summer/\n" + want));
  d.expect_clean();
}

// A DOS device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with
// or without an extension) is made neither as a folder nor as a file on an
// image, which no Windows could open, and the reason is given.
TEST(ImageNames, DeviceNamesAreNotMade) {
  harness::Disk d(true);
  Result r = d.run("burrow", {"con"});
  EXPECT_EQ(r.out, "Unable to create directory : \ncon\n");
  EXPECT_EQ(r.err,
            "burrow: cannot create con: a DOS device name, which no folder on a FAT disk "
            "may have\n");
  EXPECT_EQ(r.code, 1);
  r = d.run("burrow", {"\\WORK\\LPT1.TXT"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(d.listing(), "WORK/\n");
  harness::write_file(d.m.path("x"), "x");
  harness::mtools("mcopy -i " + q(d.img) + " " + q(d.m.path("x")) + " ::/NUL.TXT");
  r = d.run("scatter", {"*.TXT"});
  EXPECT_NE(r.out.find("Cannot open write file"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("a DOS device name"), std::string::npos) << r.err;
  EXPECT_NE(d.listing().find("NUL.TXT\n"), std::string::npos) << d.listing();
  d.expect_clean();
}

}  // namespace
