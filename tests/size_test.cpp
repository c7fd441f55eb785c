// SIZE as a user runs it: reports on FAT images whose every figure is worked
// out by hand below, and on host folders checked against du and statvfs.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"

using harness::Machine;
using harness::q;

namespace {

// A FAT12 image of 400 sectors of 512 bytes, 4 sectors (2048 bytes) to a
// cluster: 1 reserved sector, two FATs of 1 sector and a root of 112 entries
// (7 sectors) leave 390 data sectors, that is 97 clusters. So the drive has
// 97 * 2048 = 198656 bytes, and one cluster is 1% of the disk.
const char* const MKFS_ARGS = "-F 12 -s 4 -S 512 -r 112 -C";
constexpr int MKFS_KIB = 200;

const char* const USAGE = R"(
SIZE v1.1

Shows total bytes and percentage-of-disk used by all subdirectories within
the specified directory.

Usage:  SIZE <dirname> (use "." for current directory)

)";

// A machine with the host folder c/ as C:, current at start, and an image
// as A: built from a script (see harness::Disk::fill).
struct Fixture : harness::Disk {
  explicit Fixture(const std::vector<std::string>& script, const char* mkfs_args = MKFS_ARGS,
                   int kib = MKFS_KIB)
      : Disk(true, mkfs_args, kib) {
    fill(script);
    use("C:\\");
  }
};

// The main fixture: four top-level subdirectories in T, files beside them,
// a hidden and a read-only directory, a name with an extension.
const std::vector<std::string> FOUR = {
    "T/",
    "T/ALPHA/",
    "T/ALPHA/ZERO.DAT 0",
    "T/ALPHA/ONE.DAT 2048",
    "T/ALPHA/DEEP/",
    "T/ALPHA/DEEP/X.BIN 5000",
    "T/ROOTF.TXT 100",
    "T/HID/",
    "T/HID/H.TXT 50",
    "+h T/HID",
    "T/EMPTY/",
    "T/LONGNAME.EXT/",
    "T/LONGNAME.EXT/F 10",
    "T/RO/",
    "+r T/RO",
    "T/DELTA/",
    "T/DELTA/D.TXT 3000",
};

// Clusters in use: T, ALPHA, ONE.DAT, DEEP, X.BIN (3), ROOTF.TXT, HID, H.TXT,
// EMPTY, LONGNAME.EXT, F, RO, DELTA, D.TXT (2): 17 of 97, 80 free.
//
// ALPHA: its "..", ZERO.DAT (0 bytes, 1 cluster), ONE.DAT (2048 bytes, 2
// clusters), DEEP's entry, DEEP's "..", X.BIN (5000 bytes, 3 clusters):
// 7048 bytes, 9 clusters, 9%. EMPTY: its "..": 0 bytes, 1 cluster, 1%.
// LONGNAME.EXT: "..", F: 10 bytes, 2 clusters. DELTA: "..", D.TXT: 3000
// bytes, 3 clusters. T itself: its "..", ROOTF.TXT and the entries of ALPHA,
// HID, EMPTY, LONGNAME.EXT, RO and DELTA, 1 cluster each: 8 clusters, 100
// bytes. Branch: 10158 bytes, 23 clusters, 23%. Free: 163840 of 198656, 82%.
const char* const FOUR_REPORT =
    "ALPHA         7048  9%    EMPTY            0  1%    LONGNAME.EXT        10  2%    \n"
    "DELTA         3000  3%    \n"
    "\n"
    "Drive A: has 163840 bytes free of 198656 available (82%)\n"
    "[A:\\T] contains 10158 bytes using 23 clusters\n"
    "(23% of 97 total clusters available on disk)\n";

