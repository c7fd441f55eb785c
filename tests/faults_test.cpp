// The writing utilities on images that refuse them: a write-protected image
// (its file without the owner's write bit), a full disk and a full root
// directory, and an image another program has open. Each says so, loses
// nothing, and leaves a write-protected or busy image exactly as it was.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

extern char** environ;

using harness::Machine;
using harness::q;
using harness::Result;

namespace {

const std::string kWhen = "2000-01-02 00:15:00";  // shows as 01-02-00 12:15A

// A FAT image as A:, current at its root, beside the host folder C:.
struct Disk {
  Machine m;
  std::string host = m.path("c");
  std::string img = m.path("a.img");

  explicit Disk(const std::string& mkfs_args = "-F 12", int kib = 1440) {
    harness::make_dirs(host);
    m.drive('C', host);
    m.drive('A', img);
    harness::mkfs(img, mkfs_args + " -C", kib);
    cwd("\\");
  }
  // Makes A: current with dir as its current directory, for the next run.
  void cwd(const std::string& dir) {
    harness::write_file(m.home() + "/state", "current A\ncwd C \\\ncwd A " + dir + "\n");
  }
  void md(const std::string& rel) {
    ASSERT_EQ(harness::sh("mmd -i " + q(img) + " " + q("::/" + rel)), 0);
  }
  void put(const std::string& rel, const std::string& data) {
    std::string tmp = m.path("tmp");
    harness::write_file(tmp, data);
    harness::set_mtime(tmp, kWhen);
    ASSERT_EQ(harness::sh("mcopy -m -i " + q(img) + " " + q(tmp) + " " + q("::/" + rel)), 0);
  }
  std::string get(const std::string& rel) {
    return harness::sh_out("mtype -i " + q(img) + " " + q("::/" + rel));
  }
  // Every entry of the image, sorted, one a line: "WORK/", "WORK/A.TXT".
  std::string names() {
    std::istringstream in(harness::sh_out("mdir -/ -a -b -i " + q(img) + " ::"));
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("::/", 0) == 0) v.push_back(line.substr(3));
    std::sort(v.begin(), v.end());
    std::string r;
    for (const auto& s : v) r += s + "\n";
    return r;
  }
  long free_bytes() {
    std::string line = harness::sh_out("mdir -i " + q(img) + " ::/ | grep 'bytes free'");
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    return std::stol(line);
  }
  // Fills the disk up to keep bytes.
  void fill(long keep, const std::string& rel = "FILL.DAT") {
    put(rel, std::string(static_cast<size_t>(free_bytes() - keep), 'f'));
    ASSERT_EQ(free_bytes(), keep);
  }
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::string& keys = "") {
    return m.run(host, program, args, keys);
  }
  void expect_clean() {
    std::string report;
    EXPECT_TRUE(harness::fsck_clean(img, &report)) << report;
  }
};

// Two text files and a directory between them: WORK\A.TXT, WORK\SUB\B.TXT.
void work(Disk& d) {
  d.md("WORK");
  d.put("WORK/A.TXT", "alpha");
  d.md("WORK/SUB");
  d.put("WORK/SUB/B.TXT", "bravo");
}
const std::string kWork = "WORK/\nWORK/A.TXT\nWORK/SUB/\nWORK/SUB/B.TXT\n";

const std::string kAsk = "\nDelete (Y/N/A/Q)? ";
const std::string kUnable = "\nUnable to remove file";
const std::string kLineA = "\nA        TXT       5 01-02-00 12:15A \\WORK";
const std::string kLineB = "\nB        TXT       5 01-02-00 12:15A \\WORK\\SUB";

std::string raze_confirm() {
  return "Entire subdirectory A:\\WORK will be removed.\nAre you sure (Y/N)? Y\n";
}

struct Refusal {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;
  int code;
};

// ---------------------------------------------------------------------------
// A write-protected image: every change is refused and said so, and not one
// byte of the image changes.

