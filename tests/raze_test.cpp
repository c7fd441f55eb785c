// RAZE as a user runs it: removals on FAT images, where mtools fixes the
// order of every directory, and on host folders with symbolic links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

using harness::Machine;
using harness::q;

namespace {

// Compared byte for byte with harness::NOTICE appended, so the leading newline and the blank line
// at the end count as well.
const char* const USAGE =
    "\nRAZE v1.3\n"
    "Removes a subdirectory including all its subdirectories and files.\n"
    "Usage:  raze <dirname>\n\n";

// A machine with the host folder c/ as C:, current at start, and a 1440 KiB
// FAT12 image as A: built from a script (see harness::Disk::fill).
struct Fixture : harness::Disk {
  explicit Fixture(const std::vector<std::string>& script, int kind = harness::kFatImage)
      : Disk(kind) {
    fill(script);
    use("C:\\");
  }
  // Makes A: current, with the given current directory, for the next run.
  void current_a(const std::string& dir) const { use("A:" + dir, {"C:\\"}); }
  // keys is what RAZE reads at its (Y/N) question. Left empty, it gets no key at all, which
  // DeclinedChangesNothing expects to count as a no.
  harness::Result run(const std::vector<std::string>& args, const std::string& keys = "") const {
    return Disk::run("raze", args, keys);
  }
};

// What the image holds: on a FAT image every entry, hidden ones included,
// with sizes and dates; on a card the checksum of its bytes.
std::string listing(const Fixture& fx) {
  // mtools reads FAT but not exFAT, so a card is compared as raw bytes. Such a checksum is useful
  // only against an earlier one of the same image; it cannot tell which entry changed.
  if (fx.card) {
    fx.ready();
    return harness::sh_out("cksum < " + q(fx.img));
  }
  // -/ descends into subdirectories and -a adds hidden entries. Sizes and dates are in the text,
  // so a file that was merely rewritten can show up too.
  return harness::sh_out("mdir -/ -a -i " + q(fx.img) + " ::");
}
// The paths of an image's entries, one a line, sorted.
std::string names(const Fixture& fx) {
  // Each card entry gets the ::/ prefix that mdir -b prints, so one expected string serves both
  // kinds of image. This branch does not sort: it relies on the order fx.entries() gives.
  if (fx.card) {
    std::string r;
    std::istringstream in(fx.entries());
    for (std::string l; std::getline(in, l);) r += "::/" + l + "\n";
    return r;
  }
  // Sorting makes the result independent of the order in the directory. A directory's path ends in
  // a slash, as in ::/KEEP/, and a file's does not.
  return harness::sorted_lines(harness::sh_out("mdir -/ -a -b -i " + q(fx.img) + " ::"));
}

// Both kinds of image: FAT and an exFAT card.
const std::vector<int> kImages = {harness::kFatImage, harness::kExfatCard};

// The start of the output of every run that gets as far as the question. dir is the full path as
// RAZE shows it, not as typed: the argument A:T with \K current needs A:\K\T here. echo is empty
// for a key that is not echoed, and the newline follows all the same.
std::string confirm(const std::string& dir, const std::string& echo) {
  return "Entire subdirectory " + dir + " will be removed.\nAre you sure (Y/N)? " + echo + "\n";
}

TEST(Raze, UsageScreen) {
  Machine m;
  // In order: no argument, /?, two names, an unknown switch, one switch twice, a switch with a
  // letter too many, a double slash, and a switch without a directory. None may reach the
  // question, and each ends with exit code 0.
  std::vector<std::vector<std::string>> cases = {
      {}, {"/?"}, {"a", "b"}, {"a", "/q"}, {"a", "/p/p"}, {"a/bb"}, {"a//p"}, {"/b"},
  };
  for (const auto& args : cases) {
    harness::Result r = m.run(m.home(), "raze", args);
    EXPECT_EQ(r.out, std::string(USAGE) + harness::NOTICE) << testing::PrintToString(args);
    EXPECT_EQ(r.code, 0);
  }
}

// The named directory counts itself, so an empty one gives 1 subdirectory. KEEP stands beside it
// to show that nothing but the named directory goes.
TEST(Raze, EmptyDirectory) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"E/", "KEEP/"}, kind);
    harness::Result r = fx.run({"A:\\E"}, "y");
    EXPECT_EQ(r.out, confirm("A:\\E", "y") +
                         "Removing A:\\E\n"
                         "1 subdirectories, 0 files, 0 bytes removed\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(names(fx), "::/KEEP/\n");
    fx.expect_clean();
  }
}

