// SWEEP as a user runs it: the real binary on a host folder and on a FAT
// image, keys on standard input, exact output byte for byte, and the tree
// afterwards holding exactly what was not answered for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;
using harness::q;

const std::string kWhen = "2000-01-02 00:15:00";  // shows as 01-02-00 12:15A

const std::string kUsage = R"(
SWEEP v1.1
Prompts for deletion of files within the current subdirectory branch
that match the given filespec.
Usage:  sweep <filespec>
Switches:  /a Auto mode; no prompt before delete

)" + harness::NOTICE;

const std::string Q = "\nDelete (Y/N/A/Q)? ";
const std::string ALL = "\nDelete all remaining \"*.txt\" files (Y/N)? ";
const std::string FAIL = "\nUnable to remove file";

// A machine whose current drive is either a host folder (C:) or a FAT
// image (A:), current at its root, every date fixed.
struct Rig : harness::Disk {
  explicit Rig(int kind) : Disk(kind, "-C") {}

  void dir(const std::string& path) { md(path, kWhen); }
  void file(const std::string& path, int size = 5) { put(path, std::string(size, 'x'), kWhen); }

  // Runs in the root; a later run starts where the machine was left.
  harness::Result run(const std::vector<std::string>& args, const std::string& keys = "") {
    return Disk::run("sweep", args, keys);
  }

  // The files of the drive, sorted, one a line: "SUB/B.TXT".
  std::string files() const {
    std::istringstream in(entries());
    std::string r;
    for (std::string line; std::getline(in, line);)
      if (line.back() != '/') r += line + "\n";
    return r;
  }
};

const std::vector<int> kDrives = {harness::kHostFolder, harness::kFatImage, harness::kExfatCard};

std::string line(const std::string& name, const std::string& path) {
  return "\n" + name + "01-02-00 12:15A " + path;
}
// The file lines of the chain below; one matching file per directory, so
// the order is the same on every drive.
const std::string A = line("A        TXT       5 ", "");
const std::string B = line("B        TXT       5 ", "\\SUB");
const std::string C = line("C        TXT       5 ", "\\SUB\\DEEP");
const std::string E = line("E        TXT       5 ", "\\SUB\\DEEP\\LOW");
const std::string kAll = "A.TXT\nNOTE.DOC\nSUB/B.TXT\nSUB/DEEP/C.TXT\nSUB/DEEP/LOW/E.TXT\n";

void chain(Rig& r) {
  r.dir("SUB");
  r.dir("SUB/DEEP");
  r.dir("SUB/DEEP/LOW");
  r.file("A.TXT");
  r.file("NOTE.DOC");
  r.file("SUB/B.TXT");
  r.file("SUB/DEEP/C.TXT");
  r.file("SUB/DEEP/LOW/E.TXT");
}

TEST(Sweep, UsageForEveryUnfitCommandLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},                        // nothing
      {"/a"},                    // no filespec
      {"*.txt", "*.doc"},        // two filespecs
      {"*.txt", "/p"},           // a switch not in the list
      {"*.txt", "/b"},           //
      {"*.txt", "/a/A"},         // a switch twice
      {"*.txt", "/"},            // malformed switch syntax
      {"SUB\\*.TXT"},            // a directory part
      {"\\*.TXT"},               // a path from the root
      {"C:*.TXT"},               // a drive
      {"A:\\SUB\\*.TXT", "/a"},  // both
  };
  Rig r(false);
  chain(r);
  for (const auto& args : cases) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    SCOPED_TRACE("sweep" + cmd);
    harness::Result res = r.run(args, "YYYYY");
    EXPECT_EQ(res.out, kUsage);
    EXPECT_EQ(res.code, 0);
  }
  EXPECT_EQ(r.files(), kAll);
}

