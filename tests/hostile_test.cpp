// Names on a case-sensitive host folder that hold anything a Linux name may
// hold: case twins, a backslash, a colon or a newline inside a name, long
// extensions behind short aliases, a bind mount inside the branch. Each
// case runs a utility as a user types it and checks that exactly the entry
// it names was touched, or none with the message for no match.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

struct Case {
  const char* title;
  std::vector<std::string> dirs;                           // made before the run
  std::vector<std::pair<std::string, std::string>> files;  // path, contents
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;  // "" where only the tree is checked
  int code;
  std::string tree;  // harness::tree of the folder afterwards
};

const std::string RAZE_ASK = "Are you sure (Y/N)? y\n";
const std::string TWINS = "f README.TXT 2\nf Readme.txt 3\nf readme.txt 1\n";

const std::vector<Case> CASES = {
    {"clear of one case twin clears that one",
     {},
     {{"readme.txt", "1"}, {"README.TXT", "22"}, {"Readme.txt", "333"}},
     "clear",
     {"Readme.txt"},
     "",
     "\rClearing RE~1KBW6.TXT  \"Readme.txt\", Pass 1"
     "\rClearing RE~1KBW6.TXT  \"Readme.txt\", Done.     \n",
     0,
     "f README.TXT 2\nf readme.txt 1\n"},
    {"sweep of the twin spelled in capitals deletes that one",
     {},
     {{"readme.txt", "1"}, {"README.TXT", "22"}, {"Readme.txt", "333"}},
     "sweep",
     {"README.TXT", "/a"},
     "",
     "",
     0,
     "f Readme.txt 3\nf readme.txt 1\n"},
    {"a twin spelled in capitals names none where it is not the one spelled so",
     {},
     {{"readme.txt", "1"}, {"README.TXT", "22"}},
     "clear",
     {"Readme.Txt"},
     "",
     "No matching files\n",
     0,
     "f README.TXT 2\nf readme.txt 1\n"},
    {"a twin spelled in no way the folder holds names none of them",
     {},
     {{"readme.txt", "1"}, {"Readme.txt", "333"}},
     "clear",
     {"README.txt"},
     "",
     "No matching files\n",
     0,
     "f Readme.txt 3\nf readme.txt 1\n"},
    {"a long name deletes only the one spelled so",
     {},
     {{"long name.txt", "1"}, {"Long Name.txt", "22"}, {"LONG NAME.TXT", "333"}},
     "sweep",
     {"long name.txt", "/a"},
     "",
     "",
     0,
     "f LONG NAME.TXT 3\nf Long Name.txt 2\n"},
    {"a long name equal to two but for case names neither",
     {},
     {{"Diary One.txt", "1"},
      {"d\xc4\xb1"
       "ary one.txt",
       "22"}},
     "clear",
     {"DIARY ONE.TXT"},
     "",
     "No matching files\n",
     0,
     "f Diary One.txt 1\nf d\xc4\xb1"
     "ary one.txt 2\n"},
    {"raze of a folder beside its case twins",
     {"build/x", "BUILD/x", "Build/x"},
     {},
     "raze",
     {"Build"},
     "y",
     "",
     0,
     "d BUILD/\nd BUILD/x/\nd build/\nd build/x/\n"},
    {"scatter of case twins: each to a folder of its own, none lost",
     {},
     {{"NOTES.TXT", "1"}, {"notes.txt", "22"}, {"Notes.txt", "333"}},
     "scatter",
     {"*.txt"},
     "",
     "",
     0,
     "d NOTES/\nd NO~KAF5D/\nd NO~KMUPS/\nf NOTES/NOTES.TXT 1\nf NO~KAF5D/Notes.txt 3\n"
     "f NO~KMUPS/notes.txt 2\n"},
    {"scatter of a name holding a backslash reaches no other folder",
     {"SUB", "X"},
     {{"X/X.TXT", "keep"}, {"SUB/\\x.txt", "src"}},
     "scatter",
     {"SUB\\*.*"},
     "",
     "\nExpanding: _X~37694.TXT  \"\\\\x.txt\"\n",
     0,
     "d SUB/\nd SUB/_X~37694/\nd X/\nf SUB/_X~37694/\\x.txt 3\nf X/X.TXT 4\n"},
    {"scatter of names holding a drive, a colon and a newline",
     {"SUB"},
     {{"SUB/D:\\made.txt", "d"}, {"SUB/c:rel.txt", "c"}, {"SUB/nl\nx.txt", "n"}},
     "scatter",
     {"SUB\\*.txt"},
     "",
     "",
     0,
     "d SUB/\nd SUB/C_~5JSYX/\nd SUB/D_~MU1Q2/\nd SUB/NL~F7XEH/\nf SUB/C_~5JSYX/c:rel.txt 1\n"
     "f SUB/D_~MU1Q2/D:\\made.txt 1\nf SUB/NL~F7XEH/nl\nx.txt 1\n"},
    {"*.doc never reaches a .docx",
     {},
     {{"Thesis final.docx", "t"}, {"old.doc", "o"}},
     "clear",
     {"*.doc"},
     "",
     "\rClearing OLD.DOC, Pass 1\rClearing OLD.DOC, Done.     \n",
     0,
     "f Thesis final.docx 1\n"},
    {"*.htm never reaches index.html; the alias typed whole does",
     {},
     {{"index.html", "i"}},
     "sweep",
     {"*.htm", "/a"},
     "",
     "\n No matching files\n",
     0,
     "f index.html 1\n"},
    {"SWEEP's question names the file it is about",
     {},
     {{"IMG_20240102_000123.jpg", "jpeg"}},
     "sweep",
     {"*.jpg"},
     "n",
     "",
     0,
     "f IMG_20240102_000123.jpg 4\n"},
};

