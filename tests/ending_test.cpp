// How a run ends when it does not run to its end: what a tool reported done
// is on the disk when the reader of its output goes away, a write of the
// output that fails is a platform failure (exit code 2, a word on standard
// error), and so is a machine state that cannot be saved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using harness::Disk;
using harness::q;

// The names a listing shows, in its order: the first word of every line
// that has a path ("\D") at its end.
std::vector<std::string> names_listed(const std::string& out) {
  std::vector<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, ext;
    if (line.size() < 3 || line.compare(line.size() - 3, 3, " \\D") != 0) continue;
    words >> name >> ext;
    names.push_back(name + "." + ext);
  }
  return names;
}

// The files left in D, upper case.
std::set<std::string> files_left(const Disk& d) {
  std::set<std::string> left;
  std::istringstream in(d.listing());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("D/", 0) == 0 && line.size() > 2 && line.back() != '/')
      left.insert(line.substr(2));
  return left;
}

// 1,500 empty files in D, made at once.
void many_files(Disk& d) {
  std::string up = d.m.path("up/D");
  harness::make_dirs(up);
  for (int i = 0; i < 1500; i++) harness::write_file(up + "/F" + std::to_string(i) + ".TXT", "");
  if (d.image)
    harness::mtools("mcopy -s -i " + q(d.img) + " " + q(up) + " ::/");
  else
    harness::sh("cp -r " + q(up) + " " + q(d.host));
}

// How the reader of the output ends the run: it goes away after 200 bytes
// (SIGPIPE caught or, as a shell may leave it, ignored), or it stops reading
// and the run is sent a signal while its output waits.
struct Closed {
  const char* name;
  bool ignore_sigpipe;
  int kill;  // the signal sent, 0 if none
  int code;
  const char* err;
};

const Closed kClosed[] = {
    {"SignalCaught", false, 0, 128 + SIGPIPE, ""},
    {"SignalIgnored", true, 0, 2, "sweep: cannot write to standard output: Broken pipe\n"},
    {"TermWhileOutputWaits", false, SIGTERM, 128 + SIGTERM, ""},
};

struct PipeClosed : testing::TestWithParam<std::tuple<bool, Closed>> {};

// Waits for a program for a few seconds at most; -1 if it is still running
// (then it is killed).
int wait_a_little(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(10000);
  }
  kill(pid, SIGKILL);
  harness::wait_exit(pid);
  return -1;
}

