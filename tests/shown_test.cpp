// A tool acts only on what it showed and checked: SWEEP deletes the file it
// asked about, not one moved to its name while the question waited; a run
// starts in the folder the state names, never in a volume label of its
// name; a drive that is absent (an image gone, a reader without its card)
// is named as such, and a device another program holds is in use.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

// What is moved to the name while SWEEP's question waits: each stays, the
// deletion is refused as of another file, and the run ends with exit code
// 2; the file asked about next is deleted as asked.
TEST(Shown, SweepDeletesOnlyTheFileItAskedAbout) {
  struct Swap {
    const char* title;
    std::function<void(const std::string& at)> make;
  };
  const std::vector<Swap> swaps = {
      {"another file", [](const std::string& at) { harness::write_file(at, "other"); }},
      {"a read-only file",
       [](const std::string& at) {
         harness::write_file(at, "other");
         chmod(at.c_str(), 0444);
       }},
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
      {"a symbolic link",
       [](const std::string& at) { ASSERT_EQ(symlink("elsewhere", at.c_str()), 0); }},
  };
  for (const Swap& swap : swaps) {
    SCOPED_TRACE(swap.title);
    harness::Machine m;
    std::string c = m.path("c");
    harness::make_dirs(c);
    m.drive('C', c);
    harness::write_file(c + "/victim.txt", "asked");
    harness::write_file(c + "/zz.txt", "next");
    std::string first;
    Result r =
        harness::sweep_answering(m, c, {"*.txt"}, "yy", [&](int question, const std::string& out) {
          if (question != 0) return;
          // The first file asked about, by the name its line shows.
          first = out.find("VICTIM   TXT") != std::string::npos ? "victim.txt" : "zz.txt";
          std::string at = c + "/" + first;
          std::string moved = c + "/moved";
          swap.make(moved);
          ASSERT_EQ(rename(moved.c_str(), at.c_str()), 0);
        });
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.out.find("Unable to remove file"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("replaced since it was shown"), std::string::npos) << r.err;
    struct stat st;
    EXPECT_EQ(lstat((c + "/" + first).c_str(), &st), 0) << "what was moved there is gone";
    std::string other = first == "victim.txt" ? "zz.txt" : "victim.txt";
    EXPECT_NE(lstat((c + "/" + other).c_str(), &st), 0) << "the file asked about next stays";
  }
}

