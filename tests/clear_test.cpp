// CLEAR as a user runs it: the transcripts on a host folder and on a FAT
// image, and on the image the proof that matters: the file's old clusters
// hold the pattern afterwards, and nothing of its contents is left.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cards.h"
#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

const std::string USAGE = R"(
CLEAR v1.0
Irreversibly clears a file's contents and deletes it.

Usage:  CLEAR <filespec> [/A]
Switches:
   /A   Use advanced, three-pass clearing method

Example:
   CLEAR C:\OLD\*.DOC /A
This statement will clear all files with the DOC extension in the
directory C:\OLD using the advanced method.

)" + harness::NOTICE;

const std::string ADVANCED = "Using advanced clearing method...\n";

// The screen line of one file cleared in the given number of passes.
std::string cleared(const std::string& name, int passes = 1) {
  std::string s;
  for (int p = 1; p <= passes; p++) s += "\rClearing " + name + ", Pass " + std::to_string(p);
  return s + "\rClearing " + name + ", Done.     \n";
}
std::string refused(const std::string& name) { return name + " - Unable to CLEAR this file\n"; }

// What a cleared file holds: byte k is (k mod 256) XOR 0x55, or 0xAA in
// every byte after the advanced method.
std::string pattern(size_t n, bool advanced) {
  std::string s(n, '\xAA');
  if (!advanced)
    for (size_t k = 0; k < n; k++) s[k] = static_cast<char>((k % 256) ^ 0x55);
  return s;
}

// The drive to work on (C: on a host folder or A: on a FAT image, current
// at its root), where CLEAR runs, and what the image holds byte for byte.
struct Disk : harness::Disk {
  using harness::Disk::Disk;

  // The image's bytes; where its data area starts; where a file's first
  // cluster lies in it.
  std::string raw() { return harness::read_file(img); }
  size_t data_start() {
    std::string b = raw().substr(0, 512);
    auto u8 = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(b[i])); };
    size_t bps = u8(11) | u8(12) << 8, reserved = u8(14) | u8(15) << 8, fats = u8(16);
    size_t root = u8(17) | u8(18) << 8, per_fat = u8(22) | u8(23) << 8;
    return (reserved + fats * per_fat) * bps + (root * 32 + bps - 1) / bps * bps;
  }
  size_t cluster_bytes() {
    std::string b = raw().substr(0, 512);
    return static_cast<size_t>(static_cast<unsigned char>(b[13])) *
           (static_cast<unsigned char>(b[11]) | static_cast<unsigned char>(b[12]) << 8);
  }
  size_t offset_of(const std::string& rel) {
    std::string chain = harness::sh_out("mshowfat -i " + q(img) + " " + img_path(rel));
    size_t cluster = std::stoul(chain.substr(chain.find('<') + 1));
    return data_start() + (cluster - 2) * cluster_bytes();
  }
  long free_bytes() { return harness::image_free(img); }

  Result run(const std::vector<std::string>& args) { return harness::Disk::run("clear", args); }
};

struct Case {
  const char* title;
  std::vector<std::pair<std::string, std::string>> files;  // made in this order
  std::vector<std::string> read_only;
  std::vector<std::string> args;
  std::string out;
  int code;
  std::string tree;                             // the drive's entries afterwards
  std::map<std::string, std::string> contents;  // the kept files' contents
};

const std::string LONGDIR = [] {
  std::string s;
  for (int i = 0; i < 128; i++) s += ".\\";
  return s + "\\SUB\\R.TXT";
}();

const std::vector<std::pair<std::string, std::string>> THREE = {
    {"A.TXT", "first"}, {"B.TXT", "second"}, {"C.TXT", "third"}};