// sweep '*.TXT' /a | head -c 200: every file it listed before the reader
// went away is deleted, every file after the last one deleted is there, and
// the image is sound.
TEST_P(PipeClosed, FilesListedAreDeletedTheRestStay) {
  auto [image, c] = GetParam();
  Disk d(image, "-F 12 -C", 1440);
  many_files(d);
  std::vector<std::string> order = names_listed(d.run("roster", {"*.TXT", "/b"}).out);
  ASSERT_EQ(order.size(), 1500u);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fcntl(out[0], F_SETPIPE_SZ, 4096);  // a small pipe: the reader leaves early
  int err = open(d.m.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int null = open("/dev/null", O_RDONLY);
  std::vector<int> ignored;
  if (c.ignore_sigpipe) ignored.push_back(SIGPIPE);
  pid_t pid = harness::launch(d.m, d.host, "sweep", {"*.TXT", "/a"}, null, out[1], err, ignored);
  close(out[1]);
  close(err);
  close(null);
  std::string head;
  char buf[4096];
  while (head.size() < 200) {
    ssize_t n = read(out[0], buf, 200 - head.size());
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  int code;
  if (c.kill != 0) {
    usleep(100000);  // the program waits on the full pipe
    kill(pid, c.kill);
    code = wait_a_little(pid);
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
      head.append(buf, static_cast<size_t>(n));
    close(out[0]);
  } else {
    close(out[0]);
    code = wait_a_little(pid);
  }
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(harness::read_file(d.m.path("err")), c.err);

  std::set<std::string> left = files_left(d);
  std::vector<std::string> shown = names_listed(head.substr(0, head.rfind('\n')));
  ASSERT_FALSE(shown.empty());
  for (const std::string& name : shown) EXPECT_FALSE(left.count(name)) << name << " was listed";
  EXPECT_FALSE(left.empty()) << "the run ended early";
  // What is left is what the walk had not reached.
  size_t gone = order.size() - left.size();
  for (size_t i = 0; i < order.size(); i++)
    EXPECT_EQ(left.count(order[i]) == 1, i >= gone) << order[i] << " at " << i;
  // A file goes only once its line is written. A reader that read on to the
  // end got every line written; one that left could have had no more than
  // what it took and the pipe's 4096 bytes.
  size_t line = head.find('\n', 1);  // the first listed line, and its break
  if (c.kill != 0)
    EXPECT_EQ(gone, names_listed(head).size());
  else
    EXPECT_LE(gone, (200 + 4096) / line + 1);
  d.expect_clean();
}

std::string closed_name(const testing::TestParamInfo<std::tuple<bool, Closed>>& p) {
  return std::string(std::get<0>(p.param) ? "FatImage" : "HostFolder") + std::get<1>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Drives, PipeClosed,
                         testing::Combine(testing::Values(false, true), testing::ValuesIn(kClosed)),
                         closed_name);

// Output to a full device: the run ends as a platform failure. A tool
// tells of a change before it makes it, so nothing changes: the word could
// not be shown.
struct FullOutput : testing::TestWithParam<int> {};

TEST_P(FullOutput, ExitCodeTwoAndAWord) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  struct Case {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"roster", {"*.*"}},    {"roster", {}},  // the usage screen
      {"size", {"."}},        {"sweep", {"*.TXT", "/a"}},
      {"raze", {"SUB"}},  // its question is never seen, so never answered
      {"clear", {"*.TXT"}},   {"clear", {"*.TXT", "/A"}},
      {"scatter", {"*.TXT"}},
  };
  for (const Case& c : cases) {
    Disk d(GetParam());
    d.md("SUB");
    d.put("A.TXT", "a");
    d.put("SUB/B.TXT", "b");
    std::string state = d.m.state();
    int full = open("/dev/full", O_WRONLY);
    int err = open(d.m.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int keys = open(d.m.path("keys").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(write(keys, "Y", 1), 1);
    lseek(keys, 0, SEEK_SET);
    pid_t pid = harness::launch(d.m, d.host, c.program, c.args, keys, full, err);
    close(full);
    close(err);
    close(keys);
    EXPECT_EQ(harness::wait_exit(pid), 2) << c.program;
    EXPECT_EQ(
        harness::read_file(d.m.path("err")),
        std::string(c.program) + ": cannot write to standard output: No space left on device\n")
        << c.program;
    EXPECT_EQ(d.m.state(), state) << c.program << ": a failed run saves no state";
    EXPECT_EQ(d.listing(), "A.TXT\nSUB/\nSUB/B.TXT\n") << c.program;
    EXPECT_EQ(d.get("A.TXT"), "a") << c.program;
    d.expect_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Drives, FullOutput, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// A machine state that cannot be saved is said under the tool's own name and
// gives exit code 2, whatever the run would have ended with.
TEST(StateNotSaved, ToldUnderTheToolsName) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"hop", {"SUB"}, ""},
      {"roster",
       {"*.TXT", "/b"},
       "\n Roster of C:\\\n Filespec:  \"*.TXT\"\n"
       "\nA        TXT       1 \n      1 file(s)  1 bytes\n"},
      {"burrow", {"NEW", "/C"}, ""},
  };
  for (const Case& c : cases) {
    Disk d(false);
    d.md("SUB");
    d.put("A.TXT", "a");
    std::string state = d.m.home() + "/state";
    harness::sh("rm -f " + q(state) + " && mkdir " + q(state));
    harness::Result r = d.run(c.program, c.args);
    EXPECT_EQ(r.out, c.out) << c.program;
    EXPECT_EQ(r.err, std::string(c.program) + ": cannot save the machine state in " + state +
                         ": Is a directory\n");
    EXPECT_EQ(r.code, 2) << c.program;
  }
}

}  // namespace

namespace {

// Long work stops when asked: a signal during CLEAR's overwrite of a large
// file, or SCATTER's copy of one, ends the run before the next block: CLEAR
// keeps the file at its length, not cleared whole; SCATTER keeps the source
// and leaves no partial copy; both with the signal's status and the reason.
struct LongWork {
  const char* program;
  std::vector<std::string> args;
  const char* begun;  // the output that shows the work has begun
};

class StopsWhenAsked : public testing::TestWithParam<LongWork> {};

TEST_P(StopsWhenAsked, WithinABlock) {
  const LongWork& w = GetParam();
  harness::Disk d(false);
  constexpr off_t kSize = off_t{256} << 20;
  std::string big = d.host + "/BIG.BIN";
  harness::write_file(big, "start");
  ASSERT_EQ(truncate(big.c_str(), kSize), 0);
  harness::Result r = harness::interrupt_when(d.m, d.host, w.program, w.args, w.begun, SIGINT);
  const std::string& seen = r.out;
  const std::string& said = r.err;
  int code = r.code;
  if (code == 0) GTEST_SKIP() << "the work ended before the signal came";
  EXPECT_EQ(code, 128 + SIGINT) << seen << said;
  EXPECT_NE(said.find("(interrupted)"), std::string::npos) << said;
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0) << "the file is gone";
  EXPECT_EQ(st.st_size, kSize);
  if (std::string(w.program) == "clear") {
    EXPECT_EQ(seen.find("Pass 2"), std::string::npos) << seen;
  } else {
    EXPECT_NE(stat((d.host + "/BIG/BIG.BIN").c_str(), &st), 0) << "a partial copy is left";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, StopsWhenAsked,
                         testing::Values(LongWork{"clear", {"BIG.BIN", "/A"}, "Pass 1"},
                                         LongWork{"scatter", {"BIG.BIN"}, "Expanding"}),
                         [](const testing::TestParamInfo<LongWork>& i) {
                           return std::string(i.param.program);
                         });

}  // namespace
