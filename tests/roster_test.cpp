// ROSTER as a user runs it: the real binary on a host folder and on a FAT
// image, exact output byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using harness::q;

const std::string kWhen = "2000-01-02 00:15:00";  // shows as 01-02-00 12:15A

const std::string kUsage = R"(
ROSTER v1.3
Gives a directory of all files within the current subdirectory branch
that match the given filespec, and their locations.
Usage:  roster <filespec>
Switches:  /p Pause mode
           /b Brief mode

)" + harness::NOTICE;

// A machine whose current drive is either a host folder (C:) or a FAT
// image (A:), every date fixed; runs start in start, below the root.
struct Rig : harness::Disk {
  std::string start;  // "" or "WORK"
  bool placed = false;

  explicit Rig(int kind, int kib = 1440) : Disk(kind, "-C", kib) {}

  std::string drive() const { return image ? "A:" : "C:"; }

  void dir(const std::string& path, const std::string& when = kWhen) { md(path, when); }

  // A file of the given size: real bytes when small, a sparse file when big.
  void file(const std::string& path, uint64_t size, const std::string& when = kWhen) {
    std::string target = stage(path);
    if (size <= 65536) {
      harness::write_file(target, std::string(size, 'x'));
    } else {
      harness::write_file(target, "");
      fs::resize_file(target, size);
    }
    place(path, when);
  }

  // The first run starts in start; a later one where the machine was left.
  harness::Result run(const std::vector<std::string>& args, const std::string& keys = "") {
    if (image && !placed) use("A:\\" + start);
    placed = true;
    return Disk::run("roster", args, keys, image ? "" : start);
  }

  std::string heading(const std::string& spec) const {
    return "\n Roster of " + drive() + "\\" + start + "\n Filespec:  \"" + spec + "\"\n";
  }
};

std::string closing(int files, unsigned long long bytes) {
  return "\n      " + std::to_string(files) + " file(s)  " + std::to_string(bytes) + " bytes\n";
}

const std::vector<int> kImages = {harness::kFatImage, harness::kExfatCard};
const std::vector<int> kDrives = {harness::kHostFolder, harness::kFatImage, harness::kExfatCard};

TEST(Roster, UsageForEveryUnfitCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},                   // nothing
      {"/p"},               // no filespec
      {"*.c", "*.h"},       // two filespecs
      {"*.c", "/x"},        // a switch not in the list
      {"*.c", "/?"},        // help is no switch here
      {"*.c", "/p/p"},      // a switch twice
      {"*.c", "/P", "/p"},  // the same in either case
      {"*.c", "/"},         // a lone slash
      {"*.c//p"},           // a double slash
      {"*.c/p1"},           // no switch character
  };
  Rig r(false);
  r.file("MAIN.C", 10);
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    SCOPED_TRACE("roster" + line);
    harness::Result res = r.run(args);
    EXPECT_EQ(res.out, kUsage);
    EXPECT_EQ(res.code, 0);
  }
}

TEST(Roster, BriefSample) {
  // Every spelling of the brief switch gives the same listing.
  const std::vector<std::vector<std::string>> spellings = {{"*.c", "/b"}, {"*.c/b"}, {"/B", "*.c"}};
  for (int kind : harness::kinds_here(kDrives)) {
    Rig r(kind);
    r.start = "WORK";
    r.dir("WORK");
    r.dir("WORK/SRC");
    r.file("WORK/MAIN.C", 1234);
    r.file("WORK/SRC/UTIL.C", 517);
    for (const auto& args : spellings) {
      SCOPED_TRACE(std::string(harness::kind_label(kind)) + ", " + args[0]);
      harness::Result res = r.run(args);
      EXPECT_EQ(res.out, r.heading("*.c") + R"(
MAIN     C      1234 
UTIL     C       517 \SRC
      2 file(s)  1751 bytes
)");
      EXPECT_EQ(res.code, 0);
    }
  }
}

