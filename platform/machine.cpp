#include "platform/machine.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/checked.h"
#include "platform/names.h"

namespace dos::detail {

void (*fatal_hook)(const std::string& message) = nullptr;
bool start_anywhere = false;
bool table_only = false;

static std::string program_name() {
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name.empty() ? "branchkit" : name;
}

static void say(const std::string& message) {
  std::string line = program_name() + ": " + message + "\n";
  if (::write(2, line.data(), line.size()) < 0) {
    // Nothing more can be said.
  }
}

void fatal(const std::string& message) {
  if (fatal_hook != nullptr) fatal_hook(message);
  // A failure while the drives are written on the way out is said too,
  // and ends the run at once.
  static bool failing = false;
  if (!failing) {
    failing = true;
    console_finish(false);
    say(message);
    flush_drives();
  } else {
    say(message);
  }
  _exit(2);
}

volatile sig_atomic_t caught = 0;

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

void on_signal(int sig) {
  if (!caught) caught = sig;
}

[[noreturn]] void reraise(int sig) {
  raise_default(sig);
  _exit(128 + sig);
}

void save_state();

void end_of_run() {
  flush_drives();
  report_unentered();
  console_finish(true);
  if (machine_loaded()) save_state();
  if (caught) reraise(caught);
}

}  // namespace

void ending_signals(sigset_t* set) {
  sigemptyset(set);
  for (int sig : kEndingSignals) sigaddset(set, sig);
}

void raise_default(int sig) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
}

void prepare_end() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act = {};
    act.sa_handler = on_signal;
    // Not restarted: a write of the output that waits for its reader ends,
    // and the run with it. Every other call that may wait is tried again.
    act.sa_flags = 0;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
  atexit(end_of_run);
}

void end_by_signal(int sig) {
  flush_drives();
  console_finish(false);
  reraise(sig);
}

void flush_drives() {
  if (!machine_loaded()) return;
  for (DriveSlot& s : machine().slots)
    if (s.drive) s.drive->finish();
}

namespace {

Machine* the_machine = nullptr;
std::string loaded_state;  // the state file's text as this run found it

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole text of a file, read without a stream: a run reads the drive
// table and the state before anything else, and a stream would set up its
// locale machinery for them.
std::string read_text(const std::string& path, bool* found) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *found = fd >= 0;
  if (fd < 0) return text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The lines of a text as std::getline gives them: split at each newline,
// the last one kept where no newline ends it.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(text, pos, nl - pos);
    pos = nl + 1;
  }
  return lines;
}

std::string home_dir() {
  const char* h = getenv("HOME");
  if (h != nullptr && *h == '/') return h;
  struct passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  fatal("cannot tell the home directory (HOME is not set)");
}

std::string machine_dir() {
  const char* h = getenv("BRANCHKIT_HOME");
  if (h != nullptr && *h != '\0') return h;
  const char* x = getenv("XDG_CONFIG_HOME");
  if (x != nullptr && *x == '/') return std::string(x) + "/branchkit";
  return home_dir() + "/.config/branchkit";
}

// Replaces file by one holding text, whole or not at all: written to a
// temporary file beside it, then renamed over it. 0, or the errno of the
// step that failed (not of the clean-up after it).
int write_atomically(const std::string& file, const std::string& text) {
  std::string tmp = file + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int err = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    err = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) ::unlink(tmp.c_str());
  return err;
}

// Makes the machine's folder where it is missing, with the folders above
// it: on a fresh account not even ~/.config may exist yet.
void make_machine_dir(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1))
    ::mkdir(dir.substr(0, slash).c_str(), 0777);
  ::mkdir(dir.c_str(), 0777);
}

// The physical form of a host path, without links; "" if it does not exist.
std::string physical(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string s = r;
  free(r);
  return s;
}

