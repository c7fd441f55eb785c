// Long host names as a user meets them: a filespec or directory that is no
// 8.3 name acts on exactly the entry it spells, never on the 8.3 name its
// first characters make; aliases hold while siblings come and go; new
// entries keep the long names they are given.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/names.h"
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
     "\rClearing BU~XU213.TXT  \"budget-2019.txt\", Pass 1\rClearing BU~XU213.TXT  "
     "\"budget-2019.txt\", Done.     \n",
     "f budget-2.txt 4\n"},
    {"clear of a long pattern",
     {},
     {{"IMG_20240101_000123.jpg", "a"}, {"IMG_20230101_000123.jpg", "b"}, {"IMG_2025.JPG", "c"}},
     "clear",
     {"img_2024*.jpg"},
     "",
     "\rClearing IM~VMI06.JPG  \"IMG_20240101_000123.jpg\", Pass 1\rClearing IM~VMI06.JPG  "
     "\"IMG_20240101_000123.jpg\", Done.     \n",
     "f IMG_20230101_000123.jpg 1\nf IMG_2025.JPG 1\n"},
    {"an 8.3 filespec still matches the FCB way, aliases included",
     {},
     {{"budget-2019.txt", "old figures"}, {"budget-2.txt", "keep"}},
     "clear",
     {"BU*.TXT"},
     "",
     "\rClearing BU~XU213.TXT  \"budget-2019.txt\", Pass 1\rClearing BU~XU213.TXT  "
     "\"budget-2019.txt\", Done.     \n"
     "\rClearing BUDGET-2.TXT, Pass 1\rClearing BUDGET-2.TXT, Done.     \n",
     ""},
    {"scatter of index.html leaves index.htm; the folder takes the file's own base name, the "
     "file keeps its name",
     {},
     {{"index.html", "<p>"}, {"index.htm", "old"}},
     "scatter",
     {"index.html"},
     "",
     "\nExpanding: IN~Y8A97.HTM  \"index.html\"\n",
     "d index/\nf index.htm 3\nf index/index.html 3\n"},
    {"raze of a folder with a blank in its name",
     {"my docs/x", "my docs 2"},
     {{"my docs/x/f.txt", "1"}},
     "raze",
     {"my docs"},
     "y",
     "Entire subdirectory C:\\MY~6CNP2  \"my docs\" will be removed.\n" + RAZE_ASK +
         "Deleting C:\\MY~6CNP2\\X\\F.TXT\nRemoving C:\\MY~6CNP2\\X\n"
         "Removing C:\\MY~6CNP2  \"my docs\"\n"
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
     "\rClearing R_~S5UK6.PDF  \"R\xc3\xa9sum\xc3\xa9 2024.pdf\", Pass 1\rClearing R_~S5UK6.PDF  "
     "\"R\xc3\xa9sum\xc3\xa9 2024.pdf\", Done.     \n",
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
    // A level BURROW cannot make is named with why on standard error.
    bool unmade = c.out.rfind("Unable to create directory", 0) == 0;
    EXPECT_EQ(r.err.rfind("burrow: cannot create ", 0) == 0, unmade) << r.err;
    if (!unmade) {
      EXPECT_EQ(r.err, "");
    }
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
  EXPECT_EQ(r.out,
            "\rClearing RE~3H707.TXT  \"report-draft.txt\", Pass 1\rClearing RE~3H707.TXT  "
            "\"report-draft.txt\", Done.     \n");
  EXPECT_EQ(harness::tree(d.host), "f report-1.txt 3\nf report-2024-a.txt 3\n");
}

// A real file named like an alias that stood there first, in any case,
// takes an alias of its own: the alias still stands for the file it stood
// for, and the newcomer is shown by another. (Typed byte for byte, the
// newcomer's own name names it.)
TEST(LongNames, AliasHoldsWhenAFileNamedLikeItArrives) {
  const std::string long_name =
      "Stra\xc3\x9f"
      "e.txt";
  std::string alias = dos::detail::alias_of(long_name);
  std::string lower = alias;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& newcomer : {lower, alias}) {
    SCOPED_TRACE(newcomer);
    harness::Disk d(false);
    harness::write_file(d.host + "/" + long_name, "old");
    usleep(20000);  // a later birth time where the file system keeps one
    harness::write_file(d.host + "/" + newcomer, "new!");
    std::string theirs = dos::detail::alias_of(newcomer);
    auto line = [](const std::string& name, int size) {
      std::string base = name.substr(0, name.find('.'));
      return base + std::string(9 - base.size(), ' ') + "TXT       " + std::to_string(size) + " ";
    };
    Result r = d.run("roster", {"*.TXT"});
    EXPECT_NE(r.out.find(line(alias, 3)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(line(theirs, 4)), std::string::npos) << r.out;
    if (newcomer == lower) {
      r = d.run("sweep", {alias, "/a"});
      EXPECT_NE(r.out.find("\"" + long_name + "\""), std::string::npos) << r.out;
      EXPECT_EQ(harness::tree(d.host), "f " + newcomer + " 4\n");
    }
  }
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
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("/Long Folder A/inner) no longer exists"), std::string::npos) << r.err;
  r = d.run("roster", {"*.TXT", "/b"});
  EXPECT_EQ(harness::sorted_lines(r.out),
            harness::sorted_lines("\n Roster of C:\\\n Filespec:  \"*.TXT\"\n\n"
                                  "A        TXT       1 \\GONE\\INNER\n"
                                  "ZERO     TXT       1 \\LO~HK4QF\n      2 file(s)  2 bytes\n"));
  EXPECT_EQ(d.cwd('C'), "\\");
}

}  // namespace