TEST(Size, UsageScreen) {
  Machine m;
  std::vector<std::vector<std::string>> cases = {
      {}, {"/?"}, {"a", "b"}, {"a", "/q"}, {"a", "/p/p"}, {"a/pp"}, {"a/"}, {"/p"},
  };
  for (const auto& args : cases) {
    harness::Result r = m.run(m.home(), "size", args);
    EXPECT_EQ(r.out, std::string(USAGE) + harness::NOTICE) << testing::PrintToString(args);
    EXPECT_EQ(r.code, 0);
  }
}

TEST(Size, FourSubdirectoriesWithDriveLetter) {
  Fixture fx(FOUR);
  ASSERT_EQ(harness::image_free(fx.img), 163840);
  // A:'s current directory is \T\ALPHA at start; the walk ends in A:\.
  fx.use("C:\\", {"A:\\T\\ALPHA"});
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"A:\\T"}, {"a:\\t", "/P"}, {"/b", "A:\\T/p"}}) {
    harness::Result r = fx.run("size", args);
    EXPECT_EQ(r.out, FOUR_REPORT) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fx.current(), "C");
    EXPECT_EQ(fx.cwd('A'), "\\T\\ALPHA");
  }
  // The next run finds A:'s current directory where it was: A:DEEP is
  // \T\ALPHA\DEEP, with its ".." and X.BIN: 5000 bytes, 4 clusters.
  harness::Result r = fx.run("size", {"A:DEEP"});
  EXPECT_EQ(r.out,
            "\n"
            "Drive A: has 163840 bytes free of 198656 available (82%)\n"
            "[A:DEEP] contains 5000 bytes using 4 clusters\n"
            "(4% of 97 total clusters available on disk)\n");
  fx.expect_clean();
}

TEST(Size, ThreeSubdirectoriesFillOneRow) {
  Fixture fx({"T/", "T/A/", "T/B/", "T/B/F 4096", "T/C.D/"});
  // B: "..", F (4096 bytes on 2048-byte clusters: 3 clusters). Branch: T's
  // "..", the three entries, their three "..", F: 4096 bytes, 10 clusters.
  // In use: T, A, B, F (2), C.D: 6 clusters; free 91 * 2048 = 186368, 93%.
  harness::Result r = fx.run("size", {"A:\\T"});
  EXPECT_EQ(r.out,
            "A                0  1%    B             4096  4%    C.D              0  1%    \n"
            "\n"
            "Drive A: has 186368 bytes free of 198656 available (93%)\n"
            "[A:\\T] contains 4096 bytes using 10 clusters\n"
            "(10% of 97 total clusters available on disk)\n");
  EXPECT_EQ(r.code, 0);
}

TEST(Size, LargeClusters) {
  // 4096 sectors with 64 to a cluster (32768 bytes): 1 reserved sector, two
  // FATs of 1 sector, a root of 7 leave 4086 sectors, 63 clusters; 2064384
  // bytes. F holds two and a half clusters and counts 3; SUB with its ".."
  // 4 (6%); the branch adds T's ".." and SUB's entry: 6 clusters (9%). In
  // use: T, SUB, F (3): free 58 * 32768 = 1900544, 92%.
  Fixture fx({"T/", "T/SUB/", "T/SUB/F 81920"}, "-F 12 -s 64 -S 512 -r 112 -C", 2048);
  harness::Result r = fx.run("size", {"A:\\T"});
  EXPECT_EQ(r.out,
            "SUB          81920  6%    \n"
            "\n"
            "Drive A: has 1900544 bytes free of 2064384 available (92%)\n"
            "[A:\\T] contains 81920 bytes using 6 clusters\n"
            "(9% of 63 total clusters available on disk)\n");
}