TEST(Sweep, AnswersDecideEachFile) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string keys;
    std::string out;
    int code;
    std::string left;
  };
  const std::vector<Case> cases = {
      {"an arrow, F2 and a character of two bytes are one key each, and answer nothing",
       {"*.txt"},
       "\x1b[A\x1bOQ\xc3\xa9\x1b[1;5Dyq",
       A + Q + Q + Q + "\xc3\xa9" + Q + Q + "y" + B + Q + "q" + "\n",
       1,
       "NOTE.DOC\nSUB/B.TXT\nSUB/DEEP/C.TXT\nSUB/DEEP/LOW/E.TXT\n"},
      {"Enter is asked again with one line break",
       {"*.txt"},
       "\nnq",
       A + Q + Q + "n" + B + Q + "q" + "\n",
       1,
       kAll},
      {"yes and no",
       {"*.txt"},
       "YnyN",
       A + Q + "Y" + B + Q + "n" + C + Q + "y" + E + Q + "N" + "\n",
       0,
       "NOTE.DOC\nSUB/B.TXT\nSUB/DEEP/LOW/E.TXT\n"},
      {"all, then no: asked again",
       {"*.txt"},
       "ANaNNNNN",
       A + Q + "A" + ALL + "N" + Q + "a" + ALL + "N" + Q + "N" + B + Q + "N" + C + Q + "N" + E + Q +
           "N" + "\n",
       0,
       kAll},
      {"all, then yes: the rest without a question",
       {"*.txt"},
       "NaY",
       A + Q + "N" + B + Q + "a" + ALL + "Y" + C + E + "\n",
       0,
       "A.TXT\nNOTE.DOC\n"},
      {"auto mode", {"*.txt", "/a"}, "", A + B + C + E + "\n", 0, "NOTE.DOC\n"},
      {"auto mode in capitals, glued", {"*.txt/A"}, "", A + B + C + E + "\n", 0, "NOTE.DOC\n"},
      {"keys not accepted are echoed and asked again",
       {"*.txt"},
       "x1 -yNNN",
       A + Q + "x" + Q + "1" + Q + " " + Q + "-" + Q + "y" + B + Q + "N" + C + Q + "N" + E + Q +
           "N" + "\n",
       0,
       "NOTE.DOC\nSUB/B.TXT\nSUB/DEEP/C.TXT\nSUB/DEEP/LOW/E.TXT\n"},
      {"quit at once", {"*.txt"}, "qYYY", A + Q + "q" + "\n", 1, kAll},
      {"end of input at the first question", {"*.txt"}, "", A + Q + "\n", 1, kAll},
      {"end of input after a deletion",
       {"*.txt"},
       "Y",
       A + Q + "Y" + B + Q + "\n",
       1,
       "NOTE.DOC\nSUB/B.TXT\nSUB/DEEP/C.TXT\nSUB/DEEP/LOW/E.TXT\n"},
      {"end of input at the confirmation",
       {"*.txt"},
       "NA",
       A + Q + "N" + B + Q + "A" + ALL + "\n",
       1,
       kAll},
      {"no match", {"*.BAK"}, "YYYY", "\n No matching files\n", 0, kAll},
  };
  for (int kind : harness::kinds_here(kDrives)) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(harness::kind_label(kind)) + ": " + c.name);
      Rig r(kind);
      chain(r);
      harness::Result res = r.run(c.args, c.keys);
      EXPECT_EQ(res.out, c.out);
      EXPECT_EQ(res.code, c.code);
      EXPECT_EQ(r.files(), c.left);
      r.expect_clean();
    }
  }
}

TEST(Sweep, QuitDeepDownReturnsToTheStartingDirectory) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    chain(r);
    harness::Result res = r.run({"*.txt"}, "NNQY");
    EXPECT_EQ(res.out, A + Q + "N" + B + Q + "N" + C + Q + "Q" + "\n");
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(r.files(), kAll);
    // The next run starts where the first one began.
    res = r.run({"*.txt"}, "NNNY");
    EXPECT_EQ(res.out, A + Q + "N" + B + Q + "N" + C + Q + "N" + E + Q + "Y" + "\n");
    EXPECT_EQ(res.code, 0);
    EXPECT_EQ(r.files(), "A.TXT\nNOTE.DOC\nSUB/B.TXT\nSUB/DEEP/C.TXT\n");
    r.expect_clean();
  }
}

