// The shell functions of `branchkit shell-init`: in bash, zsh and fish,
// hop, burrow /c, scatter and branchkit use change the shell's own
// directory, even where aliases of those names were made first, pass the
// program's output and exit code on, and leave no temporary file behind;
// the shell's folder is where the next run starts; and tab completion.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/harness.h"

namespace {

using harness::q;

struct ShellCase {
  const char* shell;
  const char* load;     // the line that loads the functions
  const char* status;   // the last command's exit code
  const char* aliases;  // makes hop, burrow and scatter aliases, as a user might have
  const char* root;     // the argument \ as the shell needs it quoted
};

const ShellCase shells[] = {
    {"bash", "eval \"$(branchkit shell-init bash)\"", "$?",
     "shopt -s expand_aliases\nalias hop='echo alias' burrow='echo alias' scatter='echo alias'",
     "'\\'"},
    {"zsh", "eval \"$(branchkit shell-init zsh)\"", "$?",
     "alias hop='echo alias' burrow='echo alias' scatter='echo alias'", "'\\'"},
    {"fish", "branchkit shell-init fish | source", "$status",
     "alias hop 'echo alias'; alias burrow 'echo alias'; alias scatter 'echo alias'", "'\\\\'"},
};

// Runs a script file with the shell, in an environment of its own: the
// build's programs first on PATH, the test's machine, a fresh home and a
// temporary folder of its own; with own_group, in a process group of its
// own. The exit code goes into *code.
std::string run_script(const harness::Machine& m, const std::string& shell,
                       const std::string& script, int* code, bool own_group = false) {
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
  *code = harness::sh(env + (own_group ? " setsid -w " : " ") + shell + " " + q(file) + " >" +
                      q(out) + " 2>&1");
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
    std::string script = std::string(s.aliases) + "\n" + s.load + "\n" + "cd " +
                         q(m.path("link/WORK")) +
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
                       c + "/A/B\n\nExpanding: FILE.TXT\n0 " + c + "/A/B/file\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(harness::read_file(c + "/A/B/file/file.txt"), "hello\n");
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

// Waits until SCATTER runs in this process group (and has had time to take
// its signals), then interrupts the group.
const char* const kInterruptWhenScatterRuns =
    "g=$(ps -o pgid= -p $$ | tr -d ' '); "
    "for i in $(seq 100); do pgrep -x -g \"$g\" scatter >/dev/null && break; sleep 0.05; done; "
    "sleep 0.3; kill -INT 0";

// A run that Ctrl-C ends (the signal comes to the whole group, as a
// terminal sends it, and the shell ends with it before the function's own
// clean-up) leaves no temporary file behind either.
TEST(ShellInit, InterruptedRunLeavesNoTemporaryFile) {
  for (const ShellCase& s : shells) {
    SCOPED_TRACE(s.shell);
    harness::Machine m;
    std::string c = physical_drive(m);
    harness::make_dirs(c + "/MANY");
    for (int i = 0; i < 4000; i++)
      harness::write_file(c + "/MANY/F" + std::to_string(i) + ".TXT", "");
    // SCATTER's lines fill the pipe nobody reads; then the group is
    // interrupted.
    std::string script = std::string(s.load) + "\ncd " + q(c + "/MANY") + "\nsh -c " +
                         q(kInterruptWhenScatterRuns) +
                         " &\nscatter '*.*' | sleep 5\necho not reached\n";
    int code = -1;
    std::string out = run_script(m, s.shell, script, &code, true);
    EXPECT_EQ(out.find("not reached"), std::string::npos) << out;
    EXPECT_EQ(harness::tree(m.path("tmp")), "");
  }
}

// The functions load under set -e and set -u, where no alias of their
// names was made before.
TEST(ShellInit, LoadsUnderErrexitAndNounset) {
  for (const ShellCase& s : shells) {
    if (std::string(s.shell) == "fish") continue;  // fish has neither
    SCOPED_TRACE(s.shell);
    harness::Machine m;
    physical_drive(m);
    std::string script = "set -eu\n" + std::string(s.load) + "\ncd " + q(m.path("c/WORK")) +
                         "\nhop NAME\necho \"loaded $PWD\"\n";
    int code = -1;
    std::string out = run_script(m, s.shell, script, &code);
    EXPECT_EQ(out, "loaded " + std::filesystem::canonical(m.path("c")).string() + "/WORK/NAME\n");
    EXPECT_EQ(code, 0);
  }
}

// The shell follows into exactly the folder the utility ended in, whatever
// its name holds: a newline at its end (beside a folder of the name without
// it), a leading dash, blanks.
TEST(ShellInit, FollowsAnyFolderName) {
  const std::vector<std::string> names = {"victim\n", "-dash", " two  blanks "};
  for (const ShellCase& s : shells) {
    SCOPED_TRACE(s.shell);
    harness::Machine m;
    std::string c = physical_drive(m);
    harness::make_dirs(c + "/victim");
    bool fish = std::string(s.shell) == "fish";
    std::string script = std::string(s.load) + "\n";
    for (const std::string& n : names) {
      harness::make_dirs(c + "/" + n);
      std::string quoted = q(n);
      // fish takes no newline inside a quoted word from a file: it is made.
      std::string word = fish ? "(printf %s " + q(n) + " | string collect -N)" : quoted;
      script += "cd " + q(c) + "\nhop " + word + "\nprintf '<%s>\\n' \"$PWD\"\n";
    }
    int code = -1;
    std::string out = run_script(m, s.shell, script, &code);
    std::string want;
    for (const std::string& n : names) want += "<" + c + "/" + n + ">\n";
    EXPECT_EQ(out, want);
    EXPECT_EQ(code, 0);
  }
}

// The shell's folder is where the next run starts once the shell has
// followed a utility: after `cd -` back to where HOP started, SWEEP works
// there, not where HOP went. `branchkit use` moves the shell too when it
// makes a host drive current, and an image drive made current leaves the
// shell where it is. Aliases of the same names defined before the load
// line give way to the functions.
TEST(ShellInit, TheShellsFolderIsWhereTheNextRunStarts) {
  for (const ShellCase& s : shells) {
    SCOPED_TRACE(s.shell);
    harness::Machine m;
    std::string c = physical_drive(m);
    harness::make_dirs(c + "/sub");
    harness::write_file(c + "/top.bak", "t");
    harness::write_file(c + "/sub/low.bak", "l");
    harness::mkfs(m.path("a.img"), "-F 12 -C", 360);
    m.drive('A', m.path("a.img"));
    std::string st = std::string(" ; echo \"") + s.status + " $PWD\"\n";
    std::string script = std::string(s.aliases) + "\n" + s.load + "\ncd " + q(c + "/sub") +
                         "\nhop " + s.root + st + "cd - >/dev/null" + st +
                         "sweep '*.bak' /a >/dev/null" + st + "branchkit use 'C:\\WORK\\NAME'" +
                         st + "branchkit use A:" + st +
                         "branchkit drives | grep '^\\* A:' >/dev/null" + st;
    int code = -1;
    std::string out = run_script(m, s.shell, script, &code);
    EXPECT_EQ(out, "0 " + c + "\n0 " + c + "/sub\n0 " + c + "/sub\n0 " + c + "/WORK/NAME\n0 " + c +
                       "/WORK/NAME\n0 " + c + "/WORK/NAME\n");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(harness::exists(c + "/top.bak"));
    EXPECT_FALSE(harness::exists(c + "/sub/low.bak"));
    // The shell's own session holds its current drive; the machine's shared
    // state does not change.
    EXPECT_NE(harness::current(m), "A");
    EXPECT_EQ(harness::tree(m.path("tmp")), "");
  }
}

}  // namespace

namespace {

// Completion, asked the way each shell asks while the user types: bash
// through the function `complete -F` names, with the line up to the cursor
// and the text readline took as the word; zsh through the function compdef
// names, with the line left of the cursor (compadd, compset and _files
// stand in for the line editor; compadd shows what it would list); fish
// through complete -C. Drive C: is a host folder, A: an image.
struct CompletionCase {
  const char* line;   // as typed, up to the cursor
  const char* word;   // what bash's readline takes as the word
  const char* bash;   // what bash puts in its place, one a line, sorted
  const char* words;  // what fish offers, unquoted, sorted
  const char* names;  // what zsh lists: the names the words end in
};

const CompletionCase completions[] = {
    // A directory given as a directory comes without its backslash, one in
    // a filespec with it, to go on into it.
    {"hop su", "su", "sub\nsubway\n", "sub\nsubway\n", "sub\\\nsubway\\\n"},
    {"roster su", "su", "sub\\\\\nsubway\\\\\nsummary.txt\n", "sub\\\nsubway\\\nsummary.txt\n",
     "sub\\\nsubway\\\nsummary.txt\n"},
    {"roster 'C:\\SU", "C:\\SU", "C:\\SUBWAY\\\nC:\\SUB\\\nC:\\SUMMARY.TXT\n",
     "C:\\SUBWAY\\\nC:\\SUB\\\nC:\\SUMMARY.TXT\n", "SUBWAY\\\nSUB\\\nSUMMARY.TXT\n"},
    {"hop C:\\\\sub\\\\", "\\\\sub\\\\", "compopt -o nospace\n\\\\sub\\\\deep\n", "C:\\sub\\deep\n",
     "deep\\\n"},
    {"roster \"sub\\\\d", "sub\\\\d", "sub\\\\data.txt\nsub\\\\deep\\\\\n",
     "sub\\data.txt\nsub\\deep\\\n", "data.txt\ndeep\\\n"},
    {"roster A:\\\\do", "\\\\do", "compopt -o nospace\n\\\\docs\\\\\n", "A:\\docs\\\n", "docs\\\n"},
    // A long name is offered whole, the rest as the host or the image spells it.
    {"hop my", "my", "compopt -o nospace\nMy\\ Long\\ Folder\n", "My Long Folder\n",
     "My Long Folder\\\n"},
    {"roster 'A:\\Lo", "A:\\Lo", "compopt -o nospace\nA:\\Long Docs\\\n", "A:\\Long Docs\\\n",
     "Long Docs\\\n"},
    {"roster IT\\'S", "IT\\'S", "IT\\'S.TXT\n", "IT'S.TXT\n", "IT'S.TXT\n"},
    {"roster 'sub\\", "sub\\", "sub\\data.txt\nsub\\deep\\\n", "sub\\data.txt\nsub\\deep\\\n",
     "data.txt\ndeep\\\n"},
    {"roster 'sub\\*", "sub\\*", "", "", ""},
    {"hop /", "/", "", "", ""},
    {"branchkit us", "us", "use\n", "use\n", "use\n"},
    {"branchkit s", "s", "scatter\nshell-init\nsize\nsweep\n", "scatter\nshell-init\nsize\nsweep\n",
     "scatter\nshell-init\nsize\nsweep\n"},
    {"branchkit hop sub\\\\", "sub\\\\", "compopt -o nospace\nsub\\\\deep\n", "sub\\deep\n",
     "deep\\\n"},
    {"branchkit use ", "", "A:\nC:\n", "A:\nC:\n", "A:\nC:\n"},
    {"branchkit use C:\\\\W", "\\\\W", "compopt -o nospace\n\\\\WORK\n", "C:\\WORK\n", "WORK\\\n"},
    {"branchkit unmount c", "c", "c:\n", "c:\n", "c:\n"},
    {"branchkit shell-init ", "", "bash\nfish\nzsh\n", "bash\nfish\nzsh\n", "bash\nfish\nzsh\n"},
    {"branchkit mount X: WO", "WO", "compopt -o default\n", "HOST", "HOST"},
};

// The drives completion is tried on: C: as physical_drive makes it, with
// SUB\DEEP, SUB\DATA.TXT, SUBWAY, SUMMARY.TXT, IT'S.TXT and "My Long
// Folder", and A:, an image holding DOCS and "Long Docs". Gives C:'s folder.
std::string completion_drives(harness::Machine& m) {
  std::string c = physical_drive(m);
  harness::make_dirs(c + "/SUB/DEEP");
  harness::make_dirs(c + "/SUBWAY");
  harness::write_file(c + "/SUB/DATA.TXT", "");
  harness::write_file(c + "/SUMMARY.TXT", "");
  harness::write_file(c + "/IT'S.TXT", "");
  harness::make_dirs(c + "/My Long Folder");
  harness::mkfs(m.path("a.img"), "-F 12 -C", 360);
  harness::mtools("mmd -i " + q(m.path("a.img")) + " ::/DOCS " + q("::/Long Docs"));
  m.drive('A', m.path("a.img"));
  return c;
}

TEST(ShellInit, CompletionOfDosNamesAndTheCompanion) {
  harness::Machine m;
  std::string c = completion_drives(m);
  struct Shell {
    const char* shell;
    std::string head;                           // loads and registers
    std::string (*ask)(const CompletionCase&);  // one case
    std::string host;                           // the host files offered for "WO"
  } shells_here[] = {
      {"bash",
       "eval \"$(branchkit shell-init bash)\"\ncomplete -p hop roster branchkit\n"
       "compopt() { echo \"compopt $*\"; }\n"
       "t() { COMP_LINE=$1; COMP_POINT=${#1}; __branchkit_complete \"${1%% *}\" \"$2\" x\n"
       "  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort; "
       "echo --; }\n",
       [](const CompletionCase& k) { return "t " + q(k.line) + " " + q(k.word) + "\n"; }, ""},
      {"zsh",
       "autoload -Uz compinit && compinit -u -D\neval \"$(branchkit shell-init zsh)\"\n"
       "print -r -- \"$_comps[hop] $_comps[roster] $_comps[branchkit]\"\n"
       "compset() { : }\n_files() { print -r -- '(host files)' }\n"
       "compadd() { local d; while (( $# )); do case $1 in -d) d=$2; shift 2;; --) break;;"
       " *) shift;; esac; done; print -r -- \"${(P)d}\" }\n"
       "t() { LBUFFER=$1; words=(${(z)1}); [[ $1 == *' ' ]] && words+=(''); CURRENT=$#words\n"
       "  _branchkit_complete | LC_ALL=C sort; print -- -- }\n",
       [](const CompletionCase& k) { return "t " + q(k.line) + "\n"; }, "(host files)\n"},
      {"fish",
       "branchkit shell-init fish | source\ncomplete -c hop\n"
       "function t; complete -C $argv[1] | env LC_ALL=C sort; printf '%s\\n' --; end\n",
       [](const CompletionCase& k) {
         std::string quoted = "'";  // fish's single quotes take \\ and \'
         for (const char* p = k.line; *p != '\0'; p++)
           quoted += *p == '\\' || *p == '\'' ? std::string("\\") + *p : std::string(1, *p);
         return "t " + quoted + "'\n";
       },
       "WORK/\n"},
  };
  const std::string registered[] = {
      "complete -F __branchkit_complete hop\ncomplete -F __branchkit_complete roster\n"
      "complete -F __branchkit_complete branchkit\n",
      "_branchkit_complete _branchkit_complete _branchkit_complete\n",
      "complete --no-files hop -a '(__branchkit_complete)'\n"};
  int i = 0;
  for (const Shell& s : shells_here) {
    SCOPED_TRACE(s.shell);
    std::string script = s.head + "cd " + q(c) + "\n", expected = registered[i++];
    for (const CompletionCase& k : completions) {
      script += s.ask(k);
      std::string shell = s.shell;
      std::string want = shell == "bash" ? k.bash : shell == "zsh" ? k.names : k.words;
      expected += (want == "HOST" ? s.host : want) + "--\n";
    }
    int code = -1;
    EXPECT_EQ(run_script(m, s.shell, script, &code), expected);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(m.state(), "") << "completion leaves the state alone";
  }
}

}  // namespace

namespace {

// Completion is registered for a utility only where the shell finds it
// under its name: a base-system command of that name (size, clear) found
// first on the PATH keeps its own completion.
TEST(ShellInit, CompletionOnlyForTheSuitesOwnCommands) {
  harness::Machine m;
  harness::make_dirs(m.path("base"));
  harness::write_file(m.path("base/size"), "#!/bin/sh\n");
  harness::sh("chmod +x " + q(m.path("base/size")));
  struct Case {
    std::string path;
    std::string names;
  } cases[] = {
      {harness::bindir() + ":/usr/bin:/bin",
       "branchkit roster sweep size raze clear scatter hop burrow"},
      {m.path("base") + ":" + harness::bindir() + ":/usr/bin:/bin",
       "branchkit roster sweep raze clear scatter hop burrow"},
  };
  for (const Case& c : cases) {
    std::string out =
        harness::sh_out("env -i PATH=" + q(c.path) + " BRANCHKIT_HOME=" + q(m.home()) +
                        " branchkit shell-init bash | grep '^complete'");
    EXPECT_EQ(out, "complete -F __branchkit_complete " + c.names + "\n") << c.path;
  }
}

}  // namespace

namespace {

// Completion on a real terminal: the keys a user types, Tab among them, go
// to an interactive shell, and what the line editor made of the word is
// shown by running the line. After Tab the keys add X, so that a blank the
// editor put after the word shows as an argument of its own, go to the
// start of the line (Ctrl-A), put the command t before it, which prints its
// arguments as <<a|b|c>>, and go to the end (Ctrl-E).
struct Typed {
  const char* keys;  // up to and with the Tab
  const char* bash;  // t's arguments after the line ran in each shell
  const char* zsh;   // ("" where the case is not tried)
  const char* fish;
  const char* open;  // the shells whose quote stays open after Tab: 'b', 'z'
};

// A word is completed to what the user would type next: an entry's own
// name whole (Projects for "Pr", My Long Folder for "my"); an 8.3 name in
// the case begun with. After a folder to go on in, the quote stays open so
// that the next level completes; after a word that ends (a folder HOP
// enters, a file) it is closed.
const Typed typed_cases[] = {
    {"hop C:\\\\subw\t", "hop|C:\\subwayX", "hop|C:\\subwayX", "hop|C:\\subway|X", ""},
    {"hop 'C:\\subw\t", "hop|C:\\subwayX", "hop|C:\\subwayX", "hop|C:\\subway|X", ""},
    {"hop \"C:\\subw\t", "hop|C:\\subwayX", "hop|C:\\subwayX", "hop|C:\\subway|X", ""},
    // SUBWAY is empty: bash offers it alone and closes the quote.
    {"roster 'C:\\subw\t", "roster|C:\\subway\\X", "roster|C:\\subway\\X", "roster|C:\\subway\\|X",
     "z"},
    {"roster 'C:\\Notes\t", "roster|C:\\Notes box\\X", "roster|C:\\Notes box\\X",
     "roster|C:\\Notes box\\X", "bzf"},
    // Fish takes the backslash off the end of a quoted word before it
    // completes it: the root is kept all the same.
    {"roster 'C:\\\t", "", "", "roster|C:\\X", "f"},
    {"roster summ\t", "roster|summary.txt|X", "roster|summary.txt|X", "roster|summary.txt|X", ""},
    {"roster A:\\\\do\t", "roster|A:\\docs\\X", "roster|A:\\docs\\X", "roster|A:\\docs\\|X", ""},
    {"branchkit us\t", "branchkit|use|X", "branchkit|use|X", "branchkit|use|X", ""},
    {"hop my\t", "hop|My Long FolderX", "hop|My Long FolderX", "hop|My Long Folder|X", ""},
    {"hop Pr\t", "hop|ProjectsX", "hop|ProjectsX", "hop|Projects|X", ""},
    {"hop 'Old\t", "hop|Old LettersX", "hop|Old LettersX", "hop|Old Letters|X", ""},
    {"hop R\xc3\xa9\t", "hop|R\xc3\xa9sum\xc3\xa9 filesX", "hop|R\xc3\xa9sum\xc3\xa9 filesX",
     "hop|R\xc3\xa9sum\xc3\xa9 files|X", ""},
    {"hop su\t", "hop|subX", "hop|subX", "", ""},
    // Inside quotes, where zsh takes the quote out of the line it hands
    // on: a directory part, a blank, a backslash just before the cursor
    // (which fish takes doubled, as before a closing quote).
    {"hop 'c:\\sub\\de\t", "hop|c:\\sub\\deepX", "hop|c:\\sub\\deepX", "hop|c:\\sub\\deep|X", ""},
    {"hop 'my Lo\t", "hop|My Long FolderX", "hop|My Long FolderX", "hop|My Long Folder|X", ""},
    {"hop 'sub\\\t", "hop|sub\\deepX", "hop|sub\\deepX", "", ""},
    {"hop 'sub\\\\\t", "", "", "hop|sub\\deep|X", ""},
};

// Runs the shell on a new terminal in cwd with the environment of
// run_script, types the lines and gives what t printed, one a line.
std::string on_terminal(const harness::Machine& m, const std::string& cwd,
                        const std::vector<std::string>& argv, const std::vector<std::string>& lines,
                        size_t expected) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    clearenv();
    setenv("PATH", (harness::bindir() + ":/usr/bin:/bin").c_str(), 1);
    setenv("BRANCHKIT_HOME", m.home().c_str(), 1);
    setenv("HOME", m.path("user").c_str(), 1);
    setenv("TMPDIR", m.path("tmp").c_str(), 1);
    setenv("TERM", "xterm", 1);
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C.UTF-8", 1);  // as a user's terminal: names beyond ASCII are typed
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  for (const std::string& l : lines)
    if (write(master, l.data(), l.size()) != static_cast<ssize_t>(l.size())) break;
  // Reads until t has printed every case, or ten seconds have passed.
  std::string seen, found;
  size_t count = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count < expected && std::chrono::steady_clock::now() < until) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    found.clear();
    count = 0;
    for (size_t at = seen.find("<<"); at != std::string::npos; at = seen.find("<<", at + 2)) {
      size_t end = seen.find(">>", at);
      if (end == std::string::npos) break;
      found += seen.substr(at + 2, end - at - 2) + "\n";
      count++;
    }
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(master);
  return found;
}