// The tree of the sample lines: REPORT.TXT in \DOCS, SRC in the starting
// directory, MAKEFILE in \SRC\LIB, and two more directories for the times.
void sampletree(Rig& r) {
  r.dir("DOCS", "2009-12-31 09:05:00");
  r.dir("SRC", "1994-11-30 12:00:00");
  r.dir("SRC/LIB", "2001-06-15 13:05:00");
  r.file("DOCS/REPORT.TXT", 1234, "1995-03-07 14:05:00");
  r.file("SRC/LIB/MAKEFILE", 517, "2000-01-02 00:15:58");
}

TEST(Roster, FullLines) {
  struct Case {
    std::string spec;
    std::string line;
    unsigned long long bytes;
  };
  const std::vector<Case> cases = {
      {"REPORT.TXT", "\nREPORT   TXT    1234 03-07-95  2:05P \\DOCS", 1234},
      {"SRC", "\nSRC         <DIR>    11-30-94 12:00P ", 0},
      {"makefile", "\nMAKEFILE         517 01-02-00 12:15A \\SRC\\LIB", 517},
      {"DOCS", "\nDOCS        <DIR>    12-31-09  9:05A ", 0},
      {"L?B", "\nLIB         <DIR>    06-15-01  1:05P \\SRC", 0},
      {"SRC/b", "\nSRC         <DIR>    ", 0},
      {"REPORT.*/B", "\nREPORT   TXT    1234 \\DOCS", 1234},
  };
  for (int kind : harness::kinds_here(kDrives)) {
    Rig r(kind);
    sampletree(r);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(harness::kind_label(kind)) + ", " + c.spec);
      harness::Result res = r.run({c.spec});
      std::string typed = c.spec.substr(0, c.spec.find('/'));
      EXPECT_EQ(res.out, r.heading(typed) + c.line + closing(1, c.bytes));
      EXPECT_EQ(res.code, 0);
    }
  }
}

TEST(Roster, WholeSampleTreeInDirectoryOrder) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    sampletree(r);
    harness::Result res = r.run({"*.*"});
    EXPECT_EQ(res.out, r.heading("*.*") + R"(
DOCS        <DIR>    12-31-09  9:05A 
SRC         <DIR>    11-30-94 12:00P 
REPORT   TXT    1234 03-07-95  2:05P \DOCS
LIB         <DIR>    06-15-01  1:05P \SRC
MAKEFILE         517 01-02-00 12:15A \SRC\LIB
      5 file(s)  1751 bytes
)");
    EXPECT_EQ(res.code, 0);
  }
}

TEST(Roster, NoMatchingFiles) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    sampletree(r);
    harness::Result res = r.run({"*.XYZ", "/p"});
    EXPECT_EQ(res.out, r.heading("*.XYZ") + "\n No matching files\n");
    EXPECT_EQ(res.code, 0);
  }
}

TEST(Roster, DirectoryWithExtensionListedButNotEntered) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    r.dir("OLD.BAK");
    r.file("OLD.BAK/NOTES.TXT", 7);
    harness::Result res = r.run({"*.*", "/b"});
    EXPECT_EQ(res.out, r.heading("*.*") + "\nOLD         <DIR>    " + closing(1, 0));
    res = r.run({"*.TXT"});
    EXPECT_EQ(res.out, r.heading("*.TXT") + "\n No matching files\n");
  }
}

TEST(Roster, DirectoriesWithOtherAttributesNotEntered) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    for (std::string d : {"PLAIN", "HID", "SYS", "RO", "ARC"}) {
      r.dir(d);
      r.file(d + "/X.TXT", 3);
    }
    r.attrib("+h", "HID");
    r.attrib("+s", "SYS");
    r.attrib("+r", "RO");
    r.attrib("+a", "ARC");
    harness::Result res = r.run({"*.TXT", "/b"});
    EXPECT_EQ(res.out, r.heading("*.TXT") + "\nX        TXT       3 \\PLAIN" + closing(1, 3));
    // Hidden and system directories are not found at all; read-only and
    // archived ones are listed as files of size 0.
    res = r.run({"*", "/b"});
    EXPECT_EQ(res.out, r.heading("*") + R"(
PLAIN       <DIR>    
RO                 0 
ARC                0 )" + closing(3, 0));
    res = r.run({"RO"});
    EXPECT_EQ(res.out, r.heading("RO") + "\nRO                 0 01-02-00 12:15A " + closing(1, 0));
    r.expect_clean();
  }
}

