// Each terminal is a DOS session of its own, as each DOS console was: the
// current drive and directories one terminal chooses are not another's,
// the drive table is shared, and a run with no terminal uses the machine's
// one shared state. Two pseudo-terminals, each with a shell of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

// A shell on a terminal of its own, running script; what it shows.
struct Terminal {
  pid_t pid = -1;
  int master = -1;
  std::string seen;

  Terminal(const harness::Machine& m, const std::string& cwd, const std::string& script) {
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(126);
      clearenv();
      setenv("BRANCHKIT_HOME", m.home().c_str(), 1);
      setenv("HOME", m.home().c_str(), 1);
      setenv("TZ", "UTC", 1);
      setenv("PATH", (harness::bindir() + ":/usr/bin:/bin").c_str(), 1);
      execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // Reads until text is shown (true) or the shell ends (false).
  bool await(const std::string& text) {
    while (seen.find(text) == std::string::npos) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int finish() {
    await("\x01never");
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(Sessions, TwoTerminalsKeepTheirOwnCurrentDrives) {
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/docs");
  harness::write_file(c + "/docs/keep.txt", "keep");
  std::string img = m.path("a.img");
  harness::mkfs(img, "-F 12 -C", 360);
  harness::write_file(m.path("important.txt"), "important");
  harness::mtools("mcopy -i " + q(img) + " " + q(m.path("important.txt")) + " ::/IMPORT.TXT");
  m.drive('C', c);
  m.drive('A', img);
  // Terminal 1 stands in c/docs; terminal 2 makes A: its current drive.
  Terminal one(m, c + "/docs",
               "branchkit drives; echo ready; read x; sweep '*.txt' /a; branchkit drives; "
               "echo done");
  ASSERT_TRUE(one.await("ready")) << one.seen;
  Terminal two(m, c, "branchkit use A:; branchkit drives; echo done");
  ASSERT_TRUE(two.await("done")) << two.seen;
  EXPECT_NE(two.seen.find("* A:"), std::string::npos) << two.seen;
  EXPECT_EQ(two.finish(), 0);
  // Terminal 1 is where it was: its sweep works in C:\DOCS, not on A:.
  ASSERT_EQ(write(one.master, "\n", 1), 1);
  ASSERT_TRUE(one.await("done")) << one.seen;
  EXPECT_NE(one.seen.find("KEEP     TXT"), std::string::npos) << one.seen;
  EXPECT_EQ(one.seen.find("IMPORT"), std::string::npos) << one.seen;
  EXPECT_NE(one.seen.find("* C:"), std::string::npos) << one.seen;
  EXPECT_EQ(one.finish(), 0);
  EXPECT_FALSE(harness::exists(c + "/docs/keep.txt"));
  EXPECT_EQ(harness::sh_out("mtype -i " + q(img) + " ::/IMPORT.TXT"), "important");
  // A run with no terminal has the shared state, which neither touched.
  EXPECT_EQ(m.state(), "");
  Result r = m.run(c, "branchkit", {"drives"});
  EXPECT_EQ(r.out.find("* A:"), std::string::npos) << r.out;
}

// The shell functions make their shell a session of its own, which the
// scripts it runs share; another shell loading them has another.
TEST(Sessions, ShellFunctionsGiveTheirShellASession) {
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c);
  std::string img = m.path("a.img");
  harness::mkfs(img, "-F 12 -C", 360);
  m.drive('C', c);
  m.drive('A', img);
  std::string env = harness::shell_env(m) + " PATH=" + q(harness::bindir() + ":/usr/bin:/bin");
  std::string first =
      "eval \"$(branchkit shell-init bash)\"; branchkit use A:; "
      "sh -c 'branchkit drives' | grep -c '^\\* A:'";
  std::string second =
      "eval \"$(branchkit shell-init bash)\"; branchkit drives | grep -c '^\\* A:'";
  EXPECT_EQ(harness::sh_out("cd " + q(c) + " && " + env + " bash -c " + q(first) +
                            " </dev/null 2>&1 || true"),
            "1\n");
  EXPECT_EQ(harness::sh_out("cd " + q(c) + " && " + env + " bash -c " + q(second) +
                            " </dev/null 2>&1 || true"),
            "0\n");
}

// On a terminal, a run that is about to change files in a host folder other
// than the shell's (C:'s remembered directory, made current again by use)
// says where it works, once, before the change.
TEST(Sessions, ARunElsewhereSaysWhereItWorks) {
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c + "/t3/photos");
  harness::make_dirs(c + "/work");
  harness::write_file(c + "/t3/photos/old.tmp", "");
  harness::write_file(c + "/work/here.tmp", "");
  std::string img = m.path("a.img");
  harness::mkfs(img, "-F 12 -C", 360);
  m.drive('C', c);
  m.drive('A', img);
  Terminal t(m, c + "/t3/photos",
             "branchkit use 'A:\\'; cd ../../work; branchkit use C:; sweep '*.tmp' /a; "
             "sweep '*.tmp' /a; echo done");
  ASSERT_TRUE(t.await("done")) << t.seen;
  std::string note =
      "sweep: working in C:\\T3\\PHOTOS (" + c + "/t3/photos), not in the shell's folder";
  size_t at = t.seen.find(note);
  EXPECT_NE(at, std::string::npos) << t.seen;
  EXPECT_EQ(t.seen.find(note, at + 1), std::string::npos) << "said once a run, and the next "
                                                             "run has nothing to delete";
  EXPECT_EQ(t.finish(), 0);
  // In the shell's own folder nothing is said.
  Terminal u(m, c + "/work", "sweep '*.tmp' /a; echo done");
  ASSERT_TRUE(u.await("done")) << u.seen;
  EXPECT_EQ(u.seen.find("working in"), std::string::npos) << u.seen;
  EXPECT_EQ(u.finish(), 0);
  EXPECT_FALSE(harness::exists(c + "/work/here.tmp"));
}

// The state of a session that ended (its terminal's session leader, or the
// shell that loaded the functions, gone) is removed when a new session
// first saves its own; a running one's stays.
TEST(Sessions, EndedSessionsStatesAreRemoved) {
  harness::Machine m;
  std::string c = m.path("c");
  harness::make_dirs(c);
  m.drive('C', c);
  std::string sessions = m.home() + "/sessions";
  harness::make_dirs(sessions);
  // No process has these numbers: pid_max is at most 4194304.
  harness::write_file(sessions + "/tty-4194305-77", "current C\n");
  harness::write_file(sessions + "/sh-4194305-12345", "current C\n");
  std::string mine = "sh-" + std::to_string(getpid()) + "-1";
  harness::write_file(sessions + "/" + mine, "current C\n");
  Terminal t(m, c, "branchkit use C:; echo done");
  ASSERT_TRUE(t.await("done")) << t.seen;
  EXPECT_EQ(t.finish(), 0);
  EXPECT_FALSE(harness::exists(sessions + "/tty-4194305-77"));
  EXPECT_FALSE(harness::exists(sessions + "/sh-4194305-12345"));
  EXPECT_TRUE(harness::exists(sessions + "/" + mine));
}

}  // namespace
