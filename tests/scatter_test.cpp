// SCATTER as a user runs it: on a host folder and on a FAT image, every
// matching plain file moved into a subdirectory named after its base name,
// and that subdirectory made current when exactly one file matched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "tests/cards.h"
#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

const std::string USAGE = R"(
SCATTER v1.1
Creates like-named subdirectories for files matching the given filespec,
and transfers the files to them.
Usage:  scatter <filespec>

)" + harness::NOTICE;

std::string every_byte() {
  std::string s;
  for (int i = 0; i < 256; i++) s += static_cast<char>(i);
  std::string r = s;
  std::reverse(r.begin(), r.end());
  return s + r + s;
}

// The drive to work on (C: on a host folder or A: on a FAT image, current
// at its root), where SCATTER runs, and the dates and attributes the tests
// read back from it.
struct Disk : harness::Disk {
  using harness::Disk::Disk;

  // The host path of rel, whose names are looked up in any case as DOS
  // does (new entries on a host drive get lower-case names).
  std::string host_path(const std::string& rel) {
    std::string p = host;
    std::istringstream in(rel);
    for (std::string part; std::getline(in, part, '/');) {
      std::string found = part;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        std::string n = e.path().filename().string();
        if (harness::upper(n) == harness::upper(part)) found = n;
      }
      p += "/" + found;
    }
    return p;
  }

  // A file's date, "YYYY-MM-DD".
  std::string date(const std::string& rel) {
    if (card) return harness::card_date(img, m.path("mnt"), rel);
    if (image) {
      // The date of the entry's line, the one followed by its time: the
      // volume's serial number above it ("1992-EFC1") may start as a year.
      std::string listing = harness::sh_out("mdir -i " + q(img) + " " + img_path(rel));
      std::smatch found;
      static const std::regex dated(R"( (\d{4}-\d{2}-\d{2}) +\d{1,2}:\d{2})");
      return std::regex_search(listing, found, dated) ? found[1].str() : "";
    }
    struct stat st;
    if (stat(host_path(rel).c_str(), &st) != 0) return "";
    char buf[16];
    strftime(buf, sizeof buf, "%Y-%m-%d", gmtime(&st.st_mtime));
    return buf;
  }
  std::string get(const std::string& rel) {
    return image ? harness::Disk::get(rel) : harness::read_file(host_path(rel));
  }
  bool is_read_only(const std::string& rel) {
    if (card) return (harness::card_attrib(img, rel) & 1) != 0;
    if (image) {
      std::string line = harness::sh_out("mattrib -i " + q(img) + " " + img_path(rel));
      return line.substr(0, line.find("::")).find('R') != std::string::npos;
    }
    struct stat st;
    return stat(host_path(rel).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
  }

  Result run(const std::vector<std::string>& args) { return harness::Disk::run("scatter", args); }
};

struct Case {
  const char* title;
  std::vector<std::string> dirs;                           // made first
  std::vector<std::pair<std::string, std::string>> files;  // then these, in order
  std::vector<std::string> args;
  std::string out;
  std::string tree;                             // the drive's entries afterwards
  std::map<std::string, std::string> contents;  // some files' contents afterwards
  std::string cwd;                              // the drive's current directory afterwards
};

const std::string REPORT = "Quarterly report\r\n\x1A tail";
// Every byte value at every offset modulo 256, with a 7-byte period over
// it, so that a byte lost or doubled at a buffer's edge shows.
const std::string LARGE = [] {
  std::string s;
  for (size_t i = 0; i < 3 * 65536 + 1; i++) s += static_cast<char>(i % 251 + i % 7);
  return s;
}();
const std::string LONGDIR = [] {
  std::string s;
  for (int i = 0; i < 128; i++) s += ".\\";
  return s + "\\SUB\\R.TXT";
}();