// Hidden and linked host folders are not entered; one without its owner's
// write bit (0555) is a folder like any other.
TEST(Roster, HostHiddenAndLinkedDirectoriesNotEnteredReadOnlyOnesAre) {
  Rig r(false);
  for (std::string d : {"PLAIN", ".HID", "RO"}) {
    r.dir(d);
    r.file(d + "/X.TXT", 3);
  }
  fs::create_directory_symlink("PLAIN", r.host + "/LINK");
  chmod((r.host + "/RO").c_str(), 0555);
  harness::Result res = r.run({"*.TXT", "/b"});
  EXPECT_EQ(res.out, r.heading("*.TXT") +
                         "\nX        TXT       3 \\PLAIN\nX        TXT       3 \\RO" +
                         closing(2, 6));
  res = r.run({"RO"});
  EXPECT_EQ(res.out, r.heading("RO") + "\nRO          <DIR>    01-02-00 12:15A " + closing(1, 0));
  res = r.run({"LINK"});
  EXPECT_EQ(res.out, r.heading("LINK") + "\n No matching files\n");
  chmod((r.host + "/RO").c_str(), 0755);
}

// Splits a listing into its lines: each piece follows a newline.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> v;
  size_t pos = 0;
  while ((pos = text.find('\n', pos)) != std::string::npos) {
    size_t next = text.find('\n', pos + 1);
    v.push_back(
        text.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1));
    pos = pos + 1;
  }
  return v;
}

TEST(Roster, PauseAfterEachScreenful) {
  // 50 matches: 21 lines, a pause, 24 lines, a pause, 5 lines.
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    for (int i = 1; i <= 50; i++) {
      char name[16];
      snprintf(name, sizeof name, "F%02d.TXT", i);
      r.file(name, 1);
    }
    std::string expect = r.heading("*.TXT");
    for (int i = 1; i <= 50; i++) {
      char line[64];
      snprintf(line, sizeof line, "\nF%02d      TXT       1 01-02-00 12:15A ", i);
      expect += line;
      if (i == 21 || i == 45) expect += "\n [Paused]";
    }
    expect += closing(50, 50);
    harness::Result res = r.run({"*.TXT", "/p"}, "ab");
    EXPECT_EQ(res.out, expect);
    EXPECT_EQ(res.code, 0);

    // Exactly one key is read at each pause, an arrow or a function key as
    // one: the third key stays unread.
    std::string keys = r.m.path("keys");
    harness::write_file(keys, "\x1b[A\x1bOQc");
    std::string cmd = "cd " + q(r.host) + " && { BRANCHKIT_HOME=" + q(r.m.home()) +
                      " HOME=" + q(r.m.home()) + " " + q(harness::bindir() + "/roster") +
                      " '*.TXT' /p; echo \"<$?>\"; cat; } < " + q(keys);
    EXPECT_EQ(harness::sh_out(cmd), expect + "<0>\nc");
  }
}

TEST(Roster, HostPauseInBriefMode) {
  Rig r(false);
  for (int i = 1; i <= 50; i++) {
    char name[16];
    snprintf(name, sizeof name, "F%02d.TXT", i);
    r.file(name, 1);
  }
  harness::Result res = r.run({"*.TXT", "/P/B"}, "ab");
  std::string h = r.heading("*.TXT");
  ASSERT_EQ(res.out.substr(0, h.size()), h);
  std::string c = closing(50, 50);
  ASSERT_EQ(res.out.substr(res.out.size() - c.size()), c);
  std::vector<std::string> lines =
      pieces(res.out.substr(h.size(), res.out.size() - h.size() - c.size()));
  ASSERT_EQ(lines.size(), 52u);
  std::vector<std::string> names;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i == 21 || i == 46) {
      EXPECT_EQ(lines[i], " [Paused]") << i;
    } else {
      names.push_back(lines[i]);
    }
  }
  std::sort(names.begin(), names.end());
  for (int i = 1; i <= 50; i++) {
    char line[64];
    snprintf(line, sizeof line, "F%02d      TXT       1 ", i);
    EXPECT_EQ(names[i - 1], line);
  }
}

