// branchkit: the companion command that serves the machine the utilities
// run on: its drive table, its current drive and directories, and the
// shell functions that let a utility change the shell's own directory.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "branchkit/companion.h"
#include "platform/companion.h"
#include "platform/dos.h"

namespace companion {

int complain(int code, const std::string& message) {
  std::string line = "branchkit: " + message + "\n";
  std::fflush(stdout);
  if (::write(2, line.data(), line.size()) < 0) {
    // Nothing more can be said.
  }
  return code;
}

int usage() {
  dos::printf(
      "Usage:  branchkit drives              show the drives and their current directories\n"
      "        branchkit mount X: PATH       make a host folder or FAT image drive X:\n"
      "        branchkit mount X: DISK --partition N\n"
      "                                      make partition N of a disk image drive X:\n"
      "                                      (--whole-disk: the volume at the disk's first\n"
      "                                      sector, whatever its partition table holds;\n"
      "                                      --codepage 437: its 8.3 names in code page 437)\n"
      "        branchkit unmount X:          take drive X: out of the table\n"
      "        branchkit use X:[\\PATH]       make X: (and PATH on it) current\n"
      "        branchkit shell-init SHELL    print the shell functions and completion\n"
      "                                      for bash, zsh or fish\n"
      "        branchkit UTILITY [ARGS]      run roster, sweep, size, raze, clear,\n"
      "                                      scatter, hop or burrow\n");
  return 1;
}

// The drive an argument that must be just "X:" names; a word that is not
// one ends the run with a message and the usage screen's exit code.
int drive_argument(const char* s) {
  int d = drive_letter(s);
  if (d >= 0 && s[2] == '\0') return d;
  std::exit(complain(1, std::string(s) + " is not a drive letter (give A: to Z:)"));
}

int drives() {
  for (const dos::companion::DriveView& v : dos::companion::drives()) {
    char mark = v.current ? '*' : ' ';
    char letter = static_cast<char>('A' + v.drive);
    if (!v.missing.empty()) {
      dos::printf("%c %c: %-6s %-40s %s\n", mark, letter, "absent", v.host.c_str(),
                  ("not available: " + v.missing).c_str());
      continue;
    }
    std::string host = v.host;
    if (v.partition > 0) host += " (partition " + std::to_string(v.partition) + ")";
    if (v.partition < 0) host += " (whole disk)";
    if (v.codepage != 850) host += " (code page " + std::to_string(v.codepage) + ")";
    if (v.kind == "exFAT") host += " (exFAT)";
    dos::companion::show_codepage(v.image ? v.codepage : 0);
    dos::printf("%c %c: %-6s %-40s %s\n", mark, letter, v.image ? "image" : "folder", host.c_str(),
                v.cwd.c_str());
  }
  return 0;
}

// A drive or directory that is not there is a platform failure, as for
// unmount: exit code 2, nothing changed.
int use(const char* arg) {
  int d = drive_letter(arg);
  if (d < 0) {
    return complain(1, std::string(arg) + " does not start with a drive letter (A: to Z:)");
  }
  if (!dos::companion::present(d))
    dos::companion::fail("drive " + std::string(1, static_cast<char>('A' + d)) +
                         ": is not in the table");
  // A drive alone is reached too: one whose folder or image is gone, or
  // holds no volume, fails as a directory on it would.
  std::string where = arg[2] != '\0' ? std::string(arg) : std::string(arg) + ".";
  if (dos::chdir(where.c_str()) != 0)
    dos::companion::fail(std::string(arg) + ": no such directory");
  dos::setdisk(d);
  return 0;
}

// The suite's own folder of utilities, beside the folder of this program,
// ending in a slash; "" when this program cannot tell where it lies (errno
// says why).
std::string utility_dir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1) + BRANCHKIT_BIN_TO_LIBEXEC "/";
}

// Runs the utility named argv[0] with the arguments after it, from the
// suite's own folder beside the folder of this program: there every utility
// has its name, where clear and size are not put on PATH, as the base system
// has commands of those names. Gives -1 when argv[0] names no utility, else
// ends the run (2 when the program cannot be started).
int run_utility(char** argv) {
  bool known = false;
  for (const char* u : utilities) known = known || std::strcmp(argv[0], u) == 0;
  if (!known) return -1;
  std::string path = utility_dir();
  if (path.empty()) {
    return complain(2, std::string("cannot tell where this program lies: ") + std::strerror(errno));
  }
  path += argv[0];
  std::fflush(stdout);
  execv(path.c_str(), argv);
  return complain(2, path + ": " + std::strerror(errno));
}

}  // namespace companion

using namespace companion;

int companion_main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (int ran = run_utility(argv + 1); ran >= 0) return ran;
  std::string cmd = argv[1];
  if (cmd == "--version" && argc == 2) {
    dos::printf("branchkit %s\n", BRANCHKIT_VERSION);
    return 0;
  }
  // The machine as the command needs it: unmount reads the table alone (a
  // drive to take out may be gone), completion leaves the state as it was.
  using dos::companion::Use;
  dos::companion::load(cmd == "unmount"    ? Use::table
                       : cmd == "complete" ? Use::completion
                                           : Use::anywhere);
  if (cmd == "drives" && argc == 2) return drives();
  if (cmd == "mount" && argc == 4) {
    dos::companion::mount(drive_argument(argv[2]), argv[3]);
    return 0;
  }
  if (cmd == "mount" && argc >= 5 && argc <= 8) {
    // Options after the path: --partition N or --whole-disk, --codepage 850|437.
    int partition = 0, codepage = 850;
    for (int i = 4; i < argc; i++) {
      if (strcmp(argv[i], "--whole-disk") == 0 && partition == 0) {
        partition = -1;
        continue;
      }
      const char* n = i + 1 < argc ? argv[i + 1] : "";
      bool number =
          n[0] >= '1' && n[0] <= '9' && strspn(n, "0123456789") == strlen(n) && strlen(n) <= 3;
      if (strcmp(argv[i], "--partition") == 0 && number && partition == 0) {
        partition = atoi(n);
      } else if (strcmp(argv[i], "--codepage") == 0 &&
                 (strcmp(n, "850") == 0 || strcmp(n, "437") == 0)) {
        codepage = atoi(n);
      } else {
        return complain(1, std::string(argv[i]) + " " + n +
                               ": --partition takes a number from 1 on, --codepage 850 or 437; "
                               "--whole-disk takes none");
      }
      i++;
    }
    dos::companion::mount(drive_argument(argv[2]), argv[3], partition, codepage);
    return 0;
  }
  if (cmd == "unmount" && argc == 3) {
    dos::companion::unmount(drive_argument(argv[2]));
    return 0;
  }
  if (cmd == "use" && argc == 3) return use(argv[2]);
  if (cmd == "shell-init" && argc == 3) return shell_init(argv[2]);
  if (cmd == "complete") return complete(argc, argv);
  if ((cmd == "--help" || cmd == "-h") && argc == 2) {
    usage();
    return 0;
  }
  // A word that is no subcommand is told apart from a command line of a
  // subcommand that does not fit it.
  static const char* const known[] = {"drives",     "mount",    "unmount",  "use",
                                      "shell-init", "complete", "--version"};
  bool is_known = false;
  for (const char* k : known) is_known = is_known || cmd == k;
  if (!is_known) {
    int code = complain(2, "no command '" + cmd + "'");
    usage();
    return code;
  }
  return usage();
}