// Read-only files are offered but stay; hidden and system files and the
// files below directories the walk does not enter are never offered.
TEST(Sweep, ImageFilesNotOfferedOrNotRemoved) {
  for (std::vector<std::string> args : {std::vector<std::string>{"*.txt"}, {"*.txt", "/a"}}) {
    SCOPED_TRACE(args.size() == 1 ? "asked" : "auto mode");
    Rig r(true);
    for (std::string f : {"R.TXT", "H.TXT", "S.TXT", "OK.TXT"}) r.file(f);
    for (std::string d : {"OLD.BAK", "HID", "SYS", "RO", "ARC"}) {
      r.dir(d);
      r.file(d + "/X.TXT");
    }
    r.attrib("+r", "R.TXT");
    r.attrib("+h", "H.TXT");
    r.attrib("+s", "S.TXT");
    r.attrib("+h", "HID");
    r.attrib("+s", "SYS");
    r.attrib("+r", "RO");
    r.attrib("+a", "ARC");
    harness::Result res = r.run(args, "yY");
    EXPECT_EQ(res.out, args.size() == 1 ? line("R        TXT       5 ", "") + Q + "y" + FAIL +
                                              line("OK       TXT       5 ", "") + Q + "Y" + "\n"
                                        : line("R        TXT       5 ", "") + FAIL +
                                              line("OK       TXT       5 ", "") + "\n");
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.err, "sweep: cannot remove A:\\R.TXT: read-only\n");
    EXPECT_EQ(r.files(),
              "ARC/X.TXT\nH.TXT\nHID/X.TXT\nOLD.BAK/X.TXT\nR.TXT\nRO/X.TXT\nS.TXT\nSYS/X.TXT\n");
    r.expect_clean();
  }
}

// Read-only files, hidden names and links are never removed; a 0555 folder
// is entered, and its files go where the host lets them go.
TEST(Sweep, HostFilesNotOfferedOrNotRemoved) {
  for (std::vector<std::string> args : {std::vector<std::string>{"*.txt"}, {"*.txt", "/a"}}) {
    SCOPED_TRACE(args.size() == 1 ? "asked" : "auto mode");
    Rig r(false);
    r.dir("SUB");
    r.file("R.TXT");
    r.file(".H.TXT");
    r.file("SUB/OK.TXT");
    fs::create_symlink("SUB/OK.TXT", r.host + "/S.TXT");
    for (std::string d : {"OLD.BAK", ".HID", "RO"}) {
      r.dir(d);
      r.file(d + "/X.TXT");
    }
    fs::create_directory_symlink("SUB", r.host + "/LINK");
    r.read_only("R.TXT");
    chmod((r.host + "/RO").c_str(), 0555);
    // The host forbids removing from RO unless the tests run as root.
    bool ro_writable = access((r.host + "/RO").c_str(), W_OK) == 0;
    std::string ro_fail = ro_writable ? "" : FAIL;
    harness::Result res = r.run(args, "yYy");
    EXPECT_EQ(res.out, args.size() == 1
                           ? line("R        TXT       5 ", "") + Q + "y" + FAIL +
                                 line("OK       TXT       5 ", "\\SUB") + Q + "Y" +
                                 line("X        TXT       5 ", "\\RO") + Q + "y" + ro_fail + "\n"
                           : line("R        TXT       5 ", "") + FAIL +
                                 line("OK       TXT       5 ", "\\SUB") +
                                 line("X        TXT       5 ", "\\RO") + ro_fail + "\n");
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.err.find("sweep: cannot remove C:\\R.TXT: read-only\n"), 0u) << res.err;
    EXPECT_EQ(r.files(), std::string(".H.TXT\n.HID/X.TXT\nLINK\nOLD.BAK/X.TXT\nR.TXT\n") +
                             (ro_writable ? "" : "RO/X.TXT\n") + "S.TXT\n");
    chmod((r.host + "/RO").c_str(), 0755);
  }
}