// The walk handles entries in directory order and finishes a subdirectory before going on, so G1
// and G2 go between F1.TXT and F2.TXT, and T itself goes last. The totals are T, SUB and EMPTY,
// and 10 + 5 + 7 + 20 = 42 bytes. The run also shows that switches may stand on either side of the
// name and that a capital Y is a yes.
TEST(Raze, TwoLevelsInDirectoryOrder) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"T/", "T/F1.TXT 10", "T/SUB/", "T/SUB/G1 5", "T/SUB/G2 7", "T/F2.TXT 20",
                "T/EMPTY/", "KEEP/", "KEEP/K 3"},
               kind);
    harness::Result r = fx.run({"/p", "A:\\T", "/b"}, "Y");
    EXPECT_EQ(r.out, confirm("A:\\T", "Y") +
                         "Deleting A:\\T\\F1.TXT\n"
                         "Deleting A:\\T\\SUB\\G1\n"
                         "Deleting A:\\T\\SUB\\G2\n"
                         "Removing A:\\T\\SUB\n"
                         "Deleting A:\\T\\F2.TXT\n"
                         "Removing A:\\T\\EMPTY\n"
                         "Removing A:\\T\n"
                         "3 subdirectories, 4 files, 42 bytes removed\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(names(fx), "::/KEEP/\n::/KEEP/K\n");
    fx.expect_clean();
  }
}

// One file that stays keeps SUB, and through it T, but the walk goes on: Z and B are still deleted
// after KEPT. Only what really went is counted, A, Z and B with 1 + 4 + 8 = 13 bytes, and no
// subdirectory.
TEST(Raze, ReadOnlyAndHiddenFilesStay) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    struct Case {
      const char* attr;
      std::string lines;  // what RAZE says about the file
    };
    // A read-only file is found, tried and refused, which gives two lines. A hidden one is not
    // found by the walk, so the first sign of it is that SUB cannot be removed.
    for (const Case& c : {Case{"+r", "Deleting A:\\T\\SUB\\KEPT\nCannot delete A:\\T\\SUB\\KEPT\n"},
                          Case{"+h", ""}}) {
      Fixture fx({"T/", "T/SUB/", "T/SUB/A 1", "T/SUB/KEPT 2", "T/SUB/Z 4", "T/B 8",
                  std::string(c.attr) + " T/SUB/KEPT"},
                 kind);
      harness::Result r = fx.run({"A:\\T"}, "y");
      EXPECT_EQ(r.out, confirm("A:\\T", "y") + "Deleting A:\\T\\SUB\\A\n" + c.lines +
                           "Deleting A:\\T\\SUB\\Z\n"
                           "Removing A:\\T\\SUB\n"
                           "Cannot remove A:\\T\\SUB\n"
                           "Deleting A:\\T\\B\n"
                           "Removing A:\\T\n"
                           "Cannot remove A:\\T\n"
                           "0 subdirectories, 3 files, 13 bytes removed\n")
          << c.attr;
      // The directory is still there: exit code 2, and why on standard error.
      EXPECT_EQ(r.code, 2);
      // attr[1] is the letter after the plus sign. The reason differs because a hidden entry was
      // never tried, while the read-only one was tried and is still there.
      EXPECT_NE(r.err.find(std::string("raze: cannot remove A:\\T\\SUB: not empty: it holds ") +
                           (c.attr[1] == 'h' ? "hidden entries" : "entries that were not removed")),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("raze: A:\\T was not removed\n"), std::string::npos) << r.err;
      EXPECT_EQ(names(fx), "::/T/\n::/T/SUB/\n::/T/SUB/KEPT\n");
      fx.expect_clean();
    }
  }
}