void set_drive(Machine& m, int d, const std::string& host, const std::string& where) {
  struct stat st;
  DriveSlot& s = m.slots[d];
  if (stat(host.c_str(), &st) != 0) {
    s.present = true;
    s.host = host;
    s.resolved = true;
    s.missing = errno == ENOENT ? "no such file" : strerror(errno);
    return;
  }
  s.present = true;
  s.image = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (!s.image && !S_ISDIR(st.st_mode))
    fatal(where + ": drive " + std::string(1, static_cast<char>('A' + d)) + ": " + host +
          " is neither a folder, an image file nor a block device");
  s.host = host;
  s.resolved = s.image;
}

}  // namespace

// The directory a host path below a host drive's root names ("/A/B"),
// found part by part by the host names, so that it is the folder meant
// whatever the aliases are. Where a part is missing or cannot be entered,
// the deepest directory reached, and *whole is false.
static std::shared_ptr<Dir> host_dir(int d, const std::string& rel, bool* whole) {
  std::shared_ptr<Dir> dir = root_of(d);
  *whole = true;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    size_t i = 0;
    while (i < dir->entries.size() &&
           (dir->entries[i].gone || dir->entries[i].host != part || dir->entries[i].name[0] == '.'))
      i++;
    std::shared_ptr<Dir> sub = i < dir->entries.size() ? subdir(d, dir, i) : nullptr;
    if (!sub) {
      *whole = false;
      break;
    }
    dir = sub;
  }
  return dir;
}

static size_t full_length(const Dir& dir) { return 2 + (dir.path.empty() ? 1 : dir.path.size()); }

namespace {

// Whether the host folder root holds path, or is it.
bool holds(const std::string& root, const std::string& path) {
  return root == "/" || path == root || path.rfind(root + "/", 0) == 0;
}

void apply_start_rule(Machine& m) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    // The companion works from a folder removed under it too; the state
    // keeps what this run cannot tell.
    if (start_anywhere) {
      m.start = m.last_start;
      return;
    }
    fatal(std::string("cannot read the working directory: ") + strerror(errno));
  }
  m.start = buf;
  bool from_host = !m.had_state || m.start != m.last_start;
  if (m.had_state && m.slots[m.current].present && m.slots[m.current].image) from_host = false;
  if (m.had_state && (!m.slots[m.current].present || !m.slots[m.current].missing.empty()))
    from_host = true;
  if (!from_host) return;
  int best = -1;
  size_t best_len = 0;
  for (int d = 0; d < 26; d++) {
    DriveSlot& s = m.slots[d];
    if (!s.present || s.image || !s.missing.empty()) continue;
    const std::string& root = resolve(s);
    if (holds(root, m.start) && (best < 0 || root.size() > best_len)) {
      best = d;
      best_len = root.size();
    }
  }
  if (best < 0) {
    // A first run outside every host drive starts on C: when C: is an image.
    if (!m.had_state && m.slots[2].present && m.slots[2].image) {
      m.current = 2;
      return;
    }
    if (start_anywhere) return;
    fatal("the working directory " + m.start + " lies in no drive of the drive table");
  }
  std::string rel = m.slots[best].host == "/" ? m.start : m.start.substr(best_len);
  bool whole = false;
  std::shared_ptr<Dir> dir = host_dir(best, rel, &whole);
  if (!whole) {
    if (start_anywhere) return;
    fatal("the working directory " + m.start + " cannot be reached from drive " +
          std::string(1, static_cast<char>('A' + best)) + ":");
  }
  if (full_length(*dir) > static_cast<size_t>(MAXFULLPATH)) {
    if (start_anywhere) return;
    fatal("the working directory " + m.start + " is too deep for a DOS path (over " +
          std::to_string(MAXFULLPATH) + " characters)");
  }
  m.current = best;
  m.slots[best].cwd = dir->path;
  m.slots[best].cwd_dir = dir;
}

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