TEST(Roster, BigFilesWidenTheirLine) {
  Rig img(true, 16384);
  img.file("BIG.DAT", 10000000);
  harness::Result res = img.run({"*.DAT"});
  EXPECT_EQ(res.out, img.heading("*.DAT") + "\nBIG      DAT 10000000 01-02-00 12:15A " +
                         closing(1, 10000000));
  img.expect_clean();

  // On a host drive sizes and the total go past what 32 bits hold.
  Rig r(false);
  r.dir("H");
  r.file("BIG.DAT", 10000000);
  r.file("H/HUGE.DAT", 5000000000ULL);
  res = r.run({"*.DAT", "/b"});
  EXPECT_EQ(res.out, r.heading("*.DAT") + "\nBIG      DAT 10000000 \nHUGE     DAT 5000000000 \\H" +
                         closing(2, 5010000000ULL));
}

// A host file's time shows in the user's zone, on both sides of each change
// of its offset, and in the first and last seconds of the hours around
// them; a local time before 1980 shows as the first second DOS holds.
TEST(Roster, HostTimesInTheLocalZone) {
  struct Case {
    const char* name;
    const char* utc;
    const char* shown;  // as the listing line shows it in Berlin
  };
  const Case cases[] = {
      {"SPRING1", "2021-03-28 00:59:58", "03-28-21  1:59A"},  // the last second of winter time
      {"SPRING2", "2021-03-28 01:00:00", "03-28-21  3:00A"},
      {"AUTUMN1", "2021-10-31 00:59:58", "10-31-21  2:59A"},  // the last second of summer time
      {"AUTUMN2", "2021-10-31 01:00:00", "10-31-21  2:00A"},
      {"SUMMER", "1995-07-01 12:00:00", "07-01-95  2:00P"},
      {"NEWYEAR", "2019-12-31 23:30:00", "01-01-20 12:30A"},
      {"FIRST", "1979-12-31 23:30:00", "01-01-80 12:30A"},
      {"BEFORE", "1979-12-31 22:58:00", "01-01-80 12:00A"},
      {"LATE", "2099-08-01 06:00:00", "08-01-99  8:00A"},
  };
  // One run dates them all, in the host's order.
  Rig r(false);
  std::string lines;
  for (const Case& c : cases) {
    r.file(c.name, 7, c.utc);
    std::string name = c.name;
    lines += "\n" + name + std::string(9 - name.size(), ' ') + "          7 " + c.shown + " ";
  }
  harness::Result res = r.m.run(r.host, "roster", {"*.*"}, "", {"TZ=Europe/Berlin"});
  EXPECT_EQ(harness::sorted_lines(res.out),
            harness::sorted_lines(r.heading("*.*") + lines + closing(9, 63)));
}

TEST(Roster, LeadingBackslashListedOncePerDirectory) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    r.dir("A");
    r.dir("A/B");
    r.file("REPORT.TXT", 10);
    harness::Result res = r.run({"\\REPORT.TXT", "/b"});
    EXPECT_EQ(res.out, r.heading("\\REPORT.TXT") + R"(
REPORT   TXT      10 
REPORT   TXT      10 \A
REPORT   TXT      10 \A\B)" +
                           closing(3, 30));
  }
}

// LEVEL001 to LEVEL029 nested: C:\LEVEL001\...\LEVEL028 is 254 characters,
// within the 259 of a DOS path; LEVEL029 below it would be 263.
std::string level(int i) {
  std::string n = std::to_string(i);
  return "LEVEL" + std::string(3 - n.size(), '0') + n;
}