const Refusal kProtected[] = {
    {"sweep_auto", "sweep", {"*.TXT", "/a"}, "", kLineA + kUnable + kLineB + kUnable + "\n", 2},
    {"sweep_asked",
     "sweep",
     {"*.TXT"},
     "yy",
     kLineA + kAsk + "y" + kUnable + kLineB + kAsk + "y" + kUnable + "\n",
     2},
    {"raze",
     "raze",
     {"WORK"},
     "Y",
     raze_confirm() + "Deleting A:\\WORK\\A.TXT\nCannot delete A:\\WORK\\A.TXT\n"
                      "Deleting A:\\WORK\\SUB\\B.TXT\nCannot delete A:\\WORK\\SUB\\B.TXT\n"
                      "Removing A:\\WORK\\SUB\nCannot remove A:\\WORK\\SUB\n"
                      "Removing A:\\WORK\nCannot remove A:\\WORK\n"
                      "0 subdirectories, 0 files, 0 bytes removed\n",
     2},
    {"clear", "clear", {"WORK\\A.TXT"}, "", "A.TXT - Unable to CLEAR this file\n", 2},
    {"clear_advanced",
     "clear",
     {"WORK\\*.TXT", "/A"},
     "",
     "Using advanced clearing method...\nA.TXT - Unable to CLEAR this file\n",
     2},
    {"scatter", "scatter", {"WORK\\*.TXT"}, "", "\nExpanding: A.TXT\nCannot open write file", 2},
    {"burrow",
     "burrow",
     {"\\WORK\\NEW\\DEEP"},
     "",
     "Unable to create directory : \n\\WORK\\NEW\n",
     1},
    {"burrow_change",
     "burrow",
     {"\\WORK\\NEW", "/C"},
     "",
     "Unable to create directory : \n\\WORK\\NEW\n",
     1},
};

struct WriteProtected : testing::TestWithParam<Refusal> {};

