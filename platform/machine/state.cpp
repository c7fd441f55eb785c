// The machine state: the current drive, each drive's current directory and
// the folder the last run started in, read at the start of a run and saved
// at its end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/machine.h"
#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

// The current directory of a host drive as its host path below the root
// ("/A/B"), "" for the root; "" too where a name holds a newline, which a
// line of the state cannot: the DOS path stands alone then.
std::string host_cwd(int d, const DriveSlot& s) {
  if (!s.cwd_dir) return s.cwd_host;
  std::string root = s.host == "/" ? "" : s.host;
  std::string full = host_path(d, *s.cwd_dir);
  std::string rel = full.substr(root.size());
  return rel.find('\n') == std::string::npos ? rel : "";
}

[[noreturn]] void bad_line(const std::string& where) {
  fatal(where +
        ": this line of the machine state cannot be read (remove the file to start afresh)");
}

}  // namespace

std::string loaded_state;  // the state file's text as this run found it

void parse_state(Machine& m, const std::string& text, const std::string& file) {
  int n = 0;
  m.had_state = true;
  for (const std::string& line : lines_of(text)) {
    n++;
    if (line.empty()) continue;
    std::string where = file + ":" + std::to_string(n);
    if (line.compare(0, 8, "current ") == 0 && line.size() == 9 && line[8] >= 'A' &&
        line[8] <= 'Z') {
      m.current = line[8] - 'A';
    } else if (line.compare(0, 4, "cwd ") == 0 && line.size() >= 7 && line[4] >= 'A' &&
               line[4] <= 'Z' && line[5] == ' ' && line[6] == '\\') {
      std::string cwd = line.substr(6);
      // No run makes a current directory beyond the path limit.
      if (2 + cwd.size() > static_cast<size_t>(MAXFULLPATH)) bad_line(where);
      m.slots[line[4] - 'A'].cwd = cwd == "\\" ? "" : cwd;
    } else if (line.compare(0, 5, "host ") == 0 && line.size() >= 8 && line[5] >= 'A' &&
               line[5] <= 'Z' && line[6] == ' ' && line[7] == '/') {
      m.slots[line[5] - 'A'].cwd_host = line.substr(7);
    } else if (line.compare(0, 6, "start ") == 0) {
      m.last_start = line.substr(6);
    } else {
      bad_line(where);
    }
  }
}

// The machine's file "volumes": for each image drive, the record its last
// run left of it (Drive::seal), which lets the next run that writes there
// skip the check of the whole volume when the image is as that run left it.
// Only a cache: a file that is missing, damaged or not written costs the
// check, nothing else.
namespace {
std::string loaded_seals;
}  // namespace

void load_seals(Machine& m) {
  bool found = false;
  // One line of a few hundred bytes for each of at most 26 drives: a file
  // far longer is no record of this suite's, and is read no further (and
  // written anew at the end).
  constexpr size_t kMost = 64 * 1024;
  loaded_seals = read_text(m.home + "/volumes", &found, kMost);
  for (const std::string& line : lines_of(loaded_seals))
    if (line.size() > 2 && line[0] >= 'A' && line[0] <= 'Z' && line[1] == ' ')
      m.slots[line[0] - 'A'].seal = line.substr(2);
}

static void save_seals(Machine& m) {
  std::string text;
  for (int d = 0; d < 26; d++) {
    DriveSlot& s = m.slots[d];
    if (!s.present || !s.image) continue;
    std::string seal = s.drive ? s.drive->seal() : s.seal;
    if (!seal.empty()) text += std::string(1, static_cast<char>('A' + d)) + " " + seal + "\n";
  }
  if (text == loaded_seals) return;
  // Only a cache: a record that cannot be saved costs the next run the
  // whole check of its images, and the run says so once.
  if (int err = write_atomically(m.home + "/volumes", text); err != 0)
    say("cannot save the record of the images in " + m.home + "/volumes (" + strerror(err) +
        "); the next run that writes to them checks them whole first");
}

void save_state() {
  Machine& m = machine();
  if (m.keep_state) return;
  // The shell moves to the folder written into BRANCHKIT_CDFILE, so that
  // folder, not the one this run started in, is where the next run starts:
  // a shell that comes back to where this run started (cd -) wins again.
  const char* cdfile = getenv("BRANCHKIT_CDFILE");
  DriveSlot& cur = m.slots[m.current];
  std::string shell_dir;
  if (cdfile != nullptr && *cdfile != '\0' && cur.present && !cur.image) {
    shell_dir = host_path(m.current, *cwd_of(m.current));
    m.start = shell_dir;
  }
  std::string text = "current " + std::string(1, static_cast<char>('A' + m.current)) + "\n";
  for (int d = 0; d < 26; d++) {
    const DriveSlot& s = m.slots[d];
    if (!s.present) continue;
    std::string cwd = s.cwd_dir ? s.cwd_dir->path : s.cwd;
    text += "cwd " + std::string(1, static_cast<char>('A' + d)) + " " + (cwd.empty() ? "\\" : cwd) +
            "\n";
    std::string host = s.image ? "" : host_cwd(d, s);
    if (!host.empty())
      text += "host " + std::string(1, static_cast<char>('A' + d)) + " " + host + "\n";
  }
  if (m.start.find('\n') == std::string::npos) text += "start " + m.start + "\n";
  std::string file = state_file(m.home);
  // A state the file holds already is not written again: replacing the
  // file costs the file system a journal commit, on every run.
  if (!m.had_state || text != loaded_state) {
    make_machine_dir(file.substr(0, file.rfind('/')));
    if (!m.had_state) clean_sessions(m.home);
    if (int err = write_atomically(file, text); err != 0) {
      // What the run did to the drives stands; where it leaves the current
      // directories is lost, and the run says so.
      fatal("cannot save the machine state in " + file + ": " + strerror(err));
    }
  }
  save_seals(m);
  // The folder is written with "/." after it (the root as "/."): a shell
  // takes the file whole, and command substitution, which drops newlines at
  // the end, cannot cut a folder named with one to another's name.
  if (!shell_dir.empty()) {
    std::ofstream f(cdfile, std::ios::binary | std::ios::trunc);
    f << shell_dir << (shell_dir.back() == '/' ? "." : "/.");
  }
}

void drop_cdfile() {
  const char* cdfile = getenv("BRANCHKIT_CDFILE");
  struct stat st;
  // Only the file as the shell made it: a plain, empty file of this user.
  if (cdfile != nullptr && *cdfile != '\0' && lstat(cdfile, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size == 0 && st.st_uid == geteuid())
    unlink(cdfile);
}

}  // namespace dos::detail