TEST(Roster, DirectoryBeyondThePathLimitNotEntered) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    std::string path;
    std::vector<std::string> paths;
    for (int i = 1; i <= 29; i++) {
      paths.push_back(path);
      path += (path.empty() ? "" : "/") + level(i);
      r.dir(path);
    }
    paths.push_back(path);
    for (const auto& p : paths) r.file(p.empty() ? "X.TXT" : p + "/X.TXT", 1);

    std::string expect = r.heading("X.TXT");
    std::string dospath;
    for (int i = 0; i <= 28; i++) {
      expect += "\nX        TXT       1 " + dospath;
      dospath += "\\" + level(i + 1);
    }
    harness::Result res = r.run({"X.TXT", "/b"});
    EXPECT_EQ(res.out, expect + closing(29, 29));

    // LEVEL029 is listed where the walk meets it.
    expect = r.heading("LEVEL*");
    dospath = "";
    for (int i = 1; i <= 29; i++) {
      expect += "\n" + level(i) + "    <DIR>    " + dospath;
      dospath += "\\" + level(i);
    }
    res = r.run({"LEVEL*", "/b"});
    EXPECT_EQ(res.out, expect + closing(29, 0));
    EXPECT_EQ(r.cwd(r.drive()[0]), "\\") << r.m.state();
  }
}

// On a host folder the walks read folders ahead on threads (a folder's
// subfolders, and a chain of lone subfolders with each): what they show
// and the order they show it in are a walk's own. The same tree on an
// image, which is walked as it stands, gives the same lines: a chain of
// lone folders deeper than the read-ahead follows one, a folder of many
// small ones, a folder of many files (described in parts on several
// threads), folders with an extension (never entered), and HOP's walk for
// folders alone finding the first of two of one name.
TEST(Roster, HostReadAheadKeepsTheWalksOrder) {
  harness::Machine m;
  std::string t = m.path("c/T");
  std::string chain = t + "/CHAIN";
  for (int k = 0; k < 24; k++) {
    chain += "/L" + std::to_string(k);
    harness::make_dirs(chain);
    harness::write_file(chain + "/F" + std::to_string(k) + ".TXT", std::string(k, 'c'));
  }
  harness::make_dirs(chain + "/TARGET");
  for (int k = 0; k < 40; k++) {
    std::string w = t + "/WIDE/W" + std::to_string(k);
    harness::make_dirs(w + "/IN/DEEP");
    harness::make_dirs(w + "/SKIP.EXT");
    harness::write_file(w + "/A.DAT", std::string(k, 'a'));
    harness::write_file(w + "/IN/B.DAT", std::string(2 * k, 'b'));
    harness::write_file(w + "/SKIP.EXT/C.DAT", "c");
    if (k == 30) harness::make_dirs(w + "/IN/TARGET");
  }
  // More entries than one thread of the read-ahead describes alone.
  harness::make_dirs(t + "/MANY");
  for (int k = 0; k < 1500; k++)
    harness::write_file(t + "/MANY/M" + std::to_string(k) + ".DAT", std::string(k % 7, 'm'));
  harness::write_file(t + "/TOP.TXT", "top");
  std::string img = m.path("a.img");
  ASSERT_EQ(harness::sh("mkfs.fat -F 16 -C " + harness::q(img) + " 16384 >/dev/null"), 0);
  ASSERT_EQ(harness::sh("mcopy -s -Q -i " + harness::q(img) + " " + harness::q(t) + " ::/ 2>&1"),
            0);
  m.drive('C', m.path("c"));
  m.drive('A', img);

  // ROSTER from T on each drive, then HOP from the root of each.
  harness::Result host = m.run(t, "roster", {"*.*", "/b"});
  harness::use(m, "A:\\T");
  harness::Result image = m.run(m.dir(), "roster", {"*.*", "/b"});
  EXPECT_EQ(host.code, 0);
  EXPECT_EQ(host.err, "");
  EXPECT_NE(image.out.find("\nF23 "), std::string::npos) << image.out;
  EXPECT_EQ(host.out, std::regex_replace(image.out, std::regex("A:\\\\T"), "C:\\T"));
  std::string c = m.path("c");
  ASSERT_EQ(m.run(c, "branchkit", {"use", "A:\\"}).code, 0);
  harness::Result found = m.run(c, "hop", {"TARGET"});
  ASSERT_EQ(m.run(c, "branchkit", {"use", "C:\\"}).code, 0);
  harness::Result again = m.run(c, "hop", {"TARGET"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, found.out) << again.err << found.err;
  EXPECT_EQ(harness::cwd(m, 'A'), harness::cwd(m, 'C')) << m.state();
  EXPECT_NE(harness::cwd(m, 'C').find("\\TARGET"), std::string::npos) << m.state();
}

}  // namespace