const Case CASES[] = {
    {"one match", {{"A.TXT", "hello"}}, {}, {"A.TXT"}, cleared("A.TXT"), 0, "", {}},
    {"several matches",
     {{"A.TXT", "first"}, {"B.TXT", "second"}, {"C.DOC", "kept"}},
     {},
     {"*.TXT"},
     cleared("A.TXT") + cleared("B.TXT"),
     0,
     "C.DOC\n",
     {{"C.DOC", "kept"}}},
    {"a read-only match among others",
     THREE,
     {"B.TXT"},
     {"*.TXT"},
     cleared("A.TXT") + refused("B.TXT") + cleared("C.TXT"),
     2,
     "B.TXT\n",
     {{"B.TXT", "second"}}},
    {"length 0", {{"Z.TXT", ""}}, {}, {"Z.TXT"}, cleared("Z.TXT"), 0, "", {}},
    {"length 0, advanced",
     {{"Z.TXT", ""}},
     {},
     {"Z.TXT", "/A"},
     ADVANCED + cleared("Z.TXT", 3),
     0,
     "",
     {}},
    {"1 byte", {{"ONE.BIN", "1"}}, {}, {"ONE.BIN"}, cleared("ONE.BIN"), 0, "", {}},
    {"16384 bytes",
     {{"EXACT.BIN", std::string(16384, 'e')}},
     {},
     {"exact.bin"},
     cleared("EXACT.BIN"),
     0,
     "",
     {}},
    {"16385 bytes",
     {{"MORE.BIN", std::string(16385, 'm')}},
     {},
     {"MORE.BIN"},
     cleared("MORE.BIN"),
     0,
     "",
     {}},
    {"advanced",
     THREE,
     {},
     {"/a", "?.TXT"},
     ADVANCED + cleared("A.TXT", 3) + cleared("B.TXT", 3) + cleared("C.TXT", 3),
     0,
     "",
     {}},
    {"advanced, switch glued to the filespec",
     {{"A.TXT", "a"}},
     {},
     {"A.TXT/A"},
     ADVANCED + cleared("A.TXT", 3),
     0,
     "",
     {}},
    {"advanced, nothing matches",
     {{"A.TXT", "a"}},
     {},
     {"*.DOC", "/A"},
     ADVANCED + "No matching files\n",
     0,
     "A.TXT\n",
     {{"A.TXT", "a"}}},
    {"nothing matches",
     {{"A.TXT", "a"}},
     {},
     {"*.DOC"},
     "No matching files\n",
     0,
     "A.TXT\n",
     {{"A.TXT", "a"}}},
    {"a directory part too long to keep",
     {{"R.TXT", "root"}, {"SUB/R.TXT", "sub"}},
     {},
     {LONGDIR},
     "No matching files\n",
     0,
     "R.TXT\nSUB/\nSUB/R.TXT\n",
     {{"R.TXT", "root"}, {"SUB/R.TXT", "sub"}}},
};

// Command lines that do not fit: the usage screen, exit code 1, nothing
// touched.
const std::vector<std::string> MISFITS[] = {
    {},          {"/A"},          {"A.TXT", "B.TXT"}, {"A.TXT", "/A/A"}, {"A.TXT", "/A", "/a"},
    {"A.TXT/B"}, {"A.TXT", "/?"}, {"A.TXT/"},         {"A.TXT", "//A"},  {"A.TXT", "/A1"},
};

class ClearCases : public testing::TestWithParam<int> {};

TEST_P(ClearCases, Transcripts) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    Disk d(GetParam());
    for (const auto& [file, data] : c.files) {
      if (file.find('/') != std::string::npos) d.md(file.substr(0, file.find('/')));
      d.put(file, data);
    }
    for (const auto& file : c.read_only) d.read_only(file);
    Result r = d.run(c.args);
    // A host folder gives its files in the host's order.
    EXPECT_EQ(d.image ? r.out : harness::sorted_lines(r.out),
              d.image ? c.out : harness::sorted_lines(c.out));
    // A file not cleared is told on standard error and makes the exit code 2.
    EXPECT_EQ(r.err.empty(), c.code != 2) << r.err;
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(d.listing(), c.tree);
    for (const auto& [file, data] : c.contents) EXPECT_EQ(d.get(file), data) << file;
    d.expect_clean();
  }
}

TEST_P(ClearCases, UsageScreen) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  Disk d(GetParam());
  d.put("A.TXT", "a");
  d.put("B.TXT", "b");
  for (const auto& args : MISFITS) {
    Result r = d.run(args);
    EXPECT_EQ(r.out, USAGE) << testing::PrintToString(args);
    EXPECT_EQ(r.code, 1) << testing::PrintToString(args);
  }
  EXPECT_EQ(d.listing(), "A.TXT\nB.TXT\n");
  EXPECT_EQ(d.get("A.TXT"), "a");
}