TEST(Raze, DeclinedChangesNothing) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"K/", "K/T/", "K/T/F 10", "K/T/SUB/"}, kind);
    // Taken once before the loop: every declined run must leave the image as it was at the start,
    // so a change made by one key also fails the rounds after it.
    std::string before = listing(fx);
    struct Case {
      std::string keys, echo;
    };
    // Enter and an escape sequence (an arrow, Alt+Y) are not echoed; a
    // character of several bytes is one key.
    for (const Case& c : {Case{"n", "n"}, Case{"N", "N"}, Case{"\n", ""}, Case{"", ""},
                          Case{"\x1b", ""}, Case{"\x1b[A", ""}, Case{"\x1bY", ""},
                          Case{"\xc3\xbf", "\xc3\xbf"}, Case{"x", "x"}, Case{"\x03", "\x03"}}) {
      fx.current_a("\\K");
      // A:T has no backslash after the colon, so it is resolved against A:'s current directory \K
      // and the question names A:\K\T.
      harness::Result r = fx.run({"A:T"}, c.keys);
      EXPECT_EQ(r.out, confirm("A:\\K\\T", c.echo)) << testing::PrintToString(c.keys);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(listing(fx), before);
      EXPECT_EQ(fx.current(), "A");
      EXPECT_EQ(fx.cwd('A'), "\\K");
    }
    // A drive letter in the argument: C: is current again at the end.
    fx.use("C:\\", {"A:\\K"});
    harness::Result r = fx.run({"A:\\K\\T"}, "n");
    EXPECT_EQ(r.out, confirm("A:\\K\\T", "n"));
    EXPECT_EQ(fx.current(), "C");
    fx.expect_clean();
  }
}

TEST(Raze, DirectoryNotFound) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"T/", "T/F 10"}, kind);
    std::string before = listing(fx);
    // A missing name, a file instead of a directory, a drive that does not exist, and a missing
    // name on the current drive C:. No key is supplied, and the exact output shows that the
    // question is not asked.
    for (const char* arg : {"A:\\NOPE", "A:\\T\\F", "Q:\\T", "NOPE"}) {
      harness::Result r = fx.run({arg});
      EXPECT_EQ(r.out, "Directory not found\n") << arg;
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(fx.current(), "C");
    }
    EXPECT_EQ(listing(fx), before);
    fx.expect_clean();
  }
}

TEST(Raze, RootIsRefused) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"T/", "T/F 10", "G 5"}, kind);
    std::string before = listing(fx);
    fx.current_a("\\T");
    // Starting from \T, all three spellings lead to the root, so the check has to work on the
    // resolved path. A test of the typed text for a lone backslash would let .. and A:\T\..
    // through.
    for (const char* arg : {"A:\\", "..", "A:\\T\\.."}) {
      // The waiting y must make no difference: empty standard output means that the refusal comes
      // before the question.
      harness::Result r = fx.run({arg}, "y");
      EXPECT_EQ(r.out, "") << arg;
      EXPECT_EQ(r.err, "raze: refusing to remove the root directory A:\\\n");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(fx.current(), "A");
      EXPECT_EQ(fx.cwd('A'), "\\T");
    }
    EXPECT_EQ(listing(fx), before);
    fx.expect_clean();
  }
}

TEST(Raze, CurrentDirectoryInsideTheTree) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    // "." removes the current directory; afterwards its parent is current.
    Fixture fx({"P/", "P/T/", "P/T/SUB/", "P/T/SUB/F 6", "P/U/"}, kind);
    fx.current_a("\\P\\T");
    // A directory cannot be removed while it is current, so RAZE has to leave it first; \P is
    // where the test expects to be afterwards.
    harness::Result r = fx.run({"."}, "y");
    EXPECT_EQ(r.out, confirm("A:\\P\\T", "y") +
                         "Deleting A:\\P\\T\\SUB\\F\n"
                         "Removing A:\\P\\T\\SUB\n"
                         "Removing A:\\P\\T\n"
                         "2 subdirectories, 1 files, 6 bytes removed\n");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fx.cwd('A'), "\\P");
    // The next run starts in the parent: "." is now A:\P.
    r = fx.run({"."}, "n");
    EXPECT_EQ(r.out, confirm("A:\\P", "n"));
    EXPECT_EQ(names(fx), "::/P/\n::/P/U/\n");
    fx.expect_clean();

    // A directory that contains the current one, named with its drive.
    Fixture gx({"P/", "P/T/", "P/T/SUB/", "P/T/SUB/DEEP/", "P/V/"}, kind);
    // The current directory lies two levels below the one removed. Afterwards A: stands in \P, the
    // parent of the named directory, because \P\T\SUB, the old directory's own parent, is gone
    // too.
    gx.current_a("\\P\\T\\SUB\\DEEP");
    r = gx.run({"A:\\P\\T"}, "y");
    EXPECT_EQ(r.out, confirm("A:\\P\\T", "y") +
                         "Removing A:\\P\\T\\SUB\\DEEP\n"
                         "Removing A:\\P\\T\\SUB\n"
                         "Removing A:\\P\\T\n"
                         "3 subdirectories, 0 files, 0 bytes removed\n");
    EXPECT_EQ(gx.current(), "A");
    EXPECT_EQ(gx.cwd('A'), "\\P");
    r = gx.run({"."}, "n");
    EXPECT_EQ(r.out, confirm("A:\\P", "n"));
    gx.expect_clean();
  }
}