TEST_P(WriteProtected, RefusedAndUntouched) {
  const Refusal& c = GetParam();
  Disk d;
  work(d);
  ASSERT_EQ(chmod(d.img.c_str(), 0444), 0);
  std::string before = harness::read_file(d.img);

  Result r = d.run(c.program, c.args, c.keys);
  EXPECT_EQ(r.out, c.out);
  // What could not be done is told on standard error, with exit code 2;
  // BURROW's level that cannot be made, with its own exit code.
  EXPECT_EQ(r.err.empty(), c.code != 2 && c.program != std::string("burrow")) << r.err;
  if (c.code == 2 || c.program == std::string("burrow")) {
    EXPECT_NE(r.err.find("write-protected"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.code, c.code);
  EXPECT_TRUE(harness::read_file(d.img) == before) << "the image changed";
  EXPECT_EQ(d.names(), kWork);
  EXPECT_EQ(d.get("WORK/A.TXT"), "alpha");
  EXPECT_EQ(d.get("WORK/SUB/B.TXT"), "bravo");
  d.expect_clean();
}

std::string refusal_name(const testing::TestParamInfo<Refusal>& info) { return info.param.name; }
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Utilities, WriteProtected, testing::ValuesIn(kProtected), refusal_name);

// ---------------------------------------------------------------------------
// Full disks. Deleting needs no room and goes on as always; a directory that
// finds no free cluster is not made, and BURROW stops at that level with the
// levels before it made; SCATTER keeps a file it finds no room to move.
// (CLEAR's and SCATTER's copies that run out of room part way are shown in
// their own tests.)

TEST(FullDisk, DeletingNeedsNoRoom) {
  Disk d;
  work(d);
  d.fill(0);
  Result r = d.run("raze", {"WORK"}, "Y");
  EXPECT_EQ(r.out, raze_confirm() +
                       "Deleting A:\\WORK\\A.TXT\nDeleting A:\\WORK\\SUB\\B.TXT\n"
                       "Removing A:\\WORK\\SUB\nRemoving A:\\WORK\n"
                       "2 subdirectories, 2 files, 10 bytes removed\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.names(), "FILL.DAT\n");
  EXPECT_GT(d.free_bytes(), 0);
  d.expect_clean();

  work(d);
  d.fill(0, "FILL2.DAT");
  r = d.run("sweep", {"*.TXT", "/a"});
  EXPECT_EQ(r.out, kLineA + kLineB + "\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.names(), "FILL.DAT\nFILL2.DAT\nWORK/\nWORK/SUB/\n");
  d.expect_clean();
}

TEST(FullDisk, BurrowStopsAtTheLevelWithoutRoom) {
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "/C" : "without /C");
    Disk d;
    d.md("TOP");
    long cluster = 512;  // a 1440 KiB FAT12 disk has clusters of one sector
    d.fill(cluster);
    std::vector<std::string> args{"\\TOP\\NEW\\DEEP\\DEEPER"};
    if (change) args.push_back("/C");
    Result r = d.run("burrow", args);
    EXPECT_EQ(r.out, "Unable to create directory : \n\\TOP\\NEW\\DEEP\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(d.names(), "FILL.DAT\nTOP/\nTOP/NEW/\n");
    EXPECT_EQ(d.free_bytes(), 0);
    std::string cwd = change ? "cwd A \\TOP\\NEW\n" : "cwd A \\\n";
    EXPECT_NE(d.m.state().find(cwd), std::string::npos) << d.m.state();
    d.expect_clean();
  }
}

TEST(FullDisk, ScatterKeepsWhatItCannotMove) {
  Disk d;
  work(d);
  d.fill(0);
  Result r = d.run("scatter", {"WORK\\*.TXT"});
  EXPECT_EQ(r.out, "\nExpanding: A.TXT\nCannot open write file");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(d.names(), "FILL.DAT\nWORK/\nWORK/A.TXT\nWORK/SUB/\nWORK/SUB/B.TXT\n");
  EXPECT_EQ(d.get("WORK/A.TXT"), "alpha");
  d.expect_clean();
}

// A FAT12 root holds a fixed number of entries: with all of them taken no
// directory is made there, whatever room the disk has.
TEST(FullDisk, FullRootTakesNoDirectory) {
  Disk d("-F 12 -r 16", 1440);
  for (int i = 0; i < 16; i++) d.put("F" + std::to_string(i) + ".TXT", "x");
  Result r = d.run("burrow", {"\\NEW\\DEEP"});
  EXPECT_EQ(r.out, "Unable to create directory : \n\\NEW\n");
  EXPECT_EQ(r.code, 1);
  r = d.run("scatter", {"F1.TXT"});
  EXPECT_EQ(r.out, "\nExpanding: F1.TXT\nCannot open write file");
  EXPECT_EQ(d.get("F1.TXT"), "x");
  EXPECT_EQ(d.names().find('/'), std::string::npos) << d.names();
  d.expect_clean();
}

// ---------------------------------------------------------------------------
// One image, two programs: the image's lock belongs to the first; the
// second says the image is in use and ends with exit code 2, having changed
// nothing.

const Refusal kBusy[] = {
    {"roster", "roster", {"*.*"}, "", "", 2},
    {"sweep", "sweep", {"*.TXT", "/a"}, "", "", 2},
    {"size", "size", {"."}, "", "", 2},
    {"raze", "raze", {"WORK"}, "Y", "", 2},
    {"clear", "clear", {"WORK\\*.TXT"}, "", "", 2},
    {"scatter", "scatter", {"WORK\\*.TXT"}, "", "\n", 2},  // its first line comes first
    {"hop", "hop", {"SUB"}, "", "", 2},
    {"burrow", "burrow", {"\\WORK\\NEW"}, "", "", 2},
};

struct Busy : testing::TestWithParam<Refusal> {};

TEST_P(Busy, SecondProgramRefused) {
  const Refusal& c = GetParam();
  Disk d;
  work(d);
  std::string before = harness::read_file(d.img);
  int fd = open(d.img.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Result r = d.run(c.program, c.args, c.keys);
  close(fd);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, std::string(c.program) + ": " + d.img + ": in use by another program\n");
  EXPECT_EQ(r.code, c.code);
  EXPECT_TRUE(harness::read_file(d.img) == before) << "the image changed";
  EXPECT_EQ(d.m.state(), "current A\ncwd C \\\ncwd A \\\n");  // not saved
  d.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Utilities, Busy, testing::ValuesIn(kBusy), refusal_name);

// A program that waits at its question holds the image: a second one run
// meanwhile is refused, and the first goes on as if nothing happened.
TEST(Busy, ProgramWaitingAtItsQuestion) {
  Disk d;
  work(d);
  std::string before = harness::read_file(d.img);

  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string prog = harness::bindir() + "/sweep";
  std::vector<std::string> env{"BRANCHKIT_HOME=" + d.m.home(), "HOME=" + d.m.home(), "TZ=UTC",
                               "PATH=/usr/bin:/bin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (::chdir(d.host.c_str()) != 0) _exit(126);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    char* av[] = {prog.data(), const_cast<char*>("*.TXT"), nullptr};
    execve(av[0], av, ev.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Read up to the first question.
  std::string shown;
  char buf[256];
  while (shown.find(kAsk) == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "sweep ended before it asked: " << shown;
    shown.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(shown, kLineA + kAsk);

  Result r = d.run("roster", {"*.*"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "roster: " + d.img + ": in use by another program\n");
  EXPECT_EQ(r.code, 2);
  r = d.run("sweep", {"*.TXT", "/a"});
  EXPECT_EQ(r.err, "sweep: " + d.img + ": in use by another program\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(harness::read_file(d.img) == before) << "the image changed";

  // The first program answers on: keep A.TXT, delete B.TXT.
  ASSERT_EQ(write(in[1], "ny", 2), 2);
  close(in[1]);
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shown, kLineA + kAsk + "n" + kLineB + kAsk + "y\n");
  EXPECT_EQ(d.names(), "WORK/\nWORK/A.TXT\nWORK/SUB/\n");
  d.expect_clean();

  // With the first program gone the image is free again.
  r = d.run("roster", {"*.*"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
}

// ---------------------------------------------------------------------------
// A folder with another file system mounted on it is not part of the host
// drive's branch: RAZE and SWEEP pass over it, and what it holds stays. The
// mount is made in a mount namespace of the run's own, so it goes with the
// run; where that cannot be made, the test is skipped.

TEST(MountPoint, NeverEntered) {
  Machine m;
  if (harness::sh("unshare -m mount -t tmpfs none " + q(m.dir()) + " 2>/dev/null") != 0)
    GTEST_SKIP() << "no mount namespaces here";
  std::string host = m.path("c");
  harness::make_dirs(host + "/tree/mnt");
  harness::write_file(host + "/tree/a.txt", "alpha");
  m.drive('C', host);
  std::string env = harness::shell_env(m);
  struct Run {
    std::string command;
    std::string out;
    int code;
  };
  const Run runs[] = {
      {"printf Y | " + env + " " + q(harness::bindir() + "/raze") + " tree",
       "Entire subdirectory C:\\TREE will be removed.\nAre you sure (Y/N)? Y\n"
       "Deleting C:\\TREE\\A.TXT\nRemoving C:\\TREE\nCannot remove C:\\TREE\n"
       "0 subdirectories, 1 files, 5 bytes removed\n",
       2},
      {"cd tree && " + env + " " + q(harness::bindir() + "/sweep") + " '*.TXT' /a",
       "\nA        TXT       5 01-02-00 12:15A \n", 0},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.command);
    harness::write_file(host + "/tree/a.txt", "alpha");
    harness::set_mtime(host + "/tree/a.txt", kWhen);
    // In the namespace: mount, put a file there, run, and look again.
    std::string inside = "cd " + q(host) + " && mount -t tmpfs none tree/mnt && " +
                         "echo kept > tree/mnt/keep.txt && (" + r.command + ") > " +
                         q(m.path("out")) + "; echo $? > " + q(m.path("code")) +
                         "; cat tree/mnt/keep.txt > " + q(m.path("kept"));
    ASSERT_EQ(harness::sh("unshare -m sh -c " + q(inside)), 0);
    EXPECT_EQ(harness::read_file(m.path("out")), r.out);
    EXPECT_EQ(harness::read_file(m.path("code")), std::to_string(r.code) + "\n");
    EXPECT_EQ(harness::read_file(m.path("kept")), "kept\n");
    EXPECT_EQ(harness::tree(host), "d tree/\nd tree/mnt/\n");
  }
}

}  // namespace