INSTANTIATE_TEST_SUITE_P(Drives, ClearCases, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// The proof on the medium: a file holding a unique marker is cleared; the
// clusters that held it now hold the pattern, and the marker is nowhere in
// the image.
class ClearMedium : public testing::TestWithParam<bool> {};

TEST_P(ClearMedium, OldClustersHoldThePattern) {
  bool advanced = GetParam();
  Disk d(true);
  const std::string marker = "MARKER-5d1e9b-SECRET";
  std::string secret = marker;
  while (secret.size() < 3000) secret += " confidential line " + std::to_string(secret.size());
  d.put("SECRET.TXT", secret);
  d.put("OTHER.TXT", "unrelated");
  std::string before = d.raw();
  size_t at = before.find(marker);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(before.find(marker, at + 1), std::string::npos);
  ASSERT_EQ(at, d.offset_of("SECRET.TXT"));

  std::vector<std::string> args{"SECRET.TXT"};
  if (advanced) args.push_back("/A");
  Result r = d.run(args);
  EXPECT_EQ(r.out, advanced ? ADVANCED + cleared("SECRET.TXT", 3) : cleared("SECRET.TXT"));
  EXPECT_EQ(r.code, 0);

  std::string after = d.raw();
  EXPECT_EQ(after.find(marker), std::string::npos);
  EXPECT_EQ(after.find("confidential"), std::string::npos);
  size_t old = (secret.size() + 511) / 512 * 512;
  EXPECT_TRUE(after.substr(at, old) == pattern(old, advanced));
  EXPECT_EQ(d.listing(), "OTHER.TXT\n");
  EXPECT_EQ(d.get("OTHER.TXT"), "unrelated");
  d.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Methods, ClearMedium, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Advanced" : "Default";
                         });

// Every stretch runs in blocks of 16384 bytes from the start over what the
// file holds on the disk: its clusters (of 512 bytes here), the rest of the
// last one too, never more, so nothing is taken from the free space; a file
// of length 0 holds nothing and receives nothing.
TEST(Clear, OwnClustersOnly) {
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {1, 512}, {16384, 16384}, {16385, 16896}};
  for (auto [size, written] : sizes) {
    SCOPED_TRACE(size);
    Disk d(true);
    d.put("F.BIN", std::string(size, 'o'));
    size_t start = d.data_start();
    size_t at = size > 0 ? d.offset_of("F.BIN") : start;
    Result r = d.run({"F.BIN"});
    EXPECT_EQ(r.out, cleared("F.BIN"));
    std::string after = d.raw();
    EXPECT_TRUE(after.substr(at, written) == pattern(written, false));
    std::string rest = after.substr(start);
    rest.erase(at - start, written);
    EXPECT_EQ(rest.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(d.listing(), "");
    d.expect_clean();
  }
}

// A filespec with a drive and directory opens and deletes there; one with a
// drive alone works in that drive's current directory.
TEST(Clear, DriveAndDirectory) {
  Disk d(true);
  d.md("OLD");
  d.put("OLD/R.DOC", "old");
  d.put("R.DOC", "root");
  harness::write_file(d.host + "/R.DOC", "host");
  d.use("C:\\", {"A:\\"});
  Result r = d.run({"A:\\OLD\\*.DOC"});
  EXPECT_EQ(r.out, cleared("R.DOC"));
  EXPECT_EQ(d.listing(), "OLD/\nR.DOC\n");
  EXPECT_EQ(d.get("R.DOC"), "root");
  EXPECT_EQ(harness::read_file(d.host + "/R.DOC"), "host");
  d.expect_clean();

  d.put("OLD/S.DOC", "old");
  d.put("S.DOC", "root");
  d.use("C:\\", {"A:\\OLD"});
  r = d.run({"A:S.DOC"});
  EXPECT_EQ(r.out, cleared("S.DOC"));
  EXPECT_EQ(d.listing(), "OLD/\nR.DOC\nS.DOC\n");
  EXPECT_EQ(d.get("S.DOC"), "root");
  d.expect_clean();
}

// Hidden and system files and directories are never found.
TEST(Clear, OnlyPlainFiles) {
  Disk d(true);
  d.put("H.TXT", "h");
  d.put("S.TXT", "s");
  d.md("D.TXT");
  d.attrib("+h", "H.TXT");
  d.attrib("+s", "S.TXT");
  for (const char* spec : {"*.TXT", "D.TXT"}) {
    Result r = d.run({spec});
    EXPECT_EQ(r.out, "No matching files\n");
    EXPECT_EQ(r.code, 0);
  }
  EXPECT_EQ(d.listing(), "D.TXT/\nH.TXT\nS.TXT\n");
  EXPECT_EQ(d.get("H.TXT"), "h");
  d.expect_clean();
}

// Each stretch reaches the medium before the next one is written, and the
// last before the file goes: the system calls of a run, traced with strace,
// show a commit (fdatasync) of the file (on an image, of the image) after
// every stretch. A stretch starts with a write at the file's first byte.
class ClearCommits : public testing::TestWithParam<int> {};

