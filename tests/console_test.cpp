// The console on a real terminal: a key is taken without Enter, and an
// interrupt at a question deletes nothing and leaves the terminal as it was.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

struct Session {
  int master = -1;
  pid_t pid = -1;
  std::string seen;

  // Reads from the terminal until text has appeared (or a few seconds pass).
  bool await(const std::string& text) {
    for (int i = 0; i < 100 && seen.find(text) == std::string::npos; i++) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  }
};

// Starts a program of the suite on a new terminal, in cwd.
Session start(const harness::Machine& m, const std::string& cwd, const std::string& program,
              const std::vector<std::string>& args) {
  Session s;
  s.pid = forkpty(&s.master, nullptr, nullptr, nullptr);
  if (s.pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("BRANCHKIT_HOME", m.home().c_str(), 1);
    setenv("HOME", m.home().c_str(), 1);
    setenv("TZ", "UTC", 1);
    std::string path = harness::bindir() + "/" + program;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return s;
}

bool cooked(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    root = m.path("c");
    harness::make_dirs(root);
    harness::make_dirs(root + "/sub");
    harness::write_file(root + "/keep.txt", "precious\n");
    harness::write_file(root + "/sub/keep.txt", "precious\n");
    m.drive('C', root);
  }
  harness::Machine m;
  std::string root;
};

TEST_F(Terminal, KeyWithoutEnter) {
  Session s = start(m, root, "sweep", {"*.txt"});
  ASSERT_TRUE(s.await("Delete (Y/N/A/Q)? "));
  ASSERT_EQ(write(s.master, "y", 1), 1);
  ASSERT_TRUE(s.await("SUB\r\nDelete (Y/N/A/Q)? ")) << s.seen;
  ASSERT_EQ(write(s.master, "n", 1), 1);
  int status = 0;
  waitpid(s.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(harness::exists(root + "/keep.txt"));
  EXPECT_TRUE(harness::exists(root + "/sub/keep.txt"));
  EXPECT_TRUE(cooked(s.master));
  close(s.master);
}

TEST_F(Terminal, InterruptAtAQuestion) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* question;
  } cases[] = {
      {"sweep", {"*.txt"}, "Delete (Y/N/A/Q)? "},
      {"raze", {"sub"}, "Are you sure (Y/N)? "},
  };
  for (const Case& c : cases) {
    std::string state = m.state();
    Session s = start(m, root, c.program, c.args);
    ASSERT_TRUE(s.await(c.question)) << s.seen;
    // The question is on the screen just before the terminal is switched.
    bool cbreak = false;
    for (int i = 0; i < 200 && !cbreak; i++) {
      cbreak = !cooked(s.master);
      if (!cbreak) usleep(10000);
    }
    EXPECT_TRUE(cbreak) << "the key is read in cbreak mode";
    ASSERT_EQ(write(s.master, "\x03", 1), 1);  // Ctrl-C
    int status = 0;
    waitpid(s.pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << c.program;
    EXPECT_TRUE(cooked(s.master)) << c.program << ": the terminal is as it was";
    EXPECT_EQ(harness::read_file(root + "/keep.txt"), "precious\n") << c.program;
    EXPECT_EQ(harness::read_file(root + "/sub/keep.txt"), "precious\n") << c.program;
    EXPECT_EQ(m.state(), state) << c.program << ": an interrupted run saves no state";
    close(s.master);
  }
}

}  // namespace