void save_state() {
  Machine& m = *the_machine;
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
  std::string file = m.home + "/state";
  // A state the file holds already is not written again: replacing the
  // file costs the file system a journal commit, on every run.
  if (!m.had_state || text != loaded_state) {
    make_machine_dir(m.home);
    if (int err = write_atomically(file, text); err != 0) {
      // What the run did to the drives stands; where it leaves the current
      // directories is lost, and the run says so.
      say("cannot save the machine state in " + file + ": " + strerror(err));
      _exit(2);
    }
  }
  // The folder is written with "/." after it (the root as "/."): a shell
  // takes the file whole, and command substitution, which drops newlines at
  // the end, cannot cut a folder named with one to another's name.
  if (!shell_dir.empty()) {
    std::ofstream f(cdfile, std::ios::binary | std::ios::trunc);
    f << shell_dir << (shell_dir.back() == '/' ? "." : "/.");
  }
}

}  // namespace

void parse_drive_table(Machine& m, const std::string& text, const std::string& file) {
  int n = 0;
  struct stat images[26] = {};  // the files of the image drives so far, by drive
  for (const std::string& line : lines_of(text)) {
    n++;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::string where = file + ":" + std::to_string(n);
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(t[0])));
    if (t.size() < 4 || letter < 'A' || letter > 'Z' || t[1] != ':' ||
        (t[2] != ' ' && t[2] != '\t'))
      fatal(where + ": expected a drive letter, a colon, blanks and a host path: " + t);
    std::string host = trim(t.substr(2));
    // Options before the path: "--partition N", a partition of a disk image;
    // "--codepage N", the code page of an image's 8.3 names (850 or 437).
    int partition = 0, codepage = 850;
    while (host.compare(0, 2, "--") == 0) {
      size_t sp = host.find_first_of(" \t");
      std::string option = host.substr(0, sp);
      size_t at = sp == std::string::npos ? sp : host.find_first_not_of(" \t", sp);
      size_t end = at == std::string::npos ? at : host.find_first_of(" \t", at);
      std::string number = at == std::string::npos ? "" : host.substr(at, end - at);
      bool digits = !number.empty() && number.size() <= 3 &&
                    number.find_first_not_of("0123456789") == std::string::npos;
      int value = digits ? std::stoi(number) : 0;
      if (option == "--partition" && value > 0)
        partition = value;
      else if (option == "--codepage" && (value == 850 || value == 437))
        codepage = value;
      else
        fatal(where + ": " + option + " takes " +
              (option == "--codepage" ? "850 or 437" : "a partition number from 1 on") + ": " + t);
      host = end == std::string::npos ? "" : trim(host.substr(end));
    }
    if (host.empty() || host[0] != '/') fatal(where + ": the host path must be absolute: " + host);
    int d = letter - 'A';
    if (m.slots[d].present) fatal(where + ": drive " + std::string(1, letter) + ": is given twice");
    set_drive(m, d, host, where);
    m.slots[d].partition = partition;
    m.slots[d].codepage = codepage;
    if (partition > 0 && m.slots[d].missing.empty() && !m.slots[d].image)
      fatal(where + ": drive " + std::string(1, letter) + ": --partition names a partition of " +
            "a disk image, and " + host + " is a folder");
    // One volume is one drive, however its path is spelt: two drives of one
    // image only on two partitions of it.
    if (m.slots[d].image && ::stat(host.c_str(), &images[d]) == 0) {
      for (int o = 0; o < 26; o++)
        if (o != d && m.slots[o].present && m.slots[o].image &&
            images[o].st_dev == images[d].st_dev && images[o].st_ino == images[d].st_ino &&
            (m.slots[o].partition == partition || m.slots[o].partition == 0 || partition == 0))
          fatal(where + ": drive " + std::string(1, letter) + ": " + host +
                (partition > 0 ? " partition " + std::to_string(partition) : std::string()) +
                " is the image of drive " + std::string(1, static_cast<char>('A' + o)) +
                ": already");
    }
  }
}

[[noreturn]] static void bad_line(const std::string& where) {
  fatal(where +
        ": this line of the machine state cannot be read (remove the file to start afresh)");
}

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