// An 8.3 filespec or directory reaches the long names of aliased entries
// too, field by field: a prefix longer than an alias keeps still finds the
// long names it starts, on a host folder and on an image alike, and no
// long name is cut to 8.3 to match.
namespace {

struct FieldCase {
  const char* title;
  std::vector<std::string> dirs;
  std::vector<std::string> files;  // each holding its own name
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string host_out;   // ROSTER's lines sorted: a host folder's order
  std::string image_out;  // is the host's
  std::string entries;    // every entry afterwards
};

const std::string CAMERA_ENTRIES = "DSC_0001.jpg\nIMG_0001.png\nIMG_20231231_235959.jpg\n";

const FieldCase FIELD_CASES[] = {
    {"roster of a camera folder by the first characters of its names",
     {},
     {"IMG_20240101_000123.jpg", "IMG_20240101_000124.jpg", "IMG_20231231_235959.jpg",
      "IMG_0001.png", "DSC_0001.jpg"},
     "roster",
     {"IMG_*.JPG", "/b"},
     "",
     "\n\n      3 file(s)  69 bytes\n Filespec:  \"IMG_*.JPG\"\n Roster of C:\\\n"
     "IM~6HB47 JPG      23 \nIM~M9SSM JPG      23 \nIM~VMI06 JPG      23 \n",
     "\n\n      3 file(s)  69 bytes\n Filespec:  \"IMG_*.JPG\"\n Roster of A:\\\n"
     "IMG_20~1 JPG      23 \nIMG_20~2 JPG      23 \nIMG_20~3 JPG      23 \n",
     CAMERA_ENTRIES + "IMG_20240101_000123.jpg\nIMG_20240101_000124.jpg\n"},
    {"roster by a prefix longer than the aliases mtools makes",
     {},
     {"IMG_20240101_000123.jpg", "IMG_20231231_235959.jpg", "IMG_2.jpg", "IMG_1999.jpg"},
     "roster",
     {"IMG_202*.JPG", "/b"},
     "",
     "\n\n      2 file(s)  46 bytes\n Filespec:  \"IMG_202*.JPG\"\n Roster of C:\\\n"
     "IM~6HB47 JPG      23 \nIM~VMI06 JPG      23 \n",
     "\n\n      2 file(s)  46 bytes\n Filespec:  \"IMG_202*.JPG\"\n Roster of A:\\\n"
     "IMG_20~1 JPG      23 \nIMG_20~2 JPG      23 \n",
     "IMG_1999.jpg\nIMG_2.jpg\nIMG_20231231_235959.jpg\nIMG_20240101_000123.jpg\n"},
    {"clear of index.htm leaves index.html",
     {},
     {"index.html", "index.htm"},
     "clear",
     {"index.htm"},
     "",
     "\rClearing INDEX.HTM, Pass 1\rClearing INDEX.HTM, Done.     \n",
     "\rClearing INDEX.HTM, Pass 1\rClearing INDEX.HTM, Done.     \n",
     "index.html\n"},
    {"clear of a pattern whose fields the long name overruns",
     {},
     {"budget-2019.txt", "budget-2.txt", "budget-2.text"},
     "clear",
     {"BUDGET-?.TXT"},
     "",
     "\rClearing BUDGET-2.TXT, Pass 1\rClearing BUDGET-2.TXT, Done.     \n",
     "\rClearing BUDGET-2.TXT, Pass 1\rClearing BUDGET-2.TXT, Done.     \n",
     "budget-2.text\nbudget-2019.txt\n"},
    {"sweep of a report prefix in the branch",
     {"Old Reports"},
     {"report-draft.txt", "rep.txt", "Old Reports/report-2019-final.txt", "Old Reports/notes.txt"},
     "sweep",
     {"REPORT-*.TXT"},
     "yn",
     "\nRE~3H707 TXT      16 01-02-24  3:04A   \"report-draft.txt\"\nDelete (Y/N/A/Q)? y\n"
     "RE~9TW4L TXT      33 01-02-24  3:04A \\OL~1KSD4  \"report-2019-final.txt\"\n"
     "Delete (Y/N/A/Q)? n\n",
     "\nREPORT~1 TXT      16 01-02-24  3:04A   \"report-draft.txt\"\nDelete (Y/N/A/Q)? y\n"
     "REPORT~1 TXT      33 01-02-24  3:04A \\OLDREP~1  \"report-2019-final.txt\"\n"
     "Delete (Y/N/A/Q)? n\n",
     "Old Reports/\nOld Reports/notes.txt\nOld Reports/report-2019-final.txt\nrep.txt\n"},
    {"a walk enters long folders without extension, as *. finds them",
     {"Long Folder A", "python3.11"},
     {"Long Folder A/a.txt", "python3.11/p.txt"},
     "roster",
     {"*.TXT", "/b"},
     "",
     "\n\n      1 file(s)  19 bytes\n Filespec:  \"*.TXT\"\n Roster of C:\\\n"
     "A        TXT      19 \\LO~MUDTQ\n",
     "\n\n      1 file(s)  19 bytes\n Filespec:  \"*.TXT\"\n Roster of A:\\\n"
     "A        TXT      19 \\LONGFO~1\n",
     "Long Folder A/\nLong Folder A/a.txt\npython3.11/\npython3.11/p.txt\n"},
};

class FieldMatch : public testing::TestWithParam<int> {};

TEST_P(FieldMatch, EightThreePatternsReachLongNames) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const FieldCase& c : FIELD_CASES) {
    SCOPED_TRACE(c.title);
    harness::Disk d(GetParam());
    for (const auto& dir : c.dirs) d.md(dir);
    for (const auto& path : c.files) d.put(path, path, "2024-01-02 03:04:05");
    Result r = d.run(c.program, c.args, c.keys);
    // A card shows its long names by the aliases a host folder gives them.
    std::string out = d.image && !d.card ? c.image_out : c.host_out;
    if (d.card && out.find(" Roster of C:") != std::string::npos)
      out.replace(out.find(" Roster of C:"), 13, " Roster of A:");
    EXPECT_EQ(c.program == std::string("roster") ? harness::sorted_lines(r.out) : r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(d.entries(), c.entries);
    d.expect_clean();
  }
}