TEST(Hostile, ActOnExactlyTheEntryNamed) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.title);
    harness::Disk d(false);
    for (const auto& dir : c.dirs) harness::make_dirs(d.host + "/" + dir);
    for (const auto& [path, data] : c.files) harness::write_file(d.host + "/" + path, data);
    Result r = d.run(c.program, c.args, c.keys);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(harness::tree(d.host), c.tree);
  }
}

// HOP enters the folder spelled so, and none where the name is only equal
// to several but for case and none is shown by it.
TEST(Hostile, HopToCaseTwins) {
  harness::Disk d(false);
  for (const char* dir : {"build", "BUILD", "Build"}) harness::make_dirs(d.host + "/" + dir);
  Result r = d.run("hop", {"Build"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.cwd('C'), "\\BU~BUUD5");
  // With no twin spelled in capitals, a name spelled as neither names none.
  harness::Disk t(false);
  for (const char* dir : {"build", "Build"}) harness::make_dirs(t.host + "/" + dir);
  r = t.run("hop", {"BUILD"});
  EXPECT_EQ(r.out, "\nDirectory not found\n");
  EXPECT_EQ(r.code, 1);
}

// The file SWEEP asks about is shown with its own name on its line.
TEST(Hostile, SweepShowsTheOwnNameOfAnAliasedFile) {
  harness::Disk d(false);
  harness::write_file(d.host + "/IMG_20240102_000123.jpg", "jpeg");
  harness::set_mtime(d.host + "/IMG_20240102_000123.jpg", "2024-01-02 00:01:23");
  Result r = d.run("sweep", {"*.jpg"}, "y");
  EXPECT_EQ(r.out,
            "\nIM~S2EUO JPG       4 01-02-24 12:01A   \"IMG_20240102_000123.jpg\""
            "\nDelete (Y/N/A/Q)? y\n");
  EXPECT_EQ(harness::tree(d.host), "");
}

// A folder RAZE cannot empty (a link and a hidden file inside) is still
// there: exit code 2, and standard error says why.
TEST(Hostile, RazeThatLeavesItsFolderFails) {
  harness::Disk d(false);
  harness::make_dirs(d.host + "/node_modules/pkg");
  harness::write_file(d.host + "/node_modules/.hidden", "h");
  harness::write_file(d.host + "/node_modules/pkg/index.js", "js");
  ASSERT_EQ(symlink("pkg", (d.host + "/node_modules/link").c_str()), 0);
  Result r = d.run("raze", {"node_modules"}, "y");
  // The question names the folder by its own name too.
  EXPECT_EQ(r.out.find("Entire subdirectory C:\\NO~7JVLM  \"node_modules\" will be removed.\n"), 0u)
      << r.out;
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("hidden entries"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("a link, a device or a mount point"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("was not removed"), std::string::npos) << r.err;
  EXPECT_TRUE(harness::exists(d.host + "/node_modules/.hidden"));
}

// A bind mount of the same file system inside the branch is a mount point:
// never listed as a folder, counted, entered or emptied.
TEST(Hostile, BindMountInsideTheBranch) {
  if (geteuid() != 0 || harness::sh("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  harness::Machine m;
  std::string host = m.path("c");
  harness::make_dirs(host + "/tree/mnt");
  harness::make_dirs(m.path("outside"));
  harness::write_file(m.path("outside/keep.txt"), "kept");
  harness::write_file(host + "/tree/a.txt", "alpha");
  m.drive('C', host);
  std::string env = harness::shell_env(m);
  auto bin = [](const char* p) { return q(harness::bindir() + "/" + p); };
  std::string runs = env + " " + bin("roster") + " '*.*' /b > " + q(m.path("roster")) + "; " + env +
                     " " + bin("size") + " tree > " + q(m.path("size")) + "; " + env + " " +
                     bin("hop") + " mnt > " + q(m.path("hop")) + "; echo $? >> " +
                     q(m.path("hop")) + "; printf y | " + env + " " + bin("raze") + " tree > " +
                     q(m.path("raze")) + " 2>&1; echo $? >> " + q(m.path("raze"));
  std::string inside =
      "cd " + q(host) + " && mount --bind " + q(m.path("outside")) + " tree/mnt && " + runs;
  ASSERT_EQ(harness::sh("unshare -m sh -c " + q(inside)), 0);
  std::string roster = harness::read_file(m.path("roster"));
  EXPECT_EQ(roster.find("KEEP"), std::string::npos) << roster;
  EXPECT_EQ(roster.find("MNT"), std::string::npos) << roster;
  EXPECT_NE(harness::read_file(m.path("size")).find("[TREE] contains 5 bytes"), std::string::npos)
      << harness::read_file(m.path("size"));
  EXPECT_EQ(harness::read_file(m.path("hop")), "\nDirectory not found\n1\n");
  std::string raze = harness::read_file(m.path("raze"));
  EXPECT_NE(raze.find("a link, a device or a mount point"), std::string::npos) << raze;
  EXPECT_EQ(raze.substr(raze.size() - 2), "2\n") << raze;
  EXPECT_EQ(harness::read_file(m.path("outside/keep.txt")), "kept");
  EXPECT_EQ(harness::tree(host), "d tree/\nd tree/mnt/\n");
}

// A folder listed as a plain folder that becomes a mount point before the
// walk enters it (here while ROSTER waits at its pause, on a tmpfs of its
// own) is not entered: what the mount shows is never listed.
TEST(Hostile, FolderMountedOverAfterItsListing) {
  if (geteuid() != 0 || harness::sh("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  harness::Machine m;
  std::string host = m.path("c");
  harness::make_dirs(host);
  harness::make_dirs(m.path("outside"));
  harness::write_file(m.path("outside/keep.txt"), "kept");
  m.drive('C', host);
  // Forty files fill the first page; the folder made last is listed first
  // on a tmpfs that lists its newest entries first, so it is listed before
  // the pause and entered after it.
  std::string fill = "mount -t tmpfs none " + q(host) + " && mkdir " + q(host + "/tree") +
                     " && for i in $(seq 40); do echo $i > " + q(host + "/tree") +
                     "/f$i.txt; done && mkdir " + q(host + "/tree/sub");
  std::string keys = "(sleep 1; mount --bind " + q(m.path("outside")) + " " +
                     q(host + "/tree/sub") + "; printf '     ')";
  std::string run = "cd " + q(host + "/tree") + " && " + keys + " | " + harness::shell_env(m) +
                    " " + q(harness::bindir() + "/roster") + " '*.*' /p > " + q(m.path("out"));
  ASSERT_EQ(harness::sh("unshare -m sh -c " + q(fill + " && " + run)), 0);
  std::string out = harness::read_file(m.path("out"));
  EXPECT_EQ(out.find("KEEP"), std::string::npos) << out;
  EXPECT_NE(out.find("file(s)  111 bytes"), std::string::npos) << out;
  EXPECT_EQ(harness::read_file(m.path("outside/keep.txt")), "kept");
}

}  // namespace

namespace {

// A shown name cannot pass for another: controls of C0 and C1, DEL, the
// marks that turn the text's direction, bytes that are no UTF-8 and the
// backslash are shown escaped, so that two names never look alike and no
// name can reorder what follows it on the line.
TEST(Hostile, ShownNamesCannotPassForOthers) {
  struct Shown {
    std::string name;  // on the host
    std::string seen;  // inside the quotes
  } const names[] = {
      {"bad\xff.txt", "bad\\xff.txt"},
      {"evil\xe2\x80\xaetxt.exe", "evil\\u202etxt.exe"},
      {"iso\xe2\x81\xa6x.txt", "iso\\u2066x.txt"},
      {"next\xc2\x85line.txt", "next\\u0085line.txt"},
      {"del\x7f.txt", "del\\x7f.txt"},
      {"a\\nb.txt", "a\\\\nb.txt"},
      {"a\nb.txt", "a\\nb.txt"},
      {"caf\xc3\xa9 menu.txt", "caf\xc3\xa9 menu.txt"},
  };
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c);
  m.drive('C', c);
  for (const Shown& s : names) harness::write_file(c + "/" + s.name, "x");
  Result r = m.run(c, "sweep", {"*.*"}, "nnnnnnnn");
  for (const Shown& s : names)
    EXPECT_NE(r.out.find("\"" + s.seen + "\""), std::string::npos) << s.seen << "\n" << r.out;
  EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
  EXPECT_EQ(r.out.find("\xff"), std::string::npos);
}

}  // namespace

namespace {

// A folder the walk cannot read is named once on standard error by every
// walk, with why; SWEEP, which could not ask about what it holds, ends with
// exit code 2. Run as a user the folder's mode keeps out (root reads every
// folder, so as root the tools run as nobody).
TEST(Hostile, FolderThatCannotBeReadIsNamed) {
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/LOCKED");
  harness::make_dirs(c + "/open");
  harness::write_file(c + "/LOCKED/x.txt", "x");
  harness::write_file(c + "/open/y.txt", "y");
  m.drive('C', c);
  std::string as = "";
  if (geteuid() == 0) {
    if (harness::sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "no setpriv here";
    ASSERT_EQ(harness::sh("chmod 755 " + q(m.dir()) + " && chown -R 65534:65534 " + q(c) + " " +
                          q(m.home())),
              0);
    as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    if (harness::sh(as + "test -x " + q(c) + " -a -x " + q(harness::bindir() + "/roster")) != 0)
      GTEST_SKIP() << "the test's folder or the suite's programs are out of another user's reach";
  }
  ASSERT_EQ(chmod((c + "/LOCKED").c_str(), 0), 0);
  struct Unlock {
    std::string at;
    ~Unlock() { chmod(at.c_str(), 0755); }
  } unlock{c + "/LOCKED"};
  auto run = [&](const std::string& tool, const std::string& args, int* code) {
    std::string out = m.path("out"), err = m.path("err");
    *code = harness::sh("cd " + q(c) + " && " + as + harness::shell_env(m) + " " +
                        q(harness::bindir() + "/" + tool) + " " + args + " >" + q(out) + " 2>" +
                        q(err) + " </dev/null");
    return harness::read_file(err);
  };
  const std::string said = ": cannot enter C:\\LOCKED: Permission denied\n";
  int code = -1;
  EXPECT_EQ(run("roster", "'*.txt' /b", &code), "roster" + said);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(run("hop", "NOTHING", &code), "hop" + said);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(run("sweep", "'*.txt' /a", &code), "sweep" + said);
  EXPECT_EQ(code, 2);
  EXPECT_FALSE(harness::exists(c + "/open/y.txt"));
}

}  // namespace