const Case CASES[] = {
    {"one match",
     {},
     {{"REPORT.TXT", REPORT}},
     {"REPORT.TXT"},
     "\nExpanding: REPORT.TXT\n",
     "REPORT/\nREPORT/REPORT.TXT\n",
     {{"REPORT/REPORT.TXT", REPORT}},
     "\\REPORT"},
    {"an extra switch is ignored",
     {},
     {{"REPORT.TXT", REPORT}},
     {"/X", "report.txt/p"},
     "\nExpanding: REPORT.TXT\n",
     "REPORT/\nREPORT/REPORT.TXT\n",
     {{"REPORT/REPORT.TXT", REPORT}},
     "\\REPORT"},
    {"a match without extension",
     {},
     {{"README", "read me"}},
     {"README"},
     "\nExpanding: README\nCannot open write file",
     "README\n",
     {{"README", "read me"}},
     "\\"},
    {"a subdirectory holding a file of the same name",
     {"REPORT"},
     {{"REPORT.TXT", REPORT}, {"REPORT/REPORT.TXT", "old contents, longer than the new ones"}},
     {"*.TXT"},
     "\nExpanding: REPORT.TXT\n",
     "REPORT/\nREPORT/REPORT.TXT\n",
     {{"REPORT/REPORT.TXT", REPORT}},
     "\\REPORT"},
    {"every byte value",
     {},
     {{"DATA.BIN", every_byte()}},
     {"DATA.BIN"},
     "\nExpanding: DATA.BIN\n",
     "DATA/\nDATA/DATA.BIN\n",
     {{"DATA/DATA.BIN", every_byte()}},
     "\\DATA"},
    {"a file that fills the copy's buffers several times over, and a byte more",
     {},
     {{"LARGE.BIN", LARGE}},
     {"LARGE.BIN"},
     "\nExpanding: LARGE.BIN\n",
     "LARGE/\nLARGE/LARGE.BIN\n",
     {{"LARGE/LARGE.BIN", LARGE}},
     "\\LARGE"},
    {"a file of length 0",
     {},
     {{"EMPTY.TXT", ""}},
     {"EMPTY.*"},
     "\nExpanding: EMPTY.TXT\n",
     "EMPTY/\nEMPTY/EMPTY.TXT\n",
     {{"EMPTY/EMPTY.TXT", ""}},
     "\\EMPTY"},
    {"a filespec with a directory part acts there",
     {"SUB"},
     {{"R.TXT", "root"}, {"SUB/R.TXT", "sub"}},
     {"SUB\\*.TXT"},
     "\nExpanding: R.TXT\n",
     "R.TXT\nSUB/\nSUB/R/\nSUB/R/R.TXT\n",
     {{"R.TXT", "root"}, {"SUB/R/R.TXT", "sub"}},
     "\\SUB\\R"},
    {"a directory part too long to keep",
     {"SUB"},
     {{"R.TXT", "root"}, {"SUB/R.TXT", "sub"}},
     {LONGDIR},
     "\n No matching files\n",
     "R.TXT\nSUB/\nSUB/R.TXT\n",
     {{"R.TXT", "root"}, {"SUB/R.TXT", "sub"}},
     "\\"},
    {"no match",
     {},
     {{"A.TXT", "a"}},
     {"*.DOC"},
     "\n No matching files\n",
     "A.TXT\n",
     {{"A.TXT", "a"}},
     "\\"},
    {"no argument", {}, {{"A.TXT", "a"}}, {}, USAGE, "A.TXT\n", {}, "\\"},
    {"switches but no filespec", {}, {{"A.TXT", "a"}}, {"/X"}, USAGE, "A.TXT\n", {}, "\\"},
};

class ScatterCases : public testing::TestWithParam<int> {};

TEST_P(ScatterCases, Transcripts) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    Disk d(GetParam());
    for (const auto& dir : c.dirs) d.md(dir);
    for (const auto& [file, data] : c.files) d.put(file, data);
    Result r = d.run(c.args);
    EXPECT_EQ(r.out, c.out);
    // A file that could not be moved is told on standard error, and makes
    // the exit code 2.
    bool failed = c.out.find("Cannot") != std::string::npos;
    EXPECT_EQ(r.err.empty(), !failed) << r.err;
    EXPECT_EQ(r.code, failed ? 2 : 0);
    EXPECT_EQ(d.listing(), c.tree);
    for (const auto& [file, data] : c.contents) EXPECT_EQ(d.get(file), data) << file;
    EXPECT_EQ(d.cwd(d.letter), c.cwd);
    d.expect_clean();
  }
}