TEST(ShellInit, CompletionOnATerminal) {
  harness::Machine m;
  std::string c = completion_drives(m);
  harness::make_dirs(c + "/Projects");
  harness::make_dirs(c + "/Old Letters");
  harness::make_dirs(c + "/Notes box");
  harness::make_dirs(c + "/R\xc3\xa9sum\xc3\xa9 files");
  harness::write_file(c + "/Notes box/list.txt", "");
  harness::make_dirs(m.path("user"));
  harness::make_dirs(m.path("tmp"));
  struct Shell {
    std::vector<std::string> argv;
    std::string rc;  // loads the functions and defines t
    char letter;     // as Typed::open names it
    const char* Typed::*expected;
  } shells_here[] = {
      {{"bash", "--norc", "--noprofile", "-i"},
       "PS1='$ '; eval \"$(branchkit shell-init bash)\"; t() { local IFS='|'; echo \"<<$*>>\"; }",
       'b',
       &Typed::bash},
      {{"zsh", "-f", "-i"},
       "PS1='$ '; autoload -Uz compinit; compinit -u -D; eval \"$(branchkit shell-init zsh)\"; "
       "t() { print -r -- \"<<${(j:|:)@}>>\" }",
       'z',
       &Typed::zsh},
      {{"fish", "--no-config", "-i"},
       "branchkit shell-init fish | source; function t; echo \"<<\"(string join '|' -- "
       "$argv)\">>\"; "
       "end",
       'f',
       &Typed::fish},
  };
  for (const Shell& s : shells_here) {
    SCOPED_TRACE(s.argv[0]);
    harness::write_file(m.path("rc"), s.rc + "\n");
    std::vector<std::string> lines{"source " + m.path("rc") + "\r"};
    std::string want;
    for (const Typed& k : typed_cases) {
      std::string expected = k.*s.expected;
      if (expected.empty()) continue;
      std::string keys = k.keys;
      size_t quote = keys.find_first_of("'\"");
      bool open = std::strchr(k.open, s.letter) != nullptr;
      std::string close = open && quote != std::string::npos ? keys.substr(quote, 1) : "";
      lines.push_back(keys + "X\x01t \x05" + close + "\r");
      want += expected + "\n";
    }
    // What Tab made runs as it stands: HOP goes there, and the shell too.
    lines.push_back("hop subw\t\r");
    lines.push_back("t $PWD\r");
    want += c + "/SUBWAY\n";
    size_t n = static_cast<size_t>(std::count(want.begin(), want.end(), '\n'));
    EXPECT_EQ(on_terminal(m, c, s.argv, lines, n), want);
    std::remove(m.home().append("/state").c_str());
  }
}

}  // namespace

namespace {

// zsh's functions loaded before compinit cannot give completion: an
// interactive shell is told how to load them; one after compinit is not.
TEST(ShellInit, ZshBeforeCompinitIsTold) {
  harness::Machine m;
  harness::make_dirs(m.path("zdot"));
  std::string env = harness::shell_env(m) + " ZDOTDIR=" + q(m.path("zdot")) +
                    " PATH=" + q(harness::bindir() + ":/usr/bin:/bin");
  std::string before = harness::sh_out(
      env + " zsh -i -c " + q("eval \"$(branchkit shell-init zsh)\"") + " 2>&1 </dev/null || true");
  EXPECT_NE(before.find("needs compinit first"), std::string::npos) << before;
  std::string after = harness::sh_out(
      env + " zsh -i -c " +
      q("autoload -Uz compinit; compinit -u -D; eval \"$(branchkit shell-init zsh)\"") +
      " 2>&1 </dev/null || true");
  EXPECT_EQ(after.find("needs compinit first"), std::string::npos) << after;
}

}  // namespace
