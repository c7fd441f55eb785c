// branchkit: the companion command that serves the machine the utilities
// run on: its drive table, its current drive and directories, and the
// shell functions that let a utility change the shell's own directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "platform/machine.h"

namespace {

int usage() {
  dos::printf(
      "Usage:  branchkit drives              show the drives and their current directories\n"
      "        branchkit mount X: PATH       make a host folder or FAT image drive X:\n"
      "        branchkit unmount X:          take drive X: out of the table\n"
      "        branchkit use X:[\\PATH]       make X: (and PATH on it) current\n"
      "        branchkit shell-init SHELL    print hop, burrow and scatter functions\n"
      "                                      for bash, zsh or fish\n");
  return 1;
}

// "X:" or "x:" names a drive; -1 otherwise.
int drive_letter(const char* s) {
  if (s == nullptr || s[0] == '\0' || s[1] != ':') return -1;
  int c = toupper(static_cast<unsigned char>(s[0]));
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

// The drive an argument that must be just "X:" names; a word that is not
// one ends the run with a message and the usage screen's exit code.
int drive_argument(const char* s) {
  int d = drive_letter(s);
  if (d >= 0 && s[2] == '\0') return d;
  std::fprintf(stderr, "branchkit: %s is not a drive letter (give A: to Z:)\n", s);
  std::exit(1);
}

int drives() {
  dos::detail::Machine& m = dos::detail::machine();
  for (int d = 0; d < 26; d++) {
    dos::detail::DriveSlot& s = m.slots[d];
    if (!s.present) continue;
    dos::detail::resolve(s);
    char cwd[4] = {static_cast<char>('A' + d), ':', '\\', '\0'};
    char dir[dos::MAXDIR] = "";
    // The current directory of an image is shown once the image is read.
    std::string where = s.image && !s.drive
                            ? std::string(cwd) + (s.cwd.empty() ? "" : s.cwd.substr(1))
                            : (dos::getcurdir(d + 1, dir), std::string(cwd) + dir);
    dos::printf("%c %c: %-6s %-40s %s\n", d == m.current ? '*' : ' ', 'A' + d,
                s.image ? "image" : "folder", s.host.c_str(), where.c_str());
  }
  return 0;
}

// A drive or directory that is not there is a platform failure, as for
// unmount: exit code 2, nothing changed.
int use(const char* arg) {
  int d = drive_letter(arg);
  if (d < 0) {
    std::fprintf(stderr, "branchkit: %s does not start with a drive letter (A: to Z:)\n", arg);
    return 1;
  }
  dos::detail::Machine& m = dos::detail::machine();
  if (!m.slots[d].present)
    dos::detail::fatal("drive " + std::string(1, static_cast<char>('A' + d)) +
                       ": is not in the table");
  if (arg[2] != '\0' && dos::chdir(arg) != 0)
    dos::detail::fatal(std::string(arg) + ": no such directory");
  dos::setdisk(d);
  return 0;
}

// A function per utility that runs it and then follows the directory it
// leaves current, which the utility writes into BRANCHKIT_CDFILE. The shell
// changes directory only when that is another directory than its own, so a
// shell standing in a folder reached through a link keeps its path when the
// utility stays put. The helpers run as commands, past any alias or function
// of the same name, and under set -e a failing utility does not stop the
// function before its clean-up.
int shell_init(const char* shell) {
  static const char* const tools[] = {"hop", "burrow", "scatter"};
  std::string sh = shell == nullptr ? "" : shell;
  if (sh == "bash" || sh == "zsh") {
    for (const char* t : tools)
      dos::printf(
          "%s() {\n"
          "  local __bk_f __bk_d __bk_rc=0\n"
          "  __bk_f=$(command mktemp) || return\n"
          "  BRANCHKIT_CDFILE=\"$__bk_f\" command %s \"$@\" || __bk_rc=$?\n"
          "  __bk_d=$(command cat -- \"$__bk_f\")\n"
          "  command rm -f -- \"$__bk_f\"\n"
          "  if [ -n \"$__bk_d\" ] && ! [ \"$__bk_d\" -ef . ]; then cd -- \"$__bk_d\" || :; fi\n"
          "  return $__bk_rc\n"
          "}\n",
          t, t);
    return 0;
  }
  if (sh == "fish") {
    for (const char* t : tools)
      dos::printf(
          "function %s\n"
          "    set -l __bk_f (command mktemp); or return\n"
          "    env BRANCHKIT_CDFILE=$__bk_f %s $argv\n"
          "    set -l __bk_rc $status\n"
          "    set -l __bk_d (command cat -- $__bk_f)\n"
          "    command rm -f -- $__bk_f\n"
          "    if test -n \"$__bk_d\"; and test \"$__bk_d\" != (builtin pwd -P)\n"
          "        cd -- $__bk_d\n"
          "    end\n"
          "    return $__bk_rc\n"
          "end\n",
          t, t);
    return 0;
  }
  std::fprintf(stderr, "branchkit: shell-init knows bash, zsh and fish\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  dos::detail::start_anywhere = true;
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "drives" && argc == 2) return drives();
  if (cmd == "mount" && argc == 4) {
    dos::detail::mount_drive(drive_argument(argv[2]), argv[3]);
    return 0;
  }
  if (cmd == "unmount" && argc == 3) {
    dos::detail::unmount_drive(drive_argument(argv[2]));
    return 0;
  }
  if (cmd == "use" && argc == 3) return use(argv[2]);
  if (cmd == "shell-init" && argc == 3) return shell_init(argv[2]);
  return usage();
}