// HOP finds a long folder by a prefix longer than its alias keeps, and the
// folder stays current while a sibling with the same first characters
// appears.
TEST_P(FieldMatch, HopByALongPrefixHolds) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const char* spec : {"LONG*", "LONG?FO*", "*."}) {
    SCOPED_TRACE(spec);
    harness::Disk d(GetParam());
    d.md("Long Folder A");
    d.put("Long Folder A/a.txt", "a");
    Result r = d.run("hop", {spec});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    const std::string alias = d.image && !d.card ? "\\LONGFO~1" : "\\LO~MUDTQ";
    EXPECT_EQ(d.cwd(d.letter), alias);
    d.md("Long Folder 0");
    d.put("Long Folder 0/zero.txt", "0");
    r = d.run("roster", {"*.TXT", "/b"});
    EXPECT_EQ(r.out,
              std::string("\n Roster of ") + d.letter + ":" + alias +
                  "\n Filespec:  \"*.TXT\"\n\nA        TXT       1 \n      1 file(s)  1 bytes\n");
    d.expect_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, FieldMatch, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// A name without wildcards names one entry: the one spelled so byte for
// byte, else the one shown by it, else the one equal to it but for case;
// among case twins only the one spelled so or the alias typed whole, and
// none where several are (HOP, a path and CLEAR agree on which).
TEST(LongNames, ExactEightThreeNameNamesOneEntry) {
  struct Named {
    std::vector<std::string> folders;
    const char* typed;
    const char* named;  // nullptr: none
  };
  const std::vector<Named> cases = {
      {{"Photos", "photos"}, "photos", "photos"},  {{"Photos", "photos"}, "Photos", "Photos"},
      {{"Photos", "photos"}, "PHOTOS", nullptr},   {{"Photos", "PHOTOS"}, "photos", nullptr},
      {{"photos.", "photos"}, "photos", "photos"}, {{"Photos"}, "PHOTOS", "Photos"},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.typed);
    harness::Disk d(false);
    for (const std::string& f : c.folders) harness::make_dirs(d.host + "/" + f);
    for (const std::string& f : c.folders) harness::write_file(d.host + "/" + f + "/a.txt", f);
    Result r = d.run("hop", {c.typed});
    EXPECT_EQ(r.code, c.named ? 0 : 1);
    d.use("C:\\");
    r = d.run("clear", {std::string(c.typed) + "\\a.txt"});
    EXPECT_EQ(r.out, c.named ? "\rClearing A.TXT, Pass 1\rClearing A.TXT, Done.     \n"
                             : "No matching files\n");
    for (const std::string& f : c.folders)
      EXPECT_EQ(harness::exists(d.host + "/" + f + "/a.txt"), c.named == nullptr || f != c.named)
          << f;
  }
}

}  // namespace