TEST(Size, DotMeasuresTheCurrentDirectory) {
  // Only files: T's "..", Z (0 bytes, 1 cluster), ONE (2048 bytes, 2).
  // In use: T, ONE: free 95 * 2048 = 194560, 97%.
  Fixture fx({"T/", "T/Z 0", "T/ONE 2048"});
  fx.use("A:\\T", {"C:\\"});
  harness::Result r = fx.run("size", {"."});
  EXPECT_EQ(r.out,
            "\n"
            "Drive A: has 194560 bytes free of 198656 available (97%)\n"
            "[.] contains 2048 bytes using 4 clusters\n"
            "(4% of 97 total clusters available on disk)\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(fx.current(), "A");
  EXPECT_EQ(fx.cwd('A'), "\\T");
}

TEST(Size, RootAndMissingDirectory) {
  // The root has no "." and "..": its label counts as an entry (1 cluster),
  // SUB is entered ("..", F: 300 bytes, 2 clusters, 2%), SUB's own entry and
  // FILE count 1 each: 300 bytes, 5 clusters. In use: SUB, F: free 95 *
  // 2048 = 194560, 97%. A missing directory, a file, or a drive that does
  // not exist measures the same root, labelled ROOT.
  Fixture fx({"label HELLO", "SUB/", "SUB/F 300", "FILE 0"});
  fx.use("C:\\", {"A:\\SUB"});
  const std::string tail =
      " contains 300 bytes using 5 clusters\n"
      "(5% of 97 total clusters available on disk)\n";
  const std::string head =
      "SUB            300  2%    \n"
      "\n"
      "Drive A: has 194560 bytes free of 198656 available (97%)\n";
  struct Case {
    std::vector<std::string> args;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{{"A:\\"}, "[A:\\]"},
                                         {{"A:\\NOPE"}, "[ROOT]"},
                                         {{"A:\\SUB\\F"}, "[ROOT]"},
                                         {{"Q:\\SUB"}, "[ROOT]"}}) {
    if (c.args[0][0] == 'Q') {
      // A drive that does not exist: the current drive's root is measured.
      fx.use("A:\\SUB", {"C:\\"});
    }
    harness::Result r = fx.run("size", c.args);
    EXPECT_EQ(r.out, head + c.label + tail) << c.args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fx.cwd('A'), "\\SUB") << c.args[0];
  }
}

TEST(Size, DeepBranches) {
  // D and 31 directories below it, named XXXXXXXX at levels 1 to 10 and 31,
  // XXXXXXX at levels 11 to 30. The one 31 levels below D would have a path
  // of 263 characters, longer than DOS allows, so it cannot be entered;
  // measured from the root it lies 32 levels down, which the walk does not
  // enter either, and counts as an entry.
  std::vector<std::string> script = {"D/"};
  std::string path = "D";
  for (int i = 1; i <= 31; i++) {
    path += i <= 10 || i == 31 ? "/XXXXXXXX" : "/XXXXXXX";
    script.push_back(path + "/");
  }
  script.push_back(path + "/F 100");
  Fixture fx(script);
  // In use: D, 31 levels, F: 33 clusters; free 64 * 2048 = 131072, 65%.
  const std::string drive = "Drive A: has 131072 bytes free of 198656 available (65%)\n";

  // From D: 30 directories entered, each with its "..", the inner 29 with
  // their entries: 59 clusters, 60%; the branch adds D's ".." and the first
  // level's entry.
  harness::Result r = fx.run("size", {"A:\\D"});
  EXPECT_EQ(r.out, "chdir errorXXXXXXXX         0 60%    \n\n" + drive +
                       "[A:\\D] contains 0 bytes using 61 clusters\n"
                       "(62% of 97 total clusters available on disk)\n");
  // From the root: D and 30 levels entered (31 ".."), the 30 inner entries and
  // the one at 32 levels down: 62 clusters, 63%; the branch adds D's entry.
  r = fx.run("size", {"A:\\"});
  EXPECT_EQ(r.out, "D                0 63%    \n\n" + drive +
                       "[A:\\] contains 0 bytes using 63 clusters\n"
                       "(64% of 97 total clusters available on disk)\n");
  EXPECT_EQ(fx.cwd('A'), "\\");
}

// Host folders: the figures agree with du and statvfs.