bool machine_loaded() { return the_machine != nullptr; }

Machine& machine() {
  if (the_machine != nullptr) return *the_machine;
  the_machine = new Machine;
  Machine& m = *the_machine;
  m.home = machine_dir();
  // A machine folder named by BRANCHKIT_HOME must be there: a mistyped one
  // would otherwise be a fresh default machine, C: the home folder and Z:
  // the whole system, for tools that delete.
  const char* named = getenv("BRANCHKIT_HOME");
  struct stat home_st;
  if (named != nullptr && *named != '\0' &&
      (::stat(m.home.c_str(), &home_st) != 0 || !S_ISDIR(home_st.st_mode)))
    fatal("BRANCHKIT_HOME names no folder: " + m.home + "; make it with mkdir -p '" + m.home +
          "', or unset BRANCHKIT_HOME for the default machine");
  bool found = false;
  std::string table_file = m.home + "/drives";
  std::string table = read_text(table_file, &found);
  if (found) {
    parse_drive_table(m, table, table_file);
  } else {
    set_drive(m, 2, home_dir(), "the default drive table");
    set_drive(m, 25, "/", "the default drive table");
  }
  std::string state_file = m.home + "/state";
  std::string state = read_text(state_file, &found);
  if (found) {
    loaded_state = state;
    parse_state(m, state, state_file);
  }
  if (table_only)
    m.keep_state = true;
  else
    apply_start_rule(m);
  prepare_end();
  return m;
}

Drive* drive_of(int d) {
  if (d < 0 || d >= 26) return nullptr;
  DriveSlot& s = machine().slots[d];
  if (!s.present) return nullptr;
  if (!s.missing.empty())
    fatal("drive " + std::string(1, static_cast<char>('A' + d)) + ": is not available (" + s.host +
          ": " + s.missing + "); branchkit unmount " + std::string(1, static_cast<char>('A' + d)) +
          ": takes it out of the table");
  if (!s.drive)
    s.drive = checked(s.image ? open_fat_drive(s.host, s.partition, s.codepage)
                              : open_host_drive(resolve(s)));
  return s.drive.get();
}

std::shared_ptr<Dir> root_of(int d) {
  DriveSlot& s = machine().slots[d];
  if (!s.root) {
    s.root = drive_of(d)->open_root();
    progress.dirs++;
    s.root->path = "";
  }
  return s.root;
}

std::shared_ptr<Dir> subdir(int d, const std::shared_ptr<Dir>& parent, size_t i) {
  DriveSlot& s = machine().slots[d];
  std::string path = parent->path + "\\" + parent->entries[i].name;
  auto it = s.dirs.find(path);
  if (it != s.dirs.end()) {
    // The same entry: a damaged image may hold two directories of one name.
    std::shared_ptr<Dir> dir = it->second.lock();
    if (dir && dir->parent == parent && dir->index == i) return dir;
  }
  std::shared_ptr<Dir> dir = drive_of(d)->open_dir(*parent, i);
  if (!dir) return nullptr;
  progress.dirs++;
  dir->parent = parent;
  dir->index = i;
  dir->path = path;
  s.dirs[path] = dir;
  // An expired weak pointer still holds its directory's memory; dropping
  // them whenever the map has doubled keeps it as small as the levels a
  // walk holds open, however many directories the walk has been through.
  static size_t sweep_at[26];
  if (s.dirs.size() >= sweep_at[d]) {
    std::erase_if(s.dirs, [](const auto& kv) { return kv.second.expired(); });
    sweep_at[d] = 2 * s.dirs.size() + 64;
  }
  s.recent.push_back(dir);
  if (s.recent.size() > 8) s.recent.pop_front();
  return dir;
}

void forget_dir(int d, const std::string& path) {
  DriveSlot& s = machine().slots[d];
  s.dirs.erase(path);
  for (auto& dir : s.recent)
    if (dir && dir->path == path) dir.reset();
}