// A read-only source is copied but cannot be deleted: it is then in both
// places, which exit code 2 and standard error tell. The copy is not
// read-only, and keeps the date of the file.
TEST_P(ScatterCases, ReadOnlySource) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  Disk d(GetParam());
  d.put("R.TXT", "kept", "1990-01-02 03:04:06");
  d.read_only("R.TXT");
  Result r = d.run({"R.TXT"});
  EXPECT_EQ(r.out, "\nExpanding: R.TXT\n");
  EXPECT_EQ(r.err, "scatter: R.TXT was copied into R but not removed: read-only\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(d.listing(), "R.TXT\nR/\nR/R.TXT\n");
  EXPECT_EQ(d.get("R.TXT"), "kept");
  EXPECT_EQ(d.get("R/R.TXT"), "kept");
  EXPECT_TRUE(d.is_read_only("R.TXT"));
  EXPECT_FALSE(d.is_read_only("R/R.TXT"));
  EXPECT_EQ(d.date("R.TXT"), "1990-01-02");
  EXPECT_EQ(d.date("R/R.TXT"), "1990-01-02");
  EXPECT_EQ(d.cwd(d.letter), "\\R");
  d.expect_clean();
}

// The subdirectory made for a single match is current for the next run.
TEST_P(ScatterCases, NextRunStartsInTheNewSubdirectory) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  Disk d(GetParam());
  d.put("REPORT.TXT", REPORT);
  EXPECT_EQ(d.run({"REPORT.TXT"}).out, "\nExpanding: REPORT.TXT\n");
  Result r = d.run({"*.*"});
  EXPECT_EQ(r.out, "\nExpanding: REPORT.TXT\n");
  EXPECT_EQ(d.listing(), "REPORT/\nREPORT/REPORT/\nREPORT/REPORT/REPORT.TXT\n");
  EXPECT_EQ(d.get("REPORT/REPORT/REPORT.TXT"), REPORT);
  EXPECT_EQ(d.cwd(d.letter), "\\REPORT\\REPORT");
  d.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Drives, ScatterCases, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// On a host folder the copy keeps the source's permission bits, whatever