// File bytes below a host folder: du's apparent size less the directories'
// own sizes, which DOS does not count.
uint64_t du_file_bytes(const std::string& dir) {
  uint64_t all = std::stoull(harness::sh_out("du --apparent-size -b -s " + q(dir) + " | cut -f1"));
  uint64_t dirs = std::stoull(harness::sh_out("find " + q(dir) +
                                              " -type d -printf '%s\\n' | awk '{s+=$1} END "
                                              "{printf \"%d\\n\", s}'"));
  return all - dirs;
}

struct Entry {
  std::string name;
  uint64_t bytes;
  int percent;
};

// The entries of a report, in the order printed, and its closing lines.
std::vector<Entry> entries(const std::string& out, std::string* closing) {
  std::vector<Entry> v;
  size_t pos = 0;
  while (true) {
    size_t end = out.find("%    ", pos);
    size_t blank = out.find("\n\n", pos);
    if (end == std::string::npos || (blank != std::string::npos && blank < end)) break;
    // The name, the byte count in 10 columns (more where it has more digits)
    // and the percentage in 3.
    std::string e = out.substr(pos, end - pos);
    size_t digits = e.size() - 3;
    while (digits > 0 && isdigit(static_cast<unsigned char>(e[digits - 1]))) digits--;
    size_t field = std::min(digits, e.size() - 13);
    v.push_back({e.substr(0, field), std::stoull(e.substr(field, e.size() - 3 - field)),
                 std::stoi(e.substr(e.size() - 3))});
    pos = end + 5;
    if (out[pos] == '\n' && out[pos + 1] != '\n') pos++;
  }
  size_t blank = out.find("\n\n", pos);
  *closing = blank == std::string::npos ? out : out.substr(blank + 2);
  return v;
}

TEST(Size, HostFolderAgreesWithDu) {
  Machine m;
  std::string c = m.path("c");
  std::string h = c + "/h";
  harness::make_dirs(h + "/src/lib/deep");
  harness::make_dirs(h + "/docs");
  harness::make_dirs(h + "/empty");
  harness::make_dirs(h + "/.cache");
  harness::write_file(h + "/top.txt", std::string(1234, 't'));
  harness::write_file(h + "/src/main.c", std::string(4321, 'm'));
  harness::write_file(h + "/src/lib/a.c", std::string(77, 'a'));
  harness::write_file(h + "/src/lib/deep/b.c", std::string(9000, 'b'));
  harness::write_file(h + "/docs/readme", std::string(5, 'r'));
  harness::write_file(h + "/docs/Long File Name.txt", std::string(600, 'l'));
  harness::write_file(h + "/.cache/x", std::string(999, 'x'));
  // A link to a folder outside the branch is an entry of no bytes, never entered.
  harness::make_dirs(c + "/outside");
  harness::write_file(c + "/outside/big", std::string(100000, 'o'));
  ASSERT_EQ(harness::sh("ln -s ../outside " + q(h + "/away")), 0);
  m.drive('C', c);

  struct statvfs v;
  ASSERT_EQ(statvfs(c.c_str(), &v), 0);
  uint64_t frag = v.f_frsize;
  harness::Result r = m.run(h, "size", {"."});
  EXPECT_EQ(r.code, 0);
  std::string closing;
  std::vector<Entry> got = entries(r.out, &closing);
  ASSERT_EQ(got.size(), 3u) << r.out;  // .cache is hidden: not entered
  uint64_t clusters_of[3] = {0, 0, 0};
  // "..", main.c, lib, lib's "..", a.c, deep, deep's "..", b.c.
  clusters_of[0] = 1 + (4321 / frag + 1) + 1 + 1 + (77 / frag + 1) + 1 + 1 + (9000 / frag + 1);
  clusters_of[1] = 1 + (5 / frag + 1) + (600 / frag + 1);
  clusters_of[2] = 1;
  const char* names[3] = {"SRC     ", "DOCS    ", "EMPTY   "};
  const char* hosts[3] = {"src", "docs", "empty"};
  uint64_t total = 0;
  for (int i = 0; i < 3; i++) {
    int k = 0;
    while (k < 3 && got[k].name != names[i]) k++;
    ASSERT_LT(k, 3) << names[i] << " missing from\n" << r.out;
    EXPECT_EQ(got[k].bytes, du_file_bytes(h + "/" + hosts[i])) << names[i];
    EXPECT_EQ(got[k].percent, static_cast<int>(clusters_of[i] * 100 / v.f_blocks));
    total += got[k].bytes;
  }
  EXPECT_EQ(total, 4321u + 77 + 9000 + 5 + 600);

  // The free figure moves with the rest of the machine: compare roughly.
  size_t at = closing.find(" has ");
  ASSERT_NE(at, std::string::npos) << r.out;
  uint64_t shown_free = std::stoull(closing.substr(at + 5));
  ASSERT_EQ(statvfs(c.c_str(), &v), 0);
  uint64_t host_free = uint64_t{v.f_bavail} * frag;
  uint64_t slack = uint64_t{v.f_blocks} * frag / 100 + (64u << 20);
  EXPECT_LT(shown_free > host_free ? shown_free - host_free : host_free - shown_free, slack);
  EXPECT_NE(closing.find("\n[.] contains 15237 bytes using "), std::string::npos) << r.out;
  EXPECT_NE(closing.find(" of " + std::to_string(uint64_t{v.f_blocks} * frag) + " available ("),
            std::string::npos);
}

