// The console on a real terminal: a key is taken without Enter and echoed
// once, a signal at a question ends the run with what it did so far on the
// disk and the terminal as it was, and a long run shows a live count on
// standard error while standard output stays as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tests/harness.h"

namespace {

// How often text occurs in s.
size_t occurrences(const std::string& s, const std::string& text) {
  size_t n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) n++;
  return n;
}

struct Session {
  int master = -1;
  pid_t pid = -1;
  std::string seen;

  // Reads from the terminal until text has appeared times times (or a few
  // seconds pass).
  bool await(const std::string& text, size_t times = 1) {
    for (int i = 0; i < 100 && occurrences(seen, text) < times; i++) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return occurrences(seen, text) >= times;
  }
  // Everything the program writes until it ends; its exit code, or 128 +
  // the signal that ended it.
  int finish() {
    for (;;) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    return harness::wait_exit(pid);
  }
};

// Starts a program of the suite on a new terminal, in cwd; with a wrapper
// ("strace", ...), the wrapper runs it.
Session start(const harness::Machine& m, const std::string& cwd, const std::string& program,
              const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
  Session s;
  s.pid = forkpty(&s.master, nullptr, nullptr, nullptr);
  if (s.pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("BRANCHKIT_HOME", m.home().c_str(), 1);
    setenv("HOME", m.home().c_str(), 1);
    setenv("TZ", "UTC", 1);
    // The state the test wrote is the machine's shared one.
    setenv("BRANCHKIT_SESSION", "", 1);
    std::vector<std::string> words = wrapper;
    words.push_back(harness::bindir() + "/" + program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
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

// Ctrl-C at SWEEP's question ends the run as the signal does; at RAZE's it
// is a key, which declines (exit code 1). Either way nothing is deleted, the
// question's line is ended, and the terminal is as it was.
TEST_F(Terminal, InterruptAtAQuestion) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* question;
    int code;
  } cases[] = {
      {"sweep", {"*.txt"}, "Delete (Y/N/A/Q)? ", 128 + SIGINT},
      {"raze", {"sub"}, "Are you sure (Y/N)? ", 1},
  };
  for (const Case& c : cases) {
    std::string state = m.state();
    Session s = start(m, root, c.program, c.args);
    ASSERT_TRUE(s.await(c.question)) << s.seen;
    EXPECT_FALSE(cooked(s.master)) << "the key is read in cbreak mode";
    usleep(100000);                            // the key is waited for
    ASSERT_EQ(write(s.master, "\x03", 1), 1);  // Ctrl-C
    EXPECT_EQ(s.finish(), c.code) << c.program << s.seen;
    EXPECT_EQ(s.seen.substr(s.seen.size() - 2), "\r\n") << c.program << s.seen;
    EXPECT_TRUE(cooked(s.master)) << c.program << ": the terminal is as it was";
    EXPECT_EQ(harness::read_file(root + "/keep.txt"), "precious\n") << c.program;
    EXPECT_EQ(harness::read_file(root + "/sub/keep.txt"), "precious\n") << c.program;
    if (c.code > 128) {
      EXPECT_EQ(m.state(), state) << c.program << ": an interrupted run saves no state";
    }
    close(s.master);
  }
}

// A key typed while a run works is not shown by the terminal (it would
// stand on the screen above a question, or in the middle of a listing): from
// the run's start the terminal echoes nothing, and at its end it is as it was.
TEST_F(Terminal, NoEchoWhileTheRunWorks) {
  harness::make_dirs(root + "/many");
  for (int i = 0; i < 3000; i++) harness::write_file(root + "/many/f" + std::to_string(i), "");
  Session s = start(m, root, "roster", {"*.*"});
  usleep(300000);  // the program waits on the full terminal meanwhile
  EXPECT_FALSE(cooked(s.master)) << "the terminal echoes no key while the run works";
  ASSERT_EQ(write(s.master, "@", 1), 1);
  EXPECT_EQ(s.finish(), 0) << s.seen;
  EXPECT_NE(s.seen.find("file(s)"), std::string::npos) << s.seen;
  EXPECT_EQ(s.seen.find('@'), std::string::npos) << "the key typed is not shown";
  EXPECT_TRUE(cooked(s.master));
  close(s.master);
}

// Waits until the program reads its key in cbreak mode.
bool waiting_for_key(const Session& s) {
  for (int i = 0; i < 200; i++) {
    if (!cooked(s.master)) return true;
    usleep(10000);
  }
  return false;
}

struct Ending {
  const char* name;
  int sig;
  const char* key;  // typed at the terminal, or sent with kill() when null
};

const Ending kEndings[] = {
    {"CtrlC", SIGINT, "\x03"},
    {"Term", SIGTERM, nullptr},
    {"Hangup", SIGHUP, nullptr},
};

struct SignalAtAQuestion : testing::TestWithParam<std::tuple<bool, Ending>> {};

// SWEEP answered Y, Y, then ended at the third question: the two files are
// gone from the disk, the rest stay, the terminal is as it was, and the run
// ends with the signal.
TEST_P(SignalAtAQuestion, WhatWasAnsweredIsDone) {
  auto [image, e] = GetParam();
  harness::Disk d(image);
  for (const char* f : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) d.put(f, f);
  std::string state = d.m.state();
  Session s = start(d.m, d.host, "sweep", {"*.TXT"});
  for (size_t asked = 1; asked <= 2; asked++) {
    ASSERT_TRUE(s.await("(Y/N/A/Q)? ", asked)) << s.seen;
    ASSERT_TRUE(waiting_for_key(s));
    ASSERT_EQ(write(s.master, "y", 1), 1);
  }
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ", 3)) << s.seen;
  ASSERT_TRUE(waiting_for_key(s)) << s.seen;
  if (e.key != nullptr)
    ASSERT_EQ(write(s.master, e.key, 1), 1);
  else
    kill(s.pid, e.sig);
  EXPECT_EQ(s.finish(), 128 + e.sig) << s.seen;
  EXPECT_TRUE(cooked(s.master)) << "the terminal is as it was";
  // The question's line is ended, and pastes are no longer marked.
  ASSERT_GE(s.seen.size(), 2u);
  EXPECT_EQ(s.seen.substr(s.seen.size() - 2), "\r\n") << s.seen;
  EXPECT_GT(s.seen.rfind("\033[?2004l"), s.seen.rfind("\033[?2004h")) << s.seen;
  // The files shown, in the order of the directory.
  std::vector<std::string> shown;
  std::regex line("\r\n(\\S+) +TXT ");
  for (auto it = std::sregex_iterator(s.seen.begin(), s.seen.end(), line);
       it != std::sregex_iterator(); ++it)
    shown.push_back((*it)[1].str() + ".TXT");
  ASSERT_EQ(shown.size(), 3u) << s.seen;
  std::string left;
  for (const char* f : {"A.TXT", "B.TXT", "C.TXT", "D.TXT"}) {
    if (f == shown[0] || f == shown[1]) continue;
    left += std::string(f) + "\n";
    EXPECT_EQ(d.get(f), f);
  }
  EXPECT_EQ(d.listing(), left);
  EXPECT_EQ(d.m.state(), state) << "a run ended by a signal saves no state";
  d.expect_clean();
  close(s.master);
}

std::string ending_name(const testing::TestParamInfo<std::tuple<bool, Ending>>& p) {
  return std::string(std::get<0>(p.param) ? "FatImage" : "HostFolder") + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Drives, SignalAtAQuestion,
                         testing::Combine(testing::Values(false, true),
                                          testing::ValuesIn(kEndings)),
                         ending_name);

// ROSTER /p waits after each screenful for one key, without Enter, and
// shows no key.
// While a question waits, a paste (bracketed, as the question asks the
// terminal to mark it) and a mouse report are one key each, which answers
// nothing: a paste of yyyy deletes no file.
TEST_F(Terminal, PasteAndMouseAnswerNothing) {
  std::string dir = root + "/paste";
  harness::make_dirs(dir);
  for (const char* f : {"A.TXT", "B.TXT"}) harness::write_file(dir + "/" + f, f);
  Session s = start(m, dir, "sweep", {"*.TXT"});
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ", 1)) << s.seen;
  EXPECT_NE(s.seen.find("\033[?2004h"), std::string::npos) << "bracketed paste is asked for";
  ASSERT_TRUE(waiting_for_key(s));
  const std::string paste = "\033[200~yyyy\033[201~";
  ASSERT_EQ(write(s.master, paste.data(), paste.size()), static_cast<ssize_t>(paste.size()));
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ", 2)) << s.seen;
  ASSERT_TRUE(waiting_for_key(s));
  ASSERT_EQ(write(s.master, "\033[M !!", 6), 6);
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ", 3)) << s.seen;
  ASSERT_TRUE(waiting_for_key(s));
  ASSERT_EQ(write(s.master, "n", 1), 1);
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ", 4)) << s.seen;
  ASSERT_TRUE(waiting_for_key(s));
  ASSERT_EQ(write(s.master, "n", 1), 1);
  EXPECT_EQ(s.finish(), 0) << s.seen;
  close(s.master);
  EXPECT_TRUE(harness::exists(dir + "/A.TXT"));
  EXPECT_TRUE(harness::exists(dir + "/B.TXT"));
}

// With standard output redirected, a question is shown on the terminal the
// key comes from too, with the line that names its file, and the answer
// after it; the file gets the transcript as it always did.
TEST_F(Terminal, QuestionSeenWhileOutputGoesToAFile) {
  std::string dir = root + "/logged";
  harness::make_dirs(dir);
  harness::write_file(dir + "/A.TXT", "a");
  std::string log = m.path("sweep.log");
  Session s =
      start(m, dir, "sweep", {"*.TXT"}, {"sh", "-c", "exec \"$0\" \"$@\" >" + harness::q(log)});
  ASSERT_TRUE(s.await("Delete (Y/N/A/Q)? ")) << s.seen;
  EXPECT_NE(s.seen.find("A        TXT"), std::string::npos) << s.seen;
  ASSERT_TRUE(waiting_for_key(s));
  ASSERT_EQ(write(s.master, "n", 1), 1);
  EXPECT_EQ(s.finish(), 0) << s.seen;
  close(s.master);
  EXPECT_NE(s.seen.find("(Y/N/A/Q)? \033[?2004h\033[?2004ln\r\n"), std::string::npos) << s.seen;
  std::string out = harness::read_file(log);
  EXPECT_EQ(out.find("\033"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDelete (Y/N/A/Q)? n\n"), std::string::npos) << out;
  // Ended by Ctrl-C there, the question's line on the terminal is ended.
  Session t =
      start(m, dir, "sweep", {"*.TXT"}, {"sh", "-c", "exec \"$0\" \"$@\" >" + harness::q(log)});
  ASSERT_TRUE(t.await("Delete (Y/N/A/Q)? ")) << t.seen;
  usleep(100000);
  ASSERT_EQ(write(t.master, "\x03", 1), 1);
  EXPECT_EQ(t.finish(), 128 + SIGINT) << t.seen;
  close(t.master);
  EXPECT_EQ(t.seen.substr(t.seen.size() - 2), "\r\n") << t.seen;
  EXPECT_TRUE(harness::exists(dir + "/A.TXT"));
}

TEST_F(Terminal, PauseTakesOneKey) {
  for (int i = 0; i < 30; i++) harness::write_file(root + "/f" + std::to_string(i) + ".txt", "");
  Session s = start(m, root, "roster", {"*.TXT", "/p"});
  ASSERT_TRUE(s.await(" [Paused]")) << s.seen;
  ASSERT_TRUE(waiting_for_key(s)) << "the pause waits in cbreak mode";
  ASSERT_EQ(write(s.master, "x", 1), 1);
  EXPECT_EQ(s.finish(), 0) << s.seen;
  EXPECT_EQ(occurrences(s.seen, " [Paused]"), 1u) << s.seen;
  EXPECT_EQ(s.seen.find('x'), std::string::npos) << "the key is not shown";
  EXPECT_NE(s.seen.find("file(s)"), std::string::npos) << s.seen;
  EXPECT_TRUE(cooked(s.master));
  close(s.master);
}

// Keys typed ahead of SWEEP's questions, before the first one is asked and
// while it is, are each shown once.
TEST_F(Terminal, KeysTypedAheadEchoedOnce) {
  harness::write_file(root + "/more.txt", "");
  harness::write_file(root + "/last.txt", "");
  Session s = start(m, root, "sweep", {"*.txt"});
  ASSERT_EQ(write(s.master, "n", 1), 1);  // before the program has started
  ASSERT_TRUE(s.await("(Y/N/A/Q)? ")) << s.seen;
  ASSERT_EQ(write(s.master, "nnn", 3), 3);
  EXPECT_EQ(s.finish(), 0) << s.seen;
  EXPECT_EQ(occurrences(s.seen, "(Y/N/A/Q)? "), 4u) << s.seen;
  EXPECT_EQ(std::count(s.seen.begin(), s.seen.end(), 'n'), 4) << s.seen;
  EXPECT_TRUE(cooked(s.master));
  close(s.master);
}

// Output piped to a pager that reads the terminal itself (less) leaves the
// terminal's modes to the pager: a run that asks nothing sets none.
TEST_F(Terminal, PipedOutputLeavesTheTerminalAlone) {
  harness::make_dirs(root + "/many");
  for (int i = 0; i < 3000; i++) harness::write_file(root + "/many/f" + std::to_string(i), "");
  // The reader takes nothing for a second: the program waits on the full
  // pipe, in the terminal's foreground, as beside a pager.
  Session s = start(m, root, "roster", {"*.*"},
                    {"sh", "-c", "\"$0\" \"$@\" | { sleep 1; cat >/dev/null; }"});
  usleep(400000);
  EXPECT_TRUE(cooked(s.master)) << "the terminal is left as the pager would set it";
  EXPECT_EQ(s.finish(), 0) << s.seen;
  close(s.master);
}

// Where standard output goes elsewhere than the terminal (a pipe to a
// pager, whose screen the count would be drawn into), no count is drawn
// there, and standard output is what it is without a terminal.
TEST_F(Terminal, LiveCountOnlyWhereOutputIsTheTerminal) {
  harness::make_dirs(root + "/many");
  for (int i = 0; i < 3000; i++) harness::write_file(root + "/many/f" + std::to_string(i), "");
  std::string expected = m.run(root, "roster", {"*.*"}).out;
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[0], F_SETPIPE_SZ, 4096);
  int null = open("/dev/null", O_RDONLY);
  pid_t pid = harness::launch(m, root, "roster", {"*.*"}, null, out[1], slave);
  close(out[1]);
  close(slave);
  close(null);
  usleep(1200000);  // the program waits on the full pipe meanwhile
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(harness::wait_exit(pid), 0);
  EXPECT_TRUE(got == expected) << "standard output as without a terminal";
  std::string err;
  struct pollfd p = {master, POLLIN, 0};
  while (poll(&p, 1, 100) > 0) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  close(master);
  EXPECT_EQ(err, "") << "no count beside a pipe";
}

// While a pause waits for its key the live count waits too: nothing is
// drawn on the terminal until the key comes.
TEST_F(Terminal, LiveCountWaitsAtAPause) {
  for (int i = 0; i < 40; i++) harness::write_file(root + "/f" + std::to_string(i) + ".txt", "");
  Session s = start(m, root, "roster", {"*.*", "/p"});
  ASSERT_TRUE(s.await(" [Paused]"));
  size_t at = s.seen.size();
  s.await("never shown");  // the run waits for five seconds meanwhile
  EXPECT_EQ(s.seen.substr(at), "");
  ASSERT_EQ(write(s.master, "x", 1), 1);
  EXPECT_EQ(s.finish(), 0);
  close(s.master);
}

// After a stop (Ctrl-Z) and going on (fg), the question that waits is shown
// again, since the shell wrote its own lines meanwhile; the answer then
// works as ever.
TEST_F(Terminal, QuestionShownAgainAfterAStop) {
  Session s = start(m, root, "sweep", {"*.txt"});
  ASSERT_TRUE(s.await("Delete (Y/N/A/Q)? "));
  usleep(200000);  // the question shows just before the key is waited for
  ASSERT_EQ(kill(s.pid, SIGTSTP), 0);
  usleep(200000);  // stopped, as Ctrl-Z leaves it, before fg
  kill(s.pid, SIGCONT);
  ASSERT_TRUE(s.await("Delete (Y/N/A/Q)? ", 2)) << s.seen;
  ASSERT_EQ(write(s.master, "q", 1), 1);
  EXPECT_EQ(s.finish(), 1);
  EXPECT_TRUE(harness::exists(root + "/keep.txt"));
  close(s.master);
}

// On a terminal a walk tells once, on standard error, how many folders it
// did not enter because their names have an extension; redirected, it says
// nothing, and standard output is the same either way.
TEST_F(Terminal, FoldersWithAnExtensionAreToldOf) {
  harness::make_dirs(root + "/python3.11/lib");
  harness::make_dirs(root + "/sub/conf.d");
  harness::write_file(root + "/python3.11/lib/x.h", "");
  harness::Result redirected = m.run(root, "roster", {"*.h"});
  EXPECT_EQ(redirected.err, "");
  Session s = start(m, root, "roster", {"*.h"});
  EXPECT_EQ(s.finish(), 0);
  EXPECT_NE(s.seen.find("roster: 2 folders with an extension in their names were not entered, as "
                        "a DOS walk enters only folders without one (the first: C:\\"),
            std::string::npos)
      << s.seen;
  EXPECT_EQ(occurrences(s.seen, "folders with an extension"), 1u);
  close(s.master);
}

// On a terminal the output comes in pieces, not a write per line: RAZE of
// 2,000 files shows byte for byte what it writes redirected, in a few
// dozen writes.
TEST_F(Terminal, OutputInPieces) {
  if (harness::sh("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "no strace here";
  auto tree = [&] {
    for (int d = 0; d < 20; d++) {
      std::string dir = root + "/t/d" + std::to_string(d);
      harness::make_dirs(dir);
      for (int f = 0; f < 100; f++) harness::write_file(dir + "/f" + std::to_string(f), "");
    }
  };
  tree();
  harness::Result redirected = m.run(root, "raze", {"T"}, "Y");
  ASSERT_EQ(redirected.code, 0) << redirected.out;
  tree();
  std::string trace = m.path("trace");
  // The leak check of a sanitizer build does not run under a tracer.
  const char* asan = getenv("ASAN_OPTIONS");
  std::string options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0";
  Session s =
      start(m, root, "raze", {"T"}, {"env", options, "strace", "-e", "trace=write", "-o", trace});
  ASSERT_TRUE(s.await("(Y/N)? ")) << s.seen;
  ASSERT_TRUE(waiting_for_key(s));
  ASSERT_EQ(write(s.master, "Y", 1), 1);
  EXPECT_EQ(s.finish(), 0);
  close(s.master);
  std::string expected;
  for (char c : redirected.out) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // (but for the bracketed paste mode the question turns on and off)
  std::string seen = s.seen;
  for (const char* mode : {"\033[?2004h", "\033[?2004l"})
    for (size_t at; (at = seen.find(mode)) != std::string::npos;) seen.erase(at, 8);
  EXPECT_TRUE(seen == expected) << "the transcript is what it is redirected";
  size_t lines = occurrences(redirected.out, "\n");
  size_t writes = occurrences(harness::read_file(trace), "write(1,");
  EXPECT_GT(lines, 2000u);
  EXPECT_LT(writes, lines / 20) << writes << " writes for " << lines << " lines";
}

// A terminal that holds up the output (nobody reads it, or Ctrl-S) while
// RAZE deletes, then SIGTERM or SIGHUP: the run ends, and the lines of every
// file it deleted still reach the terminal once it reads again. Each file
// shown is gone; every file not shown is there.
TEST_F(Terminal, SignalWhileTheTerminalHoldsUpTheOutput) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    size_t files = 0;
    for (int d = 0; d < 40; d++) {
      std::string dir = root + "/t/d" + std::to_string(d);
      harness::make_dirs(dir);
      for (int f = 0; f < 100; f++, files++)
        harness::write_file(dir + "/f" + std::to_string(f) + ".txt", "");
    }
    Session s = start(m, root, "raze", {"T"});
    ASSERT_TRUE(s.await("(Y/N)? ")) << s.seen;
    ASSERT_TRUE(waiting_for_key(s));
    ASSERT_EQ(write(s.master, "Y", 1), 1);
    usleep(300000);  // the terminal fills up and the run waits on it
    kill(s.pid, sig);
    EXPECT_EQ(s.finish(), 128 + sig);
    EXPECT_TRUE(cooked(s.master)) << "the terminal is as it was";
    close(s.master);
    size_t left = 0;
    for (int d = 0; d < 40; d++)
      for (int f = 0; f < 100; f++)
        left +=
            harness::exists(root + "/t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt");
    EXPECT_GT(left, 0u) << "the run ended early";
    EXPECT_EQ(occurrences(s.seen, "\r\nDeleting "), files - left);
    harness::sh("rm -rf " + harness::q(root + "/t"));
  }
}

}  // namespace
