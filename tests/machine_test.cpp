// The machine: the default drives, the drive table and state, the start
// rule, and the failures of the platform that end a run with exit code 2
// before anything is changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/harness.h"

using harness::Machine;
using harness::Result;

namespace {

TEST(Machine, DefaultDrivesInAFreshHome) {
  Machine m;
  Result r = m.run(m.home(), "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0);
  auto line = [](const std::string& mark, const std::string& host, const std::string& cwd) {
    // The host path in 40 columns, or longer as it is, then a blank.
    return mark + " folder " + host + std::string(40 - std::min<size_t>(host.size(), 40), ' ') +
           " " + cwd + "\n";
  };
  EXPECT_EQ(r.out, line("* C:", m.home(), "C:\\") + line("  Z:", "/", "Z:\\"));
}

TEST(Machine, PlatformFailuresStopBeforeAnything) {
  struct Case {
    std::string table;    // the drive table ("" for none)
    std::string state;    // the state file ("" for none)
    std::string cwd;      // where the run starts, below the machine's folder
    std::string message;  // the start of the message after "hop: "
  } cases[] = {
      // A drive whose folder is missing is no drive to start in.
      {"C: /nonexistent-branchkit-root\n", "", "c", "the working directory"},
      {"# comment\nC /tmp\n", "", "c", "DRIVES:2: expected a drive letter"},
      {"C: relative/path\n", "", "c", "DRIVES:1: the host path must be absolute"},
      {"C: ROOT\nc: ROOT\n", "", "c", "DRIVES:2: drive C: is given twice"},
      {"C: ROOT\n", "", "", "the working directory"},
      {"C: ROOT\n", "", "c/deep", "the working directory"},
      {"C: ROOT\n", "current C\nbogus line\n", "c", "STATE:2: this line of the machine state"},
      // A current directory beyond the path limit is made by no run.
      {"C: ROOT\n",
       "current C\ncwd C " +
           [] {
             std::string p;
             for (int i = 0; i < 130; i++) p += "\\X";
             return p;
           }() +
           "\n",
       "c", "STATE:2: this line of the machine state"},
      // One image under two spellings: a link to it, and a path with "." in it.
      {"C: ROOT\nA: IMG\nB: LINK\n", "", "c", "DRIVES:3: drive B: LINK is the image of drive A:"},
      {"A: IMG\nC: ROOT\nD: DIR/./a.img\n", "", "c",
       "DRIVES:3: drive D: DIR/./a.img is the image of drive A:"},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string root = m.path("c");
    std::string deep = root;
    for (int i = 0; i < 30; i++) deep += "/levelno" + std::to_string(i % 10);
    harness::make_dirs(deep);
    harness::write_file(m.path("a.img"), "");
    std::filesystem::create_symlink(m.path("a.img"), m.path("b.img"));
    auto fill = [&](std::string s) {
      for (size_t p; (p = s.find("ROOT")) != std::string::npos;) s.replace(p, 4, root);
      for (size_t p; (p = s.find("IMG")) != std::string::npos;) s.replace(p, 3, m.path("a.img"));
      for (size_t p; (p = s.find("LINK")) != std::string::npos;) s.replace(p, 4, m.path("b.img"));
      for (size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, m.dir());
      for (size_t p; (p = s.find("DRIVES")) != std::string::npos;)
        s.replace(p, 6, m.home() + "/drives");
      for (size_t p; (p = s.find("STATE")) != std::string::npos;)
        s.replace(p, 5, m.home() + "/state");
      return s;
    };
    m.drives_file(fill(c.table));
    if (!c.state.empty()) harness::write_file(m.home() + "/state", c.state);
    // "c/deep" is a host folder whose DOS path is longer than DOS allows.
    std::string cwd = c.cwd == "c/deep" ? deep : m.path(c.cwd);
    Result r = m.run(cwd, "hop", {"\\"});
    EXPECT_EQ(r.code, 2) << c.table;
    EXPECT_EQ(r.out, "") << c.table;
    EXPECT_EQ(r.err.rfind("hop: " + fill(c.message), 0), 0u) << r.err;
    EXPECT_EQ(m.state(), c.state) << "the state is left as it was";
  }
}

// A BRANCHKIT_HOME that names no folder is a mistake, not a fresh machine:
// exit code 2, and nothing made.
TEST(Machine, MachineFolderNamedButMissing) {
  Machine m;
  harness::make_dirs(m.path("c"));
  std::string nope = m.path("nonexist/deeper");
  for (const char* program : {"roster", "raze", "branchkit"}) {
    std::vector<std::string> args = std::string(program) == "branchkit"
                                        ? std::vector<std::string>{"drives"}
                                        : std::vector<std::string>{"*.*"};
    Result r = m.run(m.path("c"), program, args, "y", {"BRANCHKIT_HOME=" + nope});
    EXPECT_EQ(r.code, 2) << program;
    EXPECT_EQ(r.out, "") << program;
    EXPECT_NE(r.err.find("BRANCHKIT_HOME names no folder: " + nope + "; make it with mkdir -p"),
              std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(harness::exists(m.path("nonexist")));
}

// A run started in a folder names the folders above it as listings of
// them would, whether or not the start lists them: each start's path is
// the one a run from the root shows for its folder, among twins (one in
// capitals keeps its name, others are aliased), long names and names with
// a '~', below a crowded folder. A run there that reaches the folder above
// through ".." leaves the state naming the folder it started in.
TEST(Machine, AStartNamesTheFoldersAboveAsTheirListingsDo) {
  Machine m;
  std::string root = m.path("c");
  m.drive('C', root);
  const std::vector<std::string> starts = {"up/crowd/sub",  "up/crowd/Twin",   "up/crowd/TWIN",
                                           "up/crowd/pair", "up/crowd/Pair",   "up/crowd/My Files",
                                           "up/crowd/ab~1", "up/crowd/CAPS",   "outer/x/sub",
                                           "Outer/x",       "up/crowd/sub/a/b"};
  harness::make_dirs(root + "/up/crowd");
  for (int k = 0; k < 300; k++) harness::write_file(root + "/up/crowd/n" + std::to_string(k), "");
  for (size_t k = 0; k < starts.size(); k++) {
    harness::make_dirs(root + "/" + starts[k]);
    harness::write_file(root + "/" + starts[k] + "/f" + std::to_string(k) + ".txt", "1");
  }
  Result all = m.run(root, "roster", {"F*.TXT", "/b"});
  ASSERT_EQ(all.code, 0) << all.err;
  for (size_t k = 0; k < starts.size(); k++) {
    SCOPED_TRACE(starts[k]);
    std::string name = "F" + std::to_string(k) + ".TXT";
    std::string shown = name.substr(0, name.size() - 4);
    shown = "\n" + shown + std::string(9 - shown.size(), ' ') + "TXT ";
    size_t at = all.out.find(shown);
    ASSERT_NE(at, std::string::npos) << all.out;
    std::string line = all.out.substr(at + 1, all.out.find('\n', at + 1) - at - 1);
    size_t loc = line.rfind(" \\");
    Result r = m.run(root + "/" + starts[k], "roster", {name, "/b"});
    EXPECT_EQ(r.out, "\n Roster of C:" + line.substr(loc + 1) + "\n Filespec:  \"" + name +
                         "\"\n\n" + line.substr(0, loc + 1) + "\n      1 file(s)  1 bytes\n");
  }
  Result up = m.run(root + "/up/crowd/sub", "burrow", {"..\\NEWONE"});
  EXPECT_EQ(up.code, 0) << up.err;
  EXPECT_TRUE(harness::exists(root + "/up/crowd/NEWONE"));
  EXPECT_NE(m.state().find("cwd C \\UP\\CROWD\\SUB\nhost C /up/crowd/sub\n"), std::string::npos)
      << m.state();
}

TEST(Machine, StateNamesAVanishedDirectory) {
  Machine m;
  std::string root = m.path("c");
  harness::make_dirs(root + "/a/b/c");
  m.drive('C', root);
  ASSERT_EQ(m.run(root, "hop", {"c"}).code, 0);
  EXPECT_NE(m.state().find("cwd C \\A\\B\\C\n"), std::string::npos);
  rmdir((root + "/a/b/c").c_str());
  rmdir((root + "/a/b").c_str());
  // The run names the directory that vanished and does nothing; the next
  // one starts in the nearest existing parent.
  Result gone = m.run(root, "hop", {"nothing"});
  EXPECT_EQ(gone.code, 2);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "hop: the current directory C:\\A\\B\\C (" + root +
                          "/a/b/c) no longer exists; nothing was done (the next run starts in "
                          "C:\\A)\n");
  EXPECT_NE(m.state().find("cwd C \\A\n"), std::string::npos);
  ASSERT_EQ(m.run(root, "hop", {"nothing"}).code, 1);
  EXPECT_NE(m.state().find("cwd C \\A\n"), std::string::npos);
}

TEST(Machine, MountUseUnmountAndTheShellDirectory) {
  Machine m;
  std::string c = m.path("c"), d = m.path("d");
  harness::make_dirs(c + "/work");
  harness::make_dirs(d + "/sub/inner");
  m.drive('C', c);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "D:", d}).code, 0);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "D:", d}).code, 2);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "E:", m.path("missing")}).code, 2);
  // A relative host path is taken from the working directory.
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "E:", "../d"}).code, 0);
  EXPECT_NE(harness::read_file(m.home() + "/drives")
                .find("E: " + std::filesystem::canonical(d).string() + "\n"),
            std::string::npos);
  EXPECT_EQ(m.run(c, "branchkit", {"unmount", "E:"}).code, 0);
  EXPECT_EQ(m.run(c, "branchkit", {"use", "D:\\SUB"}).code, 0);
  Result r = m.run(c, "branchkit", {"drives"});
  EXPECT_NE(r.out.find("* D: folder " + d), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("D:\\SUB\n"), std::string::npos) << r.out;
  // From the same host folder the state stands; a utility ending on a host
  // drive tells the shell where it is.
  std::string cdfile = m.path("cdfile");
  r = m.run(c, "hop", {"inner"}, "", {"BRANCHKIT_CDFILE=" + cdfile});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(harness::read_file(cdfile), d + "/sub/inner/.");
  EXPECT_EQ(m.run(c, "branchkit", {"use", "D:\\NOPE"}).code, 2);
  EXPECT_EQ(m.run(c, "branchkit", {"unmount", "D:"}).code, 0);
  r = m.run(c, "branchkit", {"drives"});
  EXPECT_EQ(r.out.find("D:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, 5), "* C: ");
}

// A drive whose folder or image is gone (an SD card unplugged) is unusable
// alone: a run that does not need it works, one that names it says so with
// exit code 2, the drive list marks it, and unmount takes it out.
TEST(Machine, AVanishedDriveIsUnusableAlone) {
  Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c);
  harness::make_dirs(m.path("d"));
  harness::mkfs(m.path("a.img"), "-C", 360);
  m.drive('C', c);
  m.drive('D', m.path("d"));
  m.drive('A', m.path("a.img"));
  ASSERT_EQ(m.run(c, "hop", {"\\"}).code, 0);
  std::filesystem::remove(m.path("d"));
  std::filesystem::remove(m.path("a.img"));
  Result r = m.run(c, "roster", {"*.*", "/b"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = m.run(c, "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("  D: absent " + m.path("d")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("not available: no such file"), std::string::npos) << r.out;
  for (const char* letter : {"D:", "A:"}) {
    const std::string path = letter[0] == 'D' ? m.path("d") : m.path("a.img");
    r = m.run(c, "roster", {std::string(letter) + "\\*.*"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.find(std::string("roster: drive ") + letter + " is not available (" + path +
                         ": no such file); branchkit unmount "),
              0u)
        << r.err;
    r = m.run(c, "branchkit", {"unmount", letter});
    EXPECT_EQ(r.code, 0) << letter << r.err;
    EXPECT_EQ(harness::read_file(m.home() + "/drives").find(letter), std::string::npos) << letter;
  }
  r = m.run(c, "hop", {"\\"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(m.run(c, "branchkit", {"unmount", "D:"}).code, 2);
}

// A folder mounted around the one the user is in, nearer than every other
// drive's root, is where the next run from there starts; a mount elsewhere
// leaves the state standing.
TEST(Machine, MountAroundTheFolderChoosesItsDrive) {
  Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/proj/src/lib");
  harness::make_dirs(m.path("e"));
  m.drive('C', c);
  std::string proj = c + "/proj";
  auto heading = [&] {
    std::string out = m.run(proj, "roster", {"*.xyz"}).out;
    return out.substr(0, out.find("\n Filespec"));
  };
  EXPECT_EQ(heading(), "\n Roster of C:\\PROJ");
  EXPECT_EQ(m.run(proj, "branchkit", {"mount", "D:", "."}).code, 0);
  EXPECT_EQ(heading(), "\n Roster of D:\\");
  EXPECT_EQ(m.run(proj, "hop", {"lib"}).code, 0);
  // A folder elsewhere, or one around this folder farther than D:'s root.
  EXPECT_EQ(m.run(proj, "branchkit", {"mount", "E:", m.path("e")}).code, 0);
  EXPECT_EQ(m.run(proj, "branchkit", {"mount", "F:", ".."}).code, 0);
  EXPECT_EQ(heading(), "\n Roster of D:\\SRC\\LIB");
  EXPECT_EQ(m.run(proj, "branchkit", {"unmount", "D:"}).code, 0);
  EXPECT_EQ(heading(), "\n Roster of C:\\PROJ");
}

}  // namespace

namespace {

// A machine for the companion's cases: the host folders c/ and d/, the FAT
// image a.img and the link b.img to it.
struct Companion {
  Machine m;
  Companion() {
    harness::make_dirs(m.path("c/sub"));
    harness::make_dirs(m.path("d"));
    harness::mkfs(m.path("a.img"), "-F 12 -C", 360);
    std::filesystem::create_symlink(m.path("a.img"), m.path("b.img"));
  }
  std::string canon(const std::string& rel) const {
    return std::filesystem::canonical(m.path(rel)).string();
  }
  std::string table() const {
    std::string f = m.home() + "/drives";
    return harness::exists(f) ? harness::read_file(f) : "(none)";
  }
};

// Every refusal of the companion says what is wrong with the words given,
// changes neither the table nor the state, and ends with exit code 1 for
// words that do not fit and 2 for what the machine does not hold.
TEST(Machine, CompanionRefusalsSayWhatIsTrue) {
  struct Case {
    std::string table;  // "C" for C: on c/ and A: on a.img; "" for no table
    std::vector<std::string> args;
    int code;
    std::string err;  // "DIR" stands for the machine's folder
  } cases[] = {
      {"",
       {"mount", "X:", "/nonexistent-branchkit"},
       2,
       "/nonexistent-branchkit: there is no such folder or image file"},
      {"",
       {"mount", "X:", "missing/disk.img"},
       2,
       "missing/disk.img: there is no such folder or image file"},
      {"", {"mount", "1:", "d"}, 1, "1: is not a drive letter (give A: to Z:)"},
      {"", {"mount", "XY", "d"}, 1, "XY is not a drive letter (give A: to Z:)"},
      {"", {"unmount", "X:\\"}, 1, "X:\\ is not a drive letter (give A: to Z:)"},
      {"", {"use", "D"}, 1, "D does not start with a drive letter (A: to Z:)"},
      {"",
       {"mount", "C:", "d"},
       2,
       "drive C: is a default drive (there is no drive table yet); branchkit unmount C: frees it"},
      {"C", {"mount", "C:", "../d"}, 2, "drive C: is in the table already (DIR/c)"},
      {"C", {"use", "Q:"}, 2, "drive Q: is not in the table"},
      {"C",
       {"mount", "E:", "../d\nC: /"},
       2,
       "../d\nC: /: a path with a line break or a blank at its end cannot stand in the drive "
       "table"},
      {"C",
       {"mount", "E:", "DIR/d "},
       2,
       "DIR/d : a path with a line break or a blank at its end cannot stand in the drive table"},
      {"C", {"unmount", "Q:"}, 2, "drive Q: is not in the table"},
      {"C", {"use", "C:\\NOPE"}, 2, "C:\\NOPE: no such directory"},
      {"C",
       {"mount", "B:", "../b.img"},
       2,
       "../b.img is drive A: already; an image can be one drive only"},
      {"C",
       {"mount", "B:", "DIR/./a.img"},
       2,
       "DIR/./a.img is drive A: already; an image can be one drive only"},
  };
  for (const Case& c : cases) {
    Companion k;
    auto fill = [&](std::string s) {
      for (size_t p; (p = s.find("DIR")) != std::string::npos;) s.replace(p, 3, k.canon("."));
      return s;
    };
    if (c.table == "C") k.m.drives_file("C: " + k.canon("c") + "\nA: " + k.m.path("a.img") + "\n");
    std::string before = k.table();
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    Result r = k.m.run(k.m.path("c"), "branchkit", args);
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, "branchkit: " + fill(c.err) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(k.table(), before);
    EXPECT_EQ(k.m.state(), "");
  }
}

// A relative path is stored as the absolute path it names: a folder as its
// physical path, a file (a link to an image too) in its physical folder
// under its own name.
TEST(Machine, MountStoresRelativePathsWhole) {
  struct Case {
    std::string cwd, path, stored;
  } cases[] = {
      {"c", ".", "c"},           {"c/sub", "..", "c"},       {"c", "../d/", "d"},
      {"c", "sub/../../d", "d"}, {"c", "../a.img", "a.img"}, {"c/sub", "./../../b.img", "b.img"},
  };
  for (const Case& c : cases) {
    Companion k;
    Result r = k.m.run(k.m.path(c.cwd), "branchkit", {"mount", "E:", c.path});
    EXPECT_EQ(r.code, 0) << c.path << r.err;
    std::string stored = k.canon(".") + "/" + c.stored;
    std::string table = k.table();
    EXPECT_EQ(table.substr(table.rfind('\n', table.size() - 2) + 1), "E: " + stored + "\n")
        << c.path;
  }
}

// With no state, a run from a folder outside every host drive starts on C:
// when C: is an image; the companion shows and chooses drives from any
// folder, also when the table holds images only.
TEST(Machine, StartOutsideEveryHostDrive) {
  Companion k;
  std::string img = k.m.path("a.img");
  harness::mtools("mmd -i " + harness::q(img) + " ::/DOCS");
  k.m.drives_file("C: " + img + "\n");
  Result r = k.m.run(k.m.path("d"), "hop", {"DOCS"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(harness::current(k.m), "C");
  EXPECT_EQ(harness::cwd(k.m, 'C'), "\\DOCS");
  // Without C: a utility cannot tell where to start; the companion can.
  Companion n;
  n.m.drives_file("A: " + n.m.path("a.img") + "\nB: " + n.canon("c") + "\n");
  r = n.m.run(n.m.path("d"), "roster", {"*.*"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("lies in no drive"), std::string::npos) << r.err;
  r = n.m.run(n.m.path("d"), "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(n.m.run(n.m.path("d"), "branchkit", {"use", "A:"}).code, 0);
  r = n.m.run(n.m.path("d"), "roster", {"*.*"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("\n Roster of A:\\\n", 0), 0u) << r.out;
  // From a folder removed under it, too; a relative path cannot be mounted
  // from there.
  auto gone = [&](const std::string& args) {
    std::string d = harness::q(n.m.path("d"));
    return harness::sh("mkdir -p " + d + " && cd " + d +
                       " && rmdir \"$PWD\" && BRANCHKIT_HOME=" + harness::q(n.m.home()) + " " +
                       harness::q(harness::bindir() + "/branchkit") + " " + args);
  };
  EXPECT_EQ(gone("use A:"), 0);
  EXPECT_EQ(gone("drives >/dev/null"), 0);
  EXPECT_EQ(gone("mount E: x.img 2>/dev/null"), 2);
  harness::make_dirs(n.m.path("d"));
  // A host drive chosen from outside stays current for runs from there.
  EXPECT_EQ(n.m.run(n.m.path("d"), "branchkit", {"use", "B:\\SUB"}).code, 0);
  r = n.m.run(n.m.path("d"), "roster", {"*.*"});
  EXPECT_EQ(r.out.rfind("\n Roster of B:\\SUB\n", 0), 0u) << r.out;
}

// A run that tells the shell where to go records that folder as the next
// run's start: the shell coming back to where the run started (cd -) makes
// that folder current again. Without the shell following, the next run from
// the same folder goes on where the last one ended.
TEST(Machine, TheShellsFolderWinsOnceItFollowed) {
  for (bool follows : {true, false}) {
    SCOPED_TRACE(follows ? "the shell follows" : "no shell function");
    Machine m;
    std::string c = m.path("c");
    harness::make_dirs(c + "/sub");
    harness::write_file(c + "/top.bak", "t");
    harness::write_file(c + "/sub/low.bak", "l");
    m.drive('C', c);
    std::vector<std::string> env;
    if (follows) env.push_back("BRANCHKIT_CDFILE=" + m.path("cdfile"));
    ASSERT_EQ(m.run(c + "/sub", "hop", {"\\"}, "", env).code, 0);
    if (follows) {
      EXPECT_EQ(harness::read_file(m.path("cdfile")),
                std::filesystem::canonical(c).string() + "/.");
    }
    Result r = m.run(c + "/sub", "sweep", {"*.bak", "/a"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(harness::tree(c), follows ? "d sub/\nf top.bak 1\n" : "d sub/\n");
  }
}

}  // namespace

// A drive named in the table through a link to its folder holds the
// folders below the folder itself: a run started there starts on it.
TEST(Machine, DriveThroughALinkHoldsItsFolder) {
  harness::Machine m;
  harness::make_dirs(m.path("c/sub"));
  harness::make_dirs(m.path("d"));
  std::filesystem::create_symlink(m.path("c"), m.path("link"));
  m.drives_file("D: " + m.path("d") + "\nC: " + m.path("link") + "\n");
  Result r = m.run(m.path("c/sub"), "roster", {"NOFILE"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 22), "\n Roster of C:\\SUB\n Fi");
  EXPECT_EQ(harness::current(m), "C");
  EXPECT_EQ(harness::cwd(m, 'C'), "\\SUB");
}

// On a fresh account no folder of the default machine exists, not even
// ~/.config: the first mount and the first run make them.
TEST(Machine, FreshAccountGetsItsMachineFolder) {
  harness::Machine m;
  std::string home = m.path("fresh");
  harness::make_dirs(home + "/docs");
  harness::mkfs(home + "/disk.img", "-F 12 -C", 1440);
  // Only HOME: no BRANCHKIT_HOME, no XDG_CONFIG_HOME.
  std::string env = "cd " + harness::q(home) + " && env -i HOME=" + harness::q(home) +
                    " PATH=/usr/bin:/bin TZ=UTC " + harness::q(harness::bindir()) + "/";
  EXPECT_EQ(harness::sh_out(env + "branchkit mount A: disk.img 2>&1"), "");
  EXPECT_NE(harness::read_file(home + "/.config/branchkit/drives").find("A: " + home),
            std::string::npos);
  EXPECT_EQ(harness::sh_out(env + "hop docs 2>&1"), "");
  EXPECT_EQ(harness::sh_out(env + "roster nofile 2>&1"),
            "\n Roster of C:\\DOCS\n Filespec:  \"nofile\"\n\n No matching files\n");
  EXPECT_TRUE(harness::exists(home + "/.config/branchkit/state"));
}

namespace {

// A machine folder that cannot be written is said so, with the reason of
// the step that failed, the same way for the drive table (mount) and for
// the state (a utility's end): both write through one atomic replace.
TEST(Machine, UnwritableMachineFolderSaysWhy) {
  if (geteuid() != 0 || harness::sh("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  Machine m;
  harness::make_dirs(m.path("c"));
  harness::make_dirs(m.path("d"));
  m.drive('C', m.path("c"));
  std::string env = harness::shell_env(m);
  auto bin = [](const char* p) { return harness::q(harness::bindir() + "/" + p); };
  std::string runs = "cd " + harness::q(m.path("c")) + " && " + env + " " + bin("branchkit") +
                     " mount D: ../d 2> " + harness::q(m.path("mount")) + "; echo $? >> " +
                     harness::q(m.path("mount")) + "; " + env + " " + bin("roster") +
                     " '*.*' >/dev/null 2> " + harness::q(m.path("roster")) + "; echo $? >> " +
                     harness::q(m.path("roster"));
  std::string inside =
      "mount --bind -o ro " + harness::q(m.home()) + " " + harness::q(m.home()) + " && " + runs;
  ASSERT_EQ(harness::sh("unshare -m sh -c " + harness::q(inside)), 0);
  EXPECT_EQ(harness::read_file(m.path("mount")), "branchkit: cannot write the drive table " +
                                                     m.home() +
                                                     "/drives: Read-only file system\n2\n");
  EXPECT_EQ(harness::read_file(m.path("roster")), "roster: cannot save the machine state in " +
                                                      m.home() +
                                                      "/state: Read-only file system\n2\n");
}

}  // namespace