TEST(Size, HostFolderBeyondDosSizes) {
  // Sparse files whose totals single precision would round: the entry and
  // the branch totals show every byte and every cluster. A branch holds
  // H's "..", BIG's entry, BIG's ".." and the files; TOP lies in H itself.
  struct statvfs v;
  ASSERT_EQ(statvfs(harness::Machine().dir().c_str(), &v), 0);
  uint64_t frag = v.f_frsize;
  struct Case {
    uint64_t big;  // the file in H\BIG
    uint64_t top;  // a file beside BIG, 0 for none
  } cases[] = {
      {5368709121ull, 0},                  // 5 GiB and one byte
      {33554433, 1},                       // 33,554,434 bytes in all
      {((1ull << 24) - 1) * frag + 1, 0},  // 2^24 + 3 clusters
      {12663676416ull, 0},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string root = m.path("c");
    harness::make_dirs(root + "/h/big");
    ASSERT_EQ(harness::sh("truncate -s " + std::to_string(c.big) + " " + q(root + "/h/big/file")),
              0);
    uint64_t clusters = 3 + c.big / frag + 1;
    if (c.top != 0) {
      ASSERT_EQ(harness::sh("truncate -s " + std::to_string(c.top) + " " + q(root + "/h/top")), 0);
      clusters += c.top / frag + 1;
    }
    m.drive('C', root);
    harness::Result r = m.run(root, "size", {"C:\\H"});
    std::string closing;
    std::vector<Entry> got = entries(r.out, &closing);
    ASSERT_EQ(got.size(), 1u) << r.out;
    EXPECT_EQ(got[0].name, "BIG     ");
    EXPECT_EQ(got[0].bytes, c.big);
    EXPECT_EQ(got[0].percent, static_cast<int>((c.big / frag + 2) * 100 / v.f_blocks));
    std::string want = "[C:\\H] contains " + std::to_string(c.big + c.top) + " bytes using " +
                       std::to_string(clusters) + " clusters\n";
    EXPECT_NE(closing.find(want), std::string::npos) << want << r.out;
    std::string share = "(" + std::to_string(clusters * 100 / v.f_blocks) + "% of ";
    EXPECT_NE(closing.find(share), std::string::npos) << share << r.out;
  }
}