TEST(Sweep, EveryFileOfADirectoryBeforeItsSubdirectories) {
  // On the image the order is the order of the slots; the files of a
  // directory come before those of its subdirectory even where the
  // subdirectory's slot comes first.
  Rig r(true);
  r.dir("SUB");
  r.file("SUB/INNER.TXT");
  r.file("ONE.TXT");
  r.file("TWO.TXT");
  harness::Result res = r.run({"*.TXT"}, "YnY");
  EXPECT_EQ(res.out, line("ONE      TXT       5 ", "") + Q + "Y" +
                         line("TWO      TXT       5 ", "") + Q + "n" +
                         line("INNER    TXT       5 ", "\\SUB") + Q + "Y" + "\n");
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(r.files(), "TWO.TXT\n");
  r.expect_clean();
}

// LEVEL001 to LEVEL029 nested: C:\LEVEL001\...\LEVEL028 is 254 characters,
// within the 259 of a DOS path; LEVEL029 below it would be 263, so it is not
// entered and its file is never offered.
std::string level(int i) {
  std::string n = std::to_string(i);
  return "LEVEL" + std::string(3 - n.size(), '0') + n;
}

TEST(Sweep, DirectoryBeyondThePathLimitNotEntered) {
  for (int kind : harness::kinds_here(kDrives)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Rig r(kind);
    std::string path;
    std::vector<std::string> paths{""};
    for (int i = 1; i <= 29; i++) {
      path += (path.empty() ? "" : "/") + level(i);
      r.dir(path);
      paths.push_back(path + "/");
    }
    for (const auto& p : paths) r.file(p + "X.TXT");
    std::string expect, dospath;
    for (int i = 1; i <= 29; i++) {
      expect += line("X        TXT       5 ", dospath);
      dospath += "\\" + level(i);
    }
    harness::Result res = r.run({"X.TXT", "/a"});
    EXPECT_EQ(res.out, expect + "\n");
    EXPECT_EQ(res.code, 0);
    // What the walk passed over is told once on standard error.
    EXPECT_EQ(res.err.find("sweep: directories whose paths would be longer than 259 characters"),
              0u)
        << res.err;
    EXPECT_EQ(r.files(), paths.back() + "X.TXT\n");
    EXPECT_EQ(r.cwd(r.letter), "\\") << r.m.state();
    r.expect_clean();
  }
}

}  // namespace

// More directories than the deletions that wait in memory at once: their
// marks reach the image in batches while the walk goes on, and the image
// ends whole with every file gone and every directory kept.
TEST(Sweep, AutoModeThroughManyDirectoriesOfAnImage) {
  Rig r(true);
  harness::write_file(r.m.path("x"), "xxxxx");
  std::string dirs, copies, expect, kept;
  for (int i = 1; i <= 150; i++) {
    std::string n = std::to_string(i);
    std::string name = "D" + std::string(3 - n.size(), '0') + n;
    dirs += " ::/" + name;
    copies += " && mcopy -i " + harness::q(r.img) + " " + harness::q(r.m.path("x")) + " ::/" +
              name + "/X.TXT";
    expect += line("X        TXT       5 ", "\\" + name);
    kept += name + "/\n";
  }
  // One shell for all of them, each dated alike.
  ASSERT_EQ(harness::sh("export SOURCE_DATE_EPOCH=" + std::to_string(harness::epoch(kWhen)) +
                        " && mmd -i " + harness::q(r.img) + dirs + copies),
            0);
  harness::Result res = r.run({"*.*", "/a"});
  EXPECT_EQ(res.out, expect + "\n");
  EXPECT_EQ(res.code, 0);
  EXPECT_EQ(r.entries(), kept);
  r.expect_clean();
}