TEST(Raze, DriveLetterRestoresDriveAndDirectory) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    Fixture fx({"K/", "T/", "T/F 1"}, kind);
    fx.use("C:\\", {"A:\\K"});
    // The lower-case argument comes back as A:\T in every line. \K is outside the tree, so A:'s
    // directory can be restored here, unlike in CurrentDirectoryInsideTheTree.
    harness::Result r = fx.run({"a:\\t"}, "y");
    EXPECT_EQ(r.out, confirm("A:\\T", "y") +
                         "Deleting A:\\T\\F\n"
                         "Removing A:\\T\n"
                         "1 subdirectories, 1 files, 1 bytes removed\n");
    EXPECT_EQ(fx.current(), "C");
    EXPECT_EQ(fx.cwd('A'), "\\K");
    // The next run: A:'s current directory is \K again.
    r = fx.run({"A:."}, "n");
    EXPECT_EQ(r.out, confirm("A:\\K", "n"));
    fx.expect_clean();
  }
}

TEST(Raze, TooDeepToEnterStays) {
  for (int kind : harness::kinds_here(kImages)) {
    SCOPED_TRACE(harness::kind_label(kind));
    // D and 29 directories XXXXXXXX below it: the innermost would have a path
    // of 265 characters, longer than DOS allows, so the walk cannot enter it;
    // it and every directory above it stay.
    const std::string x = "XXXXXXXX";
    std::vector<std::string> script = {"D/"};
    std::string path = "D";
    // Each level adds a backslash and 8 letters to the 4 characters of A:\D: 4 + 28 * 9 = 256 can
    // still be entered, 4 + 29 * 9 = 265 cannot.
    for (int i = 0; i < 29; i++) {
      path += "/" + x;
      script.push_back(path + "/");
    }
    script.push_back(path + "/F 100");
    script.push_back("D/G 9");
    Fixture fx(script, kind);
    harness::Result r = fx.run({"A:\\D"}, "y");
    // The expected text has no newline after chdir error, so the first Removing line follows on
    // the same line.
    std::string want = confirm("A:\\D", "y") + "chdir error";
    // The walk backs out from level 28, the deepest it entered, to level 1. parent gets level - 1
    // names and the line adds one more, so level 1 is A:\D\XXXXXXXX. Each removal fails because
    // the level below is still there.
    for (int level = 28; level >= 1; level--) {
      std::string parent = "A:\\D";
      for (int i = 1; i < level; i++) parent += "\\" + x;
      want += "Removing " + parent + "\\" + x + "\nCannot remove " + parent + "\\" + x + "\n";
    }
    // G was created after the chain, so its turn comes once the walk is back in D. It is the only
    // file deleted, hence 9 bytes; F and its 100 bytes stay out of the totals.
    want +=
        "Deleting A:\\D\\G\n"
        "Removing A:\\D\n"
        "Cannot remove A:\\D\n"
        "0 subdirectories, 1 files, 9 bytes removed\n";
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(harness::exists(fx.img));
    EXPECT_NE(names(fx).find(path + "/F\n"), std::string::npos);
    fx.expect_clean();
  }
}