// A host folder's top-level branches are counted on threads, in no order;
// an image's are walked. The same tree on both, on clusters of the same
// size, gives the same entries, bytes, clusters and messages: a directory
// of more entries than one thread counts alone, a branch deeper than the
// walk goes (told on standard error), and one with a path longer than DOS
// allows ("chdir error"), each beside branches that count plainly.
TEST(Size, HostBranchesCountAsTheWalkOfAnImageOfTheSameTree) {
  Machine m;
  struct statvfs v;
  ASSERT_EQ(statvfs(m.dir().c_str(), &v), 0);
  if (v.f_frsize < 512 || v.f_frsize > 32768) GTEST_SKIP() << "clusters of " << v.f_frsize;
  std::string c = m.path("c");
  std::string t = c + "/T";
  harness::make_dirs(t + "/BIG/SUB");
  harness::make_dirs(t + "/NEST/A/B/C");
  harness::make_dirs(t + "/NEST/E");
  harness::make_dirs(t + "/EMPTY");
  harness::write_file(t + "/TOP.DAT", std::string(700, 't'));
  harness::write_file(t + "/BIG/SUB/X.DAT", std::string(v.f_frsize, 'x'));
  for (int k = 0; k < 1300; k++) {
    char name[16];
    snprintf(name, sizeof name, "F%04d.DAT", k);
    harness::write_file(t + "/BIG/" + name, std::string(static_cast<size_t>(k * 37 % 5000), 'b'));
  }
  harness::write_file(t + "/NEST/A/G.DAT", std::string(3, 'g'));
  harness::write_file(t + "/NEST/A/B/C/F.DAT", std::string(9000, 'f'));
  std::string deep = t + "/DEEP";
  for (int k = 0; k < 34; k++) deep += "/D";
  harness::make_dirs(deep);
  harness::write_file(deep + "/F.DAT", std::string(10, 'd'));
  std::string lng = t + "/LONG";
  for (int k = 0; k < 30; k++) lng += "/XXXXXXXX";
  harness::make_dirs(lng);
  harness::write_file(t + "/LONG/XXXXXXXX/IN.DAT", std::string(55, 'i'));
  harness::make_dirs(t + "/ZLAST");
  harness::write_file(t + "/ZLAST/Z.DAT", std::string(1, 'z'));

  // The image: clusters of the host's size, the tree copied in the host's
  // order of entries.
  std::string img = m.path("a.img");
  uint64_t sectors = v.f_frsize / 512;
  ASSERT_EQ(harness::sh("mkfs.fat -F 16 -s " + std::to_string(sectors) + " -S 512 -C " + q(img) +
                        " " + std::to_string(sectors * 2 * 4200) + " >/dev/null"),
            0);
  ASSERT_EQ(harness::sh("mcopy -s -Q -i " + q(img) + " " + q(t) + " ::/ 2>&1"), 0);
  m.drive('C', c);
  m.drive('A', img);

  // Without the figures that depend on the disk (its share, its free space).
  auto plain = [](const std::string& out) {
    std::string r = std::regex_replace(out, std::regex("[ 0-9]{3}%    "), "|");
    r = std::regex_replace(r, std::regex("Drive .*\n"), "");
    return std::regex_replace(r, std::regex("\\(.*total clusters available on disk\\)\n"), "");
  };
  harness::Result host = m.run(c, "size", {"T"});
  harness::Result image = m.run(c, "size", {"A:\\T"});
  EXPECT_EQ(host.code, 0);
  EXPECT_EQ(image.code, 0);
  std::string want = plain(image.out);
  want = std::regex_replace(want, std::regex("\\[A:\\\\T\\]"), "[T]");
  EXPECT_EQ(plain(host.out), want) << host.out << image.out;
  EXPECT_NE(want.find("chdir errorLONG"), std::string::npos) << image.out;
  EXPECT_EQ(std::regex_replace(host.err, std::regex("C:"), "A:"), image.err);
  EXPECT_NE(image.err, "");
  // Counted again, in another order of the threads: the same.
  EXPECT_EQ(plain(m.run(c, "size", {"T"}).out), plain(host.out));
}

}  // namespace