TEST_P(ClearCommits, EveryStretchIsCommittedBeforeTheNext) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  for (bool advanced : {false, true}) {
    SCOPED_TRACE(advanced ? "advanced" : "default");
    Disk d(GetParam());
    d.put("F.BIN", std::string(40000, 'o'));
    d.ready();
    std::string where = d.image ? d.img : "F.BIN";
    std::string start = d.card    ? std::to_string(harness::card_offset(d.img, "F.BIN"))
                        : d.image ? std::to_string(d.offset_of("F.BIN"))
                                  : "0";
    // What the file holds: its clusters (of 512 bytes on the FAT image), or
    // its host blocks.
    size_t block = d.card    ? harness::card_cluster(d.img)
                   : d.image ? 512
                             : std::stoul(harness::sh_out("stat -c %o " + q(d.host + "/F.BIN")));
    std::string held = std::to_string((40000 + block - 1) / block * block);
    std::string log = d.m.path("trace");
    // A sanitizer build's leak check cannot run under ptrace: it is off here.
    std::string cmd =
        "cd " + q(d.host) + " && BRANCHKIT_HOME=" + q(d.m.home()) + " HOME=" + q(d.m.home()) +
        " ASAN_OPTIONS=detect_leaks=0 strace -o " + q(log) +
        " -e trace=openat,pwrite64,fdatasync,fsync,unlinkat -e signal=none " +
        q(harness::bindir() + "/clear") + " F.BIN" + (advanced ? " /A" : "") + " >/dev/null";
    ASSERT_EQ(harness::sh(cmd), 0);

    // The run as letters: S a write at the file's start, D a commit, U the
    // removal of a host file; other calls and other descriptors are left out.
    std::string fd, seen;
    std::istringstream in(harness::read_file(log));
    for (std::string line; std::getline(in, line);) {
      line = std::regex_replace(line, std::regex(" +="), " =");  // strace pads the result
      auto ends = [&](const std::string& tail) { return line.ends_with(tail); };
      if (line.rfind("openat(", 0) == 0 && line.find("\"" + where + "\"") != std::string::npos &&
          line.find("O_RDWR") != std::string::npos && line.find(" = ") != std::string::npos)
        fd = line.substr(line.rfind(" = ") + 3);
      else if (!fd.empty() && line.rfind("pwrite64(" + fd + ",", 0) == 0 &&
               ends(", " + start + ") = " + held))
        seen += 'S';
      else if (!fd.empty() &&
               (line == "fdatasync(" + fd + ") = 0" || line == "fsync(" + fd + ") = 0"))
        seen += seen.ends_with('D') ? "" : "D";
      else if (line.rfind("unlinkat(", 0) == 0 && line.find("\"F.BIN\"") != std::string::npos)
        seen += 'U';
    }
    seen.erase(0, seen.find('S'));  // what the file's growth commits comes before
    std::string want;
    for (int k = 0; k < (advanced ? 6 : 1); k++) want += "SD";
    EXPECT_EQ(seen, d.image ? want : want + "U");
    EXPECT_EQ(d.listing(), "");
    d.expect_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, ClearCommits, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// A full disk never stops a wipe: the overwrite takes no room the file does
// not hold, so a file of 1 byte and one of 700 are cleared there, in one
// pass and in three, the rest of their clusters too.
TEST(Clear, FullDisk) {
  Disk d(true, "-F 12 -s 1 -C", 200);
  d.put("V.TXT", "v");
  d.put("W.TXT", "700 bytes of a letter");
  d.put("E.DAT", std::string(16384, 'e'));
  d.put("FILL.DAT", std::string(static_cast<size_t>(d.free_bytes()), 'f'));
  ASSERT_EQ(d.free_bytes(), 0);

  Result r = d.run({"E.DAT"});
  EXPECT_EQ(r.out, cleared("E.DAT"));
  EXPECT_EQ(d.listing(), "FILL.DAT\nV.TXT\nW.TXT\n");
  d.expect_clean();
  // Fill again the room E.DAT left: a wipe needs none.
  d.put("FILL2.DAT", std::string(static_cast<size_t>(d.free_bytes()), 'f'));
  ASSERT_EQ(d.free_bytes(), 0);
  size_t v = d.offset_of("V.TXT"), w = d.offset_of("W.TXT");

  r = d.run({"V.TXT"});
  EXPECT_EQ(r.out, cleared("V.TXT"));
  EXPECT_EQ(r.code, 0);
  r = d.run({"W.TXT", "/A"});
  EXPECT_EQ(r.out, ADVANCED +
                       "\rClearing W.TXT, Pass 1\rClearing W.TXT, Pass 2"
                       "\rClearing W.TXT, Pass 3\rClearing W.TXT, Done.     \n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.listing(), "FILL.DAT\nFILL2.DAT\n");
  std::string after = d.raw();
  EXPECT_TRUE(after.substr(v, 512) == pattern(512, false));
  EXPECT_TRUE(after.substr(w, 512) == pattern(512, true));
  d.expect_clean();
}

}  // namespace