// the umask, with the owner's write bit: the copy is never read-only. The
// read-only source cannot be deleted and stays as it was.
TEST(Scatter, CopyKeepsPermissionBits) {
  struct Mode {
    const char* name;
    mode_t mode;
    mode_t copy;
  } modes[] = {{"SECRET.KEY", 0600, 0600}, {"GROUP.TXT", 0640, 0640}, {"RUN.SH", 0755, 0755},
               {"OWNER.BIN", 0700, 0700},  {"ODD.TXT", 0604, 0604},   {"RO.TXT", 0444, 0644}};
  Disk d(false);
  for (const Mode& c : modes) {
    d.put(c.name, c.name);
    ASSERT_EQ(chmod(d.host_path(c.name).c_str(), c.mode), 0);
  }
  Result r = d.run({"*.*"});
  // RO.TXT is copied but stays: exit code 2.
  EXPECT_EQ(r.code, 2);
  for (const Mode& c : modes) {
    std::string base = std::string(c.name).substr(0, std::string(c.name).find('.'));
    struct stat st;
    ASSERT_EQ(stat(d.host_path(base + "/" + c.name).c_str(), &st), 0) << c.name << "\n" << r.out;
    EXPECT_EQ(st.st_mode & 07777, c.copy) << c.name;
    EXPECT_EQ(d.get(base + "/" + c.name), c.name);
  }
  struct stat st;
  ASSERT_EQ(stat(d.host_path("RO.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// Run by root, the copy keeps the source's owner and group too, as mv
// keeps them: another user's private file stays theirs.
TEST(Scatter, CopyKeepsOwnerAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  Disk d(false);
  d.put("THEIRS.TXT", "private");
  std::string at = d.host_path("THEIRS.TXT");
  ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(at.c_str(), 0600), 0);
  Result r = d.run({"THEIRS.TXT"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(d.host_path("THEIRS/THEIRS.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Two matches with one base name share one subdirectory; with two matches
// the current directory stays.
TEST(Scatter, TwoMatchesOneBaseName) {
  Disk d(true);
  d.put("A.TXT", "text");
  d.put("A.DOC", "doc");
  Result r = d.run({"A.*"});
  EXPECT_EQ(r.out, "\nExpanding: A.TXT\nExpanding: A.DOC\n");
  EXPECT_EQ(d.listing(), "A/\nA/A.DOC\nA/A.TXT\n");
  EXPECT_EQ(d.get("A/A.TXT"), "text");
  EXPECT_EQ(d.get("A/A.DOC"), "doc");
  EXPECT_EQ(d.cwd('A'), "\\");
  d.expect_clean();
}

// Hidden and system files and directories are never moved.
TEST(Scatter, OnlyPlainFilesMove) {
  Disk d(true);
  d.put("H.TXT", "h");
  d.put("S.TXT", "s");
  d.md("D.TXT");
  d.attrib("+h", "H.TXT");
  d.attrib("+s", "S.TXT");
  Result r = d.run({"*.*"});
  EXPECT_EQ(r.out, "\n No matching files\n");
  EXPECT_EQ(d.listing(), "D.TXT/\nH.TXT\nS.TXT\n");
  d.expect_clean();

  Disk h(false);
  h.put(".hidden.txt", "h");
  h.md("D.TXT");
  ASSERT_EQ(symlink(".hidden.txt", (h.host + "/LINK.TXT").c_str()), 0);
  r = h.run({"*.*"});
  EXPECT_EQ(r.out, "\n No matching files\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(h.host))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.txt", "D.TXT", "LINK.TXT"}));
  EXPECT_TRUE(std::filesystem::is_symlink(h.host + "/LINK.TXT"));
  EXPECT_TRUE(std::filesystem::is_directory(h.host + "/D.TXT"));
  EXPECT_EQ(harness::read_file(h.host + "/.hidden.txt"), "h");
}

// A filespec with a drive acts on that drive; the subdirectory becomes the
// current directory of that drive, and the current drive stays.
TEST(Scatter, OtherDrive) {
  Disk d(true);
  d.use("C:\\", {"A:\\"});
  d.md("SUB");
  d.put("SUB/R.TXT", "sub");
  harness::write_file(d.host + "/R.TXT", "host");
  Result r = d.run({"A:\\SUB\\*.TXT"});
  EXPECT_EQ(r.out, "\nExpanding: R.TXT\n");
  EXPECT_EQ(d.listing(), "SUB/\nSUB/R/\nSUB/R/R.TXT\n");
  EXPECT_EQ(d.get("SUB/R/R.TXT"), "sub");
  EXPECT_EQ(harness::tree(d.host), "f R.TXT 4\n");
  EXPECT_EQ(d.current(), "C");
  EXPECT_EQ(d.cwd('A'), "\\SUB\\R");
  EXPECT_EQ(d.cwd('C'), "\\");
  d.expect_clean();
}

// On a disk too full for the copy, the source is kept and the partial copy
// removed; the subdirectory made for it stays, empty.
TEST(Scatter, FullDisk) {
  Disk d(true, "-F 12 -s 1 -C", 200);
  std::string big(8192, 'b');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  d.put("BIG.DAT", big);
  long free_bytes = harness::image_free(d.img);
  // Room for the new directory and three clusters of the copy.
  d.put("FILL.DAT", std::string(static_cast<size_t>(free_bytes - 4 * 512), 'f'));

  Result r = d.run({"BIG.DAT"});
  EXPECT_EQ(r.out, "\nExpanding: BIG.DAT\nCannot copy file\n");
  EXPECT_EQ(r.err,
            "scatter: cannot copy BIG.DAT into BIG (the disk is full); it stays where it was\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(d.listing(), "BIG.DAT\nBIG/\nFILL.DAT\n");
  EXPECT_EQ(d.get("BIG.DAT"), big);
  EXPECT_EQ(d.cwd('A'), "\\BIG");
  d.expect_clean();
  std::string after = harness::sh_out("mdir -i " + q(d.img) + " ::/ | grep 'bytes free'");
  EXPECT_NE(after.find(" 1 536 bytes free"), std::string::npos) << after;
}

}  // namespace