// Finds the directory a DOS path names, or the nearest one above it that
// still exists.
static std::shared_ptr<Dir> nearest(int d, const std::string& path) {
  std::shared_ptr<Dir> dir = root_of(d);
  size_t pos = 1;
  while (pos < path.size() + 1 && !path.empty()) {
    size_t bs = path.find('\\', pos);
    if (bs == std::string::npos) bs = path.size();
    std::string part = upper(path.substr(pos, bs - pos));
    pos = bs + 1;
    size_t i = 0;
    // The one entry of that name; subdir() refuses it if it is no directory.
    while (i < dir->entries.size() &&
           (dir->entries[i].gone || part != dir->entries[i].name || part[0] == '.'))
      i++;
    if (i == dir->entries.size()) break;
    std::shared_ptr<Dir> sub = subdir(d, dir, i);
    if (!sub) break;
    dir = sub;
    if (bs == path.size()) break;
  }
  return dir;
}

std::shared_ptr<Dir> cwd_of(int d) {
  DriveSlot& s = machine().slots[d];
  if (s.cwd_dir) return s.cwd_dir;
  if (!s.image && !s.cwd_host.empty()) {
    // The folder the state names, or its nearest existing parent; within
    // the path limit, as aliases may make a DOS path longer than it was.
    bool whole = false;
    std::shared_ptr<Dir> dir = host_dir(d, s.cwd_host, &whole);
    while (dir->parent && full_length(*dir) > static_cast<size_t>(MAXFULLPATH)) dir = dir->parent;
    s.cwd_dir = dir;
  } else {
    s.cwd_dir = nearest(d, s.cwd);
  }
  return s.cwd_dir;
}

const std::string& resolve(DriveSlot& s) {
  if (!s.resolved) {
    s.host = physical(s.host);
    s.resolved = true;
  }
  return s.host;
}

std::string host_path(int d, const Dir& dir) {
  std::string rel;
  for (const Dir* p = &dir; p->parent; p = p->parent.get())
    rel = "/" + p->parent->entries[p->index].host + rel;
  const std::string& root = resolve(machine().slots[d]);
  if (rel.empty()) return root;
  return root == "/" ? rel : root + rel;
}

namespace {

// The table's text as it stands, the embedded default included.
std::string table_text(const Machine& m) {
  bool found = false;
  std::string text = read_text(m.home + "/drives", &found);
  if (!found)
    text =
        "# drive table: a drive letter, a colon, blanks, a host folder or image\nC: " + home_dir() +
        "\nZ: /\n";
  if (!text.empty() && text.back() != '\n') text += "\n";
  return text;
}

void write_table(const Machine& m, const std::string& text) {
  Machine check;  // the new table must read back
  parse_drive_table(check, text, m.home + "/drives");
  make_machine_dir(m.home);
  std::string file = m.home + "/drives";
  int err = write_atomically(file, text);
  if (err != 0) fatal("cannot write the drive table " + file + ": " + strerror(err));
}

// The absolute path a relative one names from the folder start, without
// "." and ".." parts: a folder as its physical path, a file as the physical
// path of its folder and its own name.
std::string absolute(const std::string& start, const std::string& rel) {
  std::string joined = start + "/" + rel;
  std::string whole = physical(joined);
  struct stat st;
  if (whole.empty() || ::stat(whole.c_str(), &st) != 0) return joined;
  if (S_ISDIR(st.st_mode)) return whole;
  size_t slash = joined.find_last_of('/');
  std::string dir = physical(joined.substr(0, slash));
  if (dir.empty()) return joined;
  return (dir == "/" ? "" : dir) + joined.substr(slash);
}

bool names_drive(const std::string& line, int d) {
  std::string t = trim(line);
  return t.size() >= 2 && t[1] == ':' && toupper(static_cast<unsigned char>(t[0])) == 'A' + d;
}

}  // namespace