TEST(Raze, HostLinksAreNeverFollowed) {
  Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/t/sub");
  harness::make_dirs(c + "/out");
  harness::write_file(c + "/out/keep.txt", "keep");
  harness::write_file(c + "/outf", "file");
  harness::write_file(c + "/t/sub/b.txt", "12345");
  // A link's target is relative to the folder that holds the link: from t/sub, ../../out is c/out,
  // and from t, ../outf is c/outf. Both targets lie outside the tree being removed.
  ASSERT_EQ(harness::sh("ln -s ../../out " + q(c + "/t/sub/todir")), 0);
  ASSERT_EQ(harness::sh("ln -s ../outf " + q(c + "/t/tofile")), 0);
  m.drive('C', c);
  harness::Result r = m.run(c, "raze", {"T"}, "y");
  EXPECT_EQ(r.out, confirm("C:\\T", "y") +
                       "Deleting C:\\T\\SUB\\B.TXT\n"
                       "Removing C:\\T\\SUB\n"
                       "Cannot remove C:\\T\\SUB\n"
                       "Removing C:\\T\n"
                       "Cannot remove C:\\T\n"
                       "0 subdirectories, 1 files, 5 bytes removed\n");
  EXPECT_EQ(r.code, 2);
  // T gets both reasons: it holds the link tofile itself, and SUB, which could not be removed. SUB
  // holds only the link todir.
  EXPECT_EQ(r.err,
            "raze: cannot remove C:\\T\\SUB: not empty: it holds system entries (a link, a "
            "device or a mount point)\nraze: cannot remove C:\\T: not empty: it holds system "
            "entries (a link, a device or a mount point) and entries that were not removed\n"
            "raze: C:\\T was not removed\n");
  // The targets are untouched, and the links stay where they were.
  EXPECT_EQ(harness::tree(c + "/out"), "f keep.txt 4\n");
  EXPECT_EQ(harness::read_file(c + "/outf"), "file");
  EXPECT_EQ(harness::read_file(c + "/out/keep.txt"), "keep");
  EXPECT_EQ(harness::sh_out("cd " + q(c) + " && find t | sort"),
            "t\nt/sub\nt/sub/todir\nt/tofile\n");
  // find lists names only, so this makes sure that both are still links and not a folder or file
  // of the same name.
  EXPECT_EQ(harness::sh("test -L " + q(c + "/t/sub/todir") + " && test -L " + q(c + "/t/tofile")),
            0);
}

// A host folder without its owner's write bit is entered like any other;
// what the host then refuses (removing from it, unless the tests run as
// root) fails as DOS deletions fail.
TEST(Raze, HostReadOnlyFolderEntered) {
  Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/t/ro");
  harness::write_file(c + "/t/ro/b.txt", "12345");
  chmod((c + "/t/ro").c_str(), 0555);
  // access succeeds for root whatever the mode bits say, so the result tells which of the two
  // outputs below to expect.
  bool allowed = access((c + "/t/ro").c_str(), W_OK) == 0;
  m.drive('C', c);
  harness::Result r = m.run(c, "raze", {"T"}, "y");
  EXPECT_EQ(r.out,
            confirm("C:\\T", "y") + (allowed ? "Deleting C:\\T\\RO\\B.TXT\n"
                                               "Removing C:\\T\\RO\n"
                                               "Removing C:\\T\n"
                                               "2 subdirectories, 1 files, 5 bytes removed\n"
                                             : "Deleting C:\\T\\RO\\B.TXT\n"
                                               "Cannot delete C:\\T\\RO\\B.TXT\n"
                                               "Removing C:\\T\\RO\n"
                                               "Cannot remove C:\\T\\RO\n"
                                               "Removing C:\\T\n"
                                               "Cannot remove C:\\T\n"
                                               "0 subdirectories, 0 files, 0 bytes removed\n"));
  EXPECT_EQ(r.code, 0);
  // t was the only entry in c, so a full removal leaves an empty tree.
  EXPECT_EQ(harness::tree(c), allowed ? "" : "d t/\nd t/ro/\nf t/ro/b.txt 5\n");
  // Without the write bit, a user other than root could not delete the contents of ro later on.
  // When the removal was allowed, the folder is gone and there is nothing to change.
  if (!allowed) chmod((c + "/t/ro").c_str(), 0755);
}

TEST(Raze, HostEmptyAndRefusedRoot) {
  Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/e");
  harness::write_file(c + "/f", "x");
  m.drive('C', c);
  // The run starts inside the folder it removes, this time on the host, and the dot is shown as
  // the full path C:\E.
  harness::Result r = m.run(c + "/e", "raze", {"."}, "y");
  EXPECT_EQ(r.out, confirm("C:\\E", "y") +
                       "Removing C:\\E\n"
                       "1 subdirectories, 0 files, 0 bytes removed\n");
  EXPECT_EQ(r.code, 0);
  r = m.run(c, "raze", {"\\"}, "y");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "raze: refusing to remove the root directory C:\\\n");
  EXPECT_EQ(r.code, 1);
  // Only e went. The file f beside it survives both the removal and the refused run on the root.
  EXPECT_EQ(harness::tree(c), "f f 1\n");
}

}  // namespace
