// The shell functions of `branchkit shell-init`: in bash, zsh and fish,
// hop, burrow /c and scatter change the shell's own directory, pass the
// program's output and exit code on, and leave no temporary file behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/harness.h"

namespace {

using harness::q;

struct ShellCase {
  const char* shell;
  const char* load;    // the line that loads the functions
  const char* status;  // the last command's exit code
};

const ShellCase shells[] = {
    {"bash", "eval \"$(branchkit shell-init bash)\"", "$?"},
    {"zsh", "eval \"$(branchkit shell-init zsh)\"", "$?"},
    {"fish", "branchkit shell-init fish | source", "$status"},
};

// Runs a script file with the shell, in an environment of its own: the
// build's programs first on PATH, the test's machine, a fresh home and a
// temporary folder of its own. The exit code goes into *code.
std::string run_script(const harness::Machine& m, const std::string& shell,
                       const std::string& script, int* code) {
  std::string file = m.path("script." + shell);
  harness::write_file(file, script);
  harness::make_dirs(m.path("user"));
  harness::make_dirs(m.path("tmp"));
  std::string env = "env -i PATH=" + q(harness::bindir() + ":/usr/bin:/bin") +
                    " BRANCHKIT_HOME=" + q(m.home()) + " HOME=" + q(m.path("user")) +
                    " TMPDIR=" + q(m.path("tmp")) + " TZ=UTC";
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(pass)) env += std::string(" ") + pass + "=" + q(v);
  std::string out = m.path("out");
  *code = harness::sh(env + " " + shell + " " + q(file) + " >" + q(out) + " 2>&1");
  return harness::read_file(out);
}

// A host folder drive C: with the directory WORK\NAME, reached by the shell
// through a link to the drive's folder.
std::string physical_drive(harness::Machine& m) {
  harness::make_dirs(m.path("c/WORK/NAME"));
  m.drive('C', m.path("c"));
  std::filesystem::create_directory_symlink(m.path("c"), m.path("link"));
  return std::filesystem::canonical(m.path("c")).string();
}

TEST(ShellInit, FunctionsMoveTheShell) {
  for (const ShellCase& s : shells) {
    SCOPED_TRACE(s.shell);
    ASSERT_EQ(harness::sh(std::string("command -v ") + s.shell + " >/dev/null"), 0)
        << s.shell << " is needed (apt-get install " << s.shell << ")";
    harness::Machine m;
    std::string c = physical_drive(m);
    std::string st = s.status;
    std::string script = std::string(s.load) + "\n" + "cd " + q(m.path("link/WORK")) +
                         "\n"
                         "hop NOPE; echo \"" +
                         st +
                         " $PWD\"\n"
                         "hop NAME; echo \"" +
                         st +
                         " $PWD\"\n"
                         "burrow '\\A\\B' /c; echo \"" +
                         st +
                         " $PWD\"\n"
                         "echo hello > file.txt\n"
                         "scatter FILE.TXT; echo \"" +
                         st + " $PWD\"\n";
    int code = -1;
    std::string out = run_script(m, s.shell, script, &code);
    // A failed search leaves the shell where it stood, on the path it took
    // through the link; a move goes to the directory itself.
    EXPECT_EQ(out, "\nDirectory not found\n1 " + m.path("link/WORK") + "\n0 " + c +
                       "/WORK/NAME\n"
                       "0 " +
                       c + "/a/b\n\nExpanding: FILE.TXT\n0 " + c + "/a/b/file\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(harness::read_file(c + "/a/b/file/file.txt"), "hello\n");
    EXPECT_EQ(harness::tree(m.path("tmp")), "");
  }
}

// A script under set -e ends at a failing utility, as at any failing
// command, but the function cleans up first.
TEST(ShellInit, FailureUnderErrexitCleansUp) {
  for (const ShellCase& s : shells) {
    if (std::string(s.shell) == "fish") continue;  // fish has no set -e
    SCOPED_TRACE(s.shell);
    harness::Machine m;
    physical_drive(m);
    std::string script = std::string(s.load) + "\nset -e\ncd " + q(m.path("c/WORK")) +
                         "\nhop NOPE\necho not reached\n";
    int code = -1;
    EXPECT_EQ(run_script(m, s.shell, script, &code), "\nDirectory not found\n");
    EXPECT_EQ(code, 1);
    EXPECT_EQ(harness::tree(m.path("tmp")), "");
  }
}

}  // namespace