// A volume label is never a folder: on a disk labelled BACKUP holding a
// folder BACKUP, the folder HOP entered is where the next run starts, and
// a walk from there reaches only what lies below it. A path that names the
// label alone names nothing.
TEST(Shown, FolderNamedLikeTheLabelIsTheFolder) {
  harness::Disk d(true);
  d.fill({"label BACKUP", "BACKUP/", "OTHER/"});
  d.put("BACKUP/B.TXT", "b");
  d.put("OTHER/X.TXT", "x");
  ASSERT_EQ(d.run("hop", {"backup"}).code, 0);
  EXPECT_EQ(d.cwd('A'), "\\BACKUP");
  Result r = d.run("sweep", {"*.txt", "/a"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(d.listing(), "BACKUP/\nOTHER/\nOTHER/X.TXT\n");
  d.expect_clean();
  // Chosen with use, the same.
  harness::Disk e(true);
  e.fill({"label README", "README/"});
  e.put("ROOT.TXT", "root");
  e.put("README/IN.TXT", "in");
  ASSERT_EQ(e.run("branchkit", {"use", "A:\\README"}).code, 0);
  r = e.run("branchkit", {"clear", "*.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(e.listing(), "README/\nROOT.TXT\n");
  e.expect_clean();
  harness::Disk f(true);
  f.fill({"label ONLY"});
  r = f.run("branchkit", {"use", "A:\\ONLY"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(f.cwd('A'), "\\");
}

// A drive whose image is gone is not made current: use fails as it does
// for a directory on it, and the current drive stays.
TEST(Shown, UseOfAnAbsentDriveFails) {
  harness::Machine m;
  harness::make_dirs(m.path("c"));
  m.drives_file("C: " + m.path("c") + "\nB: " + m.path("gone.img") + "\n");
  Result r = m.run(m.path("c"), "branchkit", {"use", "B:"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("drive B: is not available"), std::string::npos) << r.err;
  EXPECT_NE(harness::current(m), "B");
}

// A block device with no medium (a card reader without its card; here a
// loop device with no file) is an absent drive; one that another program
// holds open exclusively is in use, not mounted.
TEST(Shown, DeviceWithoutMediumOrHeldOpen) {
  if (geteuid() != 0 || harness::sh("losetup -f >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no loop devices here";
  harness::Machine m;
  harness::make_dirs(m.path("c"));
  // A loop device of this test's own, made for it, that no other test
  // attaches a file to meanwhile.
  int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) GTEST_SKIP() << "no loop devices here";
  int number = -1;
  for (int n = 200 + getpid() % 500; number < 0 && n < 1000; n++)
    number = ioctl(control, LOOP_CTL_ADD, n);
  if (number < 0) {
    close(control);
    GTEST_SKIP() << "no loop device could be made";
  }
  struct Remove {
    int control, number;
    ~Remove() {
      ioctl(control, LOOP_CTL_REMOVE, number);
      close(control);
    }
  } remove{control, number};
  std::string empty = "/dev/loop" + std::to_string(number);
  for (int tries = 0; tries < 50 && !harness::exists(empty); tries++) usleep(10000);
  m.drives_file("C: " + m.path("c") + "\nR: " + empty + "\n");
  Result r = m.run(m.path("c"), "roster", {"R:\\*.*"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("drive R: is not available (" + empty + ": no medium)"), std::string::npos)
      << r.err;
  r = m.run(m.path("c"), "branchkit", {"drives"});
  EXPECT_NE(r.out.find("absent"), std::string::npos) << r.out;
  std::string img = m.path("f.img");
  harness::mkfs(img, "-F 12 -C", 1440);
  std::string dev = harness::sh_out("losetup -f --show " + q(img));
  dev.pop_back();
  struct Detach {
    std::string dev;
    ~Detach() { harness::sh("losetup -d " + q(dev)); }
  } detach{dev};
  m.drives_file("C: " + m.path("c") + "\nR: " + dev + "\n");
  int held = open(dev.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(held, 0);
  r = m.run(m.path("c"), "roster", {"R:\\*.*"});
  close(held);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(dev + ": in use by another program"), std::string::npos) << r.err;
  r = m.run(m.path("c"), "roster", {"R:\\*.*"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// On an image kept where times are whole seconds (ext4 with 128-byte
// inodes), another program replaces the file SWEEP asks about next, in the
// same second as SWEEP's last write, which the image's times cannot show:
// the sectors the deletion would write are read back first, so the answer
// deletes nothing, the run says the image changed, and the new file stays
// whole.
TEST(Shown, SweepOnAnImageChangedUnderItsQuestion) {
  harness::Machine m;
  std::string mnt = m.path("e4");
  harness::make_dirs(m.path("c"));
  harness::WholeSecondMount e4(mnt);
  if (!e4.mounted()) GTEST_SKIP() << "no loop mounts here";
  std::string img = mnt + "/a.img";
  harness::mkfs(img, "-F 12 -C", 1440);
  harness::write_file(m.path("one"), "one");
  harness::write_file(m.path("two"), "two");
  harness::write_file(m.path("new"), "the new file");
  harness::mtools("mcopy -i " + q(img) + " " + q(m.path("one")) + " ::/A1.TXT");
  harness::mtools("mcopy -i " + q(img) + " " + q(m.path("two")) + " ::/A2.TXT");
  m.drives_file("C: " + m.path("c") + "\nA: " + img + "\n");
  harness::use(m, "A:\\");
  Result r = harness::sweep_answering(
      m, m.path("c"), {"*.TXT"}, "yy", [&](int question, const std::string&) {
        if (question != 1) return;
        harness::mtools("mdel -i " + q(img) + " ::/A2.TXT");
        harness::mtools("mcopy -i " + q(img) + " " + q(m.path("new")) + " ::/A2.TXT");
      });
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("changed by another program"), std::string::npos) << r.err;
  EXPECT_EQ(harness::sh_out("mtype -i " + q(img) + " ::/A2.TXT"), "the new file");
  EXPECT_NE(harness::sh("mtype -i " + q(img) + " ::/A1.TXT >/dev/null 2>&1"), 0);
  std::string report;
  EXPECT_TRUE(harness::fsck_clean(img, &report)) << report;
}

}  // namespace