void mount_drive(int d, const std::string& host, int partition, int codepage) {
  Machine& m = machine();
  std::string drive = std::string(1, static_cast<char>('A' + d)) + ":";
  if (m.slots[d].present) {
    struct stat st;
    if (::stat((m.home + "/drives").c_str(), &st) != 0)
      fatal("drive " + drive +
            " is a default drive (there is no drive table yet); branchkit unmount " + drive +
            " frees it");
    fatal("drive " + drive + " is in the table already (" + resolve(m.slots[d]) + ")");
  }
  if (host.empty()) fatal("no host path given");
  char cwd[4096];
  if (host[0] != '/' && ::getcwd(cwd, sizeof cwd) == nullptr)
    fatal(host + ": a relative path needs the working directory, which cannot be read: " +
          strerror(errno));
  std::string where = host[0] == '/' ? host : absolute(cwd, host);
  // The table holds a path to the end of its line, without the blanks
  // around it: a path that would read back as another cannot be stored.
  if (where.find_first_of("\n\r") != std::string::npos || where != trim(where))
    fatal(host +
          ": a path with a line break or a blank at its end cannot stand in the drive table");
  struct stat st;
  if (::stat(where.c_str(), &st) != 0)
    fatal(
        host + ": " +
        (errno == ENOENT ? std::string("there is no such folder or image file") : strerror(errno)));
  bool image = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (!S_ISDIR(st.st_mode) && !image)
    fatal(host + " is neither a folder, an image file nor a block device");
  if (partition > 0 && !image)
    fatal(host + " is a folder; --partition names a partition of a disk image");
  // One volume is one drive: two drives on one volume would each cache its
  // FAT and directories and overwrite what the other wrote. Two partitions
  // of one disk are two volumes.
  for (int o = 0; o < 26; o++) {
    struct stat ost;
    const DriveSlot& other = m.slots[o];
    if (image && other.present && other.image && ::stat(other.host.c_str(), &ost) == 0 &&
        ost.st_dev == st.st_dev && ost.st_ino == st.st_ino &&
        (other.partition == partition || other.partition == 0 || partition == 0))
      fatal(host + " is drive " + std::string(1, static_cast<char>('A' + o)) + ": already; " +
            (partition == 0 && other.partition == 0
                 ? "an image can be one drive only"
                 : "a volume can be one drive only (name each partition of a disk with "
                   "--partition N)"));
  }
  std::string text = table_text(m) + drive + " " +
                     (partition > 0 ? "--partition " + std::to_string(partition) + " " : "") +
                     (codepage != 850 ? "--codepage " + std::to_string(codepage) + " " : "") +
                     where + "\n";
  Machine check;
  parse_drive_table(check, text, m.home + "/drives");
  // An image must be a FAT volume that can be read.
  if (check.slots[d].image)
    checked(open_fat_drive(check.slots[d].host, check.slots[d].partition, check.slots[d].codepage))
        ->open_root();
  write_table(m, text);
  // A folder mounted around the one this run started in, nearer to it than
  // every other drive's root, is the drive that folder lies in from now on:
  // the next run from there picks its drive and directory afresh instead of
  // going on from the state this run found.
  std::string root = S_ISDIR(st.st_mode) ? physical(where) : "";
  bool nearest = !root.empty() && holds(root, m.start);
  for (int o = 0; nearest && o < 26; o++)
    if (m.slots[o].present && !m.slots[o].image) {
      const std::string& other = resolve(m.slots[o]);
      nearest = other.size() < root.size() || !holds(other, m.start);
    }
  if (nearest) m.start.clear();
}

void unmount_drive(int d) {
  Machine& m = machine();
  if (!m.slots[d].present)
    fatal("drive " + std::string(1, static_cast<char>('A' + d)) + ": is not in the table");
  std::string text;
  for (const std::string& line : lines_of(table_text(m)))
    if (!names_drive(line, d)) text += line + "\n";
  write_table(m, text);
}

}  // namespace dos::detail
