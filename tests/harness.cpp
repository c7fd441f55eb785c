/*
 * Gives tests throwaway machines, disks and child processes. A Machine is a temporary folder with
 * a drive table and a saved state, and its run() starts a program there with a fixed environment
 * and collects its output and exit code. Disk puts a host folder, a FAT image or an exFAT card
 * behind one interface. Host folders and FAT images change at once, while card changes wait in a
 * queue that ready() applies before anything looks at the card. The shell helpers build and
 * inspect images with outside tools, and the functions at the end drive a program through pipes
 * while it is still running.
 */
#include "tests/harness.h"

#include "tests/cards.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace harness {

std::string bindir() { return BRANCHKIT_BIN_DIR; }

Machine::Machine() {
  std::string tmpl = (fs::temp_directory_path() / "branchkit-test-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  fs::create_directory(home());
}

Machine::~Machine() {
  // Make everything removable again: tests leave read-only files behind.
  std::error_code ec;
  // A folder gets its owner permissions while the iterator stands on it, before the increment
  // descends into it, so an unreadable folder can still be entered and emptied.
  for (auto it = fs::recursive_directory_iterator(dir_, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions through a link would change its target, which may lie outside this
    // folder.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dir_, ec);
}

std::string Machine::path(const std::string& rel) const { return dir_ + "/" + rel; }

void Machine::drive(char letter, const std::string& hostpath) {
  // The table grows with each call and the whole file is rewritten, so drives stay in the order
  // they were added. drive('C', "/t/c") adds the line "C: /t/c".
  table_ += std::string(1, letter) + ": " + hostpath + "\n";
  write_file(home() + "/drives", table_);
}

void Machine::drives_file(const std::string& text) {
  // Replaces the drives added so far; a later drive() appends to this text, which should therefore
  // end in a newline.
  table_ = text;
  write_file(home() + "/drives", table_);
}

std::string Machine::state() const {
  std::string p = home() + "/state";
  // A state that was never saved reads the same as an empty one.
  return exists(p) ? read_file(p) : "";
}

namespace {

// The rest of the state's first line that starts with key, or "".
std::string state_value(const Machine& m, const std::string& key) {
  // The key carries its own trailing blank: with "cwd A " the line "cwd A \WORK" gives "\WORK".
  std::istringstream in(m.state());
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  return "";
}

}  // namespace

std::string current(const Machine& m) { return state_value(m, "current "); }

std::string cwd(const Machine& m, char drive) {
  return state_value(m, std::string("cwd ") + drive + " ");
}

// Each place is a letter, a colon and a path: "A:\WORK" gives "current A" and "cwd A \WORK". The
// state is overwritten, so a drive named in neither argument loses its saved directory. A string
// shorter than two characters makes substr(2) throw.
void use(const Machine& m, const std::string& where, const std::vector<std::string>& others) {
  std::vector<std::string> dirs{where};
  dirs.insert(dirs.end(), others.begin(), others.end());
  std::string text = "current " + where.substr(0, 1) + "\n";
  for (const std::string& d : dirs) text += "cwd " + d.substr(0, 1) + " " + d.substr(2) + "\n";
  write_file(m.home() + "/state", text);
}

namespace {

// Everything a file descriptor's file holds, from its start.
std::string read_fd(int fd) {
  std::string text;
  char buf[65536];
  // pread() keeps its own position. The child shares the descriptor's file offset and leaves it
  // after its last write, so a plain read() would start there and miss the output.
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// Runs argv in cwd with env; feeds input; collects stdout and stderr.
Result spawn(const std::string& cwd, const std::vector<std::string>& argv,
             const std::vector<std::string>& env, const std::string& input) {
  Result r;
  // Files in the temporary folder, removed at once: only their descriptors
  // are used.
  auto temp = [](const char* what) {
    std::string name = (fs::temp_directory_path() / what).string() + "-XXXXXX";
    int fd = mkstemp(name.data());
    if (fd >= 0) unlink(name.c_str());
    return fd;
  };
  int out = temp("branchkit-out"), err = temp("branchkit-err"), in = temp("branchkit-in");
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("mkstemp failed");
  // Input and output go through files rather than pipes, so neither side can block on a full pipe,
  // and the parent can wait for the child first and read afterwards.
  if (write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("write failed");
  // The child inherits this offset; without the rewind it would find itself at the end of its
  // input at once.
  lseek(in, 0, SEEK_SET);
  pid_t pid = fork();
  if (pid == 0) {
    // A run of its own, without a controlling terminal: the machine's one
    // shared state, wherever the tests are started from.
    setsid();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // 126 means the folder could not be entered and 127 that the program could not be started.
    // _exit() leaves the exit handlers and stdio buffers copied from the test process alone.
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as the shell does it: SIGINT, number 2, gives 130.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_fd(out);
  r.err = read_fd(err);
  close(out);
  close(err);
  close(in);
  return r;
}

// The environment of a program run in machine m.
std::vector<std::string> env_of(const Machine& m) {
  // The list is built from scratch, so the variables of whoever runs the tests do not reach the
  // program. Only the sanitizer options are passed on, when set. UTC agrees with epoch(), which
  // reads its times as UTC.
  std::vector<std::string> env{"BRANCHKIT_HOME=" + m.home(), "HOME=" + m.home(), "TZ=UTC",
                               "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (const char* opts = getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + opts);
  if (const char* opts = getenv("UBSAN_OPTIONS"))
    env.push_back(std::string("UBSAN_OPTIONS=") + opts);
  return env;
}

}  // namespace

Result Machine::run(const std::string& cwd, const std::string& program,
                    const std::vector<std::string>& args, const std::string& keys,
                    const std::vector<std::string>& extra_env) const {
  std::vector<std::string> argv{bindir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = env_of(*this);
  // An extra variable replaces a default of the same name (TZ, PATH).
  for (const std::string& e : extra_env) {
    // The name keeps its equals sign, so "TZ=EST5" looks for "TZ=" and cannot match a longer name
    // that merely starts with TZ. Each extra entry must have the form NAME=value.
    std::string name = e.substr(0, e.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& v) {
      return v.compare(0, name.size(), name) == 0;
    });
    if (same != env.end())
      *same = e;
    else
      env.push_back(e);
  }
  return spawn(cwd, argv, env, keys);
}

// Returns while the program is still running. The caller keeps its own copies of in, out and err
// and must close them, or it never sees the end of the output; it must also collect the child with
// wait_exit().
pid_t launch(const Machine& m, const std::string& cwd, const std::string& program,
             const std::vector<std::string>& args, int in, int out, int err,
             const std::vector<int>& ignored) {
  std::vector<std::string> argv{bindir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = env_of(m);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The program holds no other end of the test's pipes.
    for (int fd = 3; fd < 1024; fd++) close(fd);
    // An ignored signal stays ignored across execve(), whereas a handler would be reset to the
    // default.
    for (int sig : ignored) signal(sig, SIG_IGN);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A pid that has already been waited for gives -1, which no exit code can be.
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int sh(const std::string& command) {
  // The shell applies these leading assignments to the first simple command only; commands after
  // && or a pipe do not get them.
  std::string full = "TZ=UTC MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + command;
  int status = system(full.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

namespace {

// Runs a command through popen; its standard output, and in *ok whether it
// exited 0.
std::string output_of(const std::string& command, bool* ok) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // In a pipeline this is the status of the last command, so one that ends in grep fails when
  // nothing matches. Standard error is not captured unless the command redirects it.
  int status = pclose(p);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

}  // namespace

std::string sh_out(const std::string& command) {
  bool ok = false;
  std::string out = output_of("TZ=UTC MTOOLS_SKIP_CHECK=1 " + command, &ok);
  // A failure is recorded but does not stop the test, and the caller still gets whatever was
  // printed. A command that may fail has to end in "; true".
  EXPECT_TRUE(ok) << "command failed: " << command;
  return out;
}

std::string q(const std::string& s) {
  std::string r = "'";
  for (char c : s) {
    // Nothing can be escaped within single quotes, so the quote is closed, an escaped one added
    // and a new one opened: it's becomes 'it'\''s'.
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

void mkfs(const std::string& image, const std::string& args, int kib) {
  // With -C mkfs.fat creates the image itself and refuses a file that exists, so an old one goes
  // first.
  unlink(image.c_str());
  std::string cmd = "mkfs.fat " + args + " " + q(image) + " " + std::to_string(kib) + " >/dev/null";
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

WholeSecondMount::WholeSecondMount(const std::string& mnt) : mnt_(mnt) {
  std::string fs = mnt + ".fs";
  make_dirs(mnt);
  // Inodes of 128 bytes have no room for fractions of a second, which is what makes this file
  // system keep whole seconds. Mounting needs root; without it, or if a step fails, mounted_ stays
  // false and no test failure is recorded.
  mounted_ = geteuid() == 0 &&
             sh("truncate -s 16M " + q(fs) + " && mkfs.ext4 -q -F -I 128 " + q(fs) +
                " 2>/dev/null && mount -o loop " + q(fs) + " " + q(mnt) + " 2>/dev/null") == 0;
}

WholeSecondMount::~WholeSecondMount() {
  // If the mount point lies in a Machine's folder, this object must be destroyed before the
  // Machine, so that the folder is not removed with the mount still on it.
  if (mounted_) sh("umount " + q(mnt_));
}

bool fsck_clean(const std::string& image, std::string* report) {
  bool ok = false;
  // With -n the check only reports and leaves the image unchanged.
  std::string out = output_of("fsck.fat -n " + q(image) + " 2>&1", &ok);
  if (report) *report = out;
  return ok;
}

void mtools(const std::string& command, const std::string& when) {
  std::string full =
      when.empty() ? command : "SOURCE_DATE_EPOCH=" + std::to_string(epoch(when)) + " " + command;
  ASSERT_EQ(sh(full), 0) << full;
}

long image_free(const std::string& image) {
  std::string line = sh_out("mdir -i " + q(image) + " ::/ | grep 'bytes free'");
  // mdir groups digits with blanks. Without them "1 457 664 bytes free" becomes
  // "1457664bytesfree", and stol() stops at the first letter.
  line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
  return std::stol(line);
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << contents;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void poke(const std::string& path, uint64_t off, const std::string& bytes) {
  // Opened without truncation or creation: the file must exist, and bytes outside the written
  // range keep their values.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(off)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A file that cannot be opened gives "", just like an empty one; use exists() to tell them apart.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat() looks at the link itself, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

long long epoch(const std::string& when) {
  struct tm tm = {};
  if (strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr)
    throw std::runtime_error("bad time " + when);
  // timegm() takes the fields as UTC whatever the local zone is: "1970-01-02 00:00:00" gives
  // 86400.
  return static_cast<long long>(timegm(&tm));
}

void set_mtime(const std::string& path, const std::string& when) {
  time_t t = static_cast<time_t>(epoch(when));
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set time of " + path);
}

std::string tree(const std::string& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory() follows them and would list a link to a folder
    // as a folder.
    if (it->is_symlink())
      lines.push_back("l " + rel);
    else if (it->is_directory())
      lines.push_back("d " + rel + "/");
    else
      lines.push_back("f " + rel + " " + std::to_string(fs::file_size(it->path())));
  }
  // The kind letter leads each line, so folders come first, then files, then links, each group by
  // path.
  std::sort(lines.begin(), lines.end());
  std::string r;
  for (const auto& l : lines) r += l + "\n";
  return r;
}

std::string upper(std::string s) {
  // toupper() is undefined for negative values, which a plain char above 127 may be.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string sorted_lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) v.push_back(line);
  std::sort(v.begin(), v.end());
  std::string r;
  for (const auto& line : v) r += line + "\n";
  return r;
}

// Members are initialised in the order the class declares them, so m must be declared before host,
// and image before letter. The minimum of 8192 KiB applies to the card alone; a FAT image is made
// with kib as given.
Disk::Disk(int kind, const std::string& mkfs_args, int kib)
    : image(kind != kHostFolder),
      card(kind == kExfatCard),
      host(m.path("c")),
      letter(image ? 'A' : 'C'),
      kib_(std::max(kib, 8192)) {
  make_dirs(host);
  m.drive('C', host);
  if (image) {
    img = m.path("a.img");
    // A card has no file yet, though drive A already points to its path; ready() makes it on first
    // need.
    if (!card) mkfs(img, mkfs_args, kib);
    m.drive('A', img);
  }
  use(std::string(1, letter) + ":\\");
}

bool no_card_here(int kind) { return kind == kExfatCard && !fuse_here(); }

std::vector<int> kinds_here(const std::vector<int>& kinds) {
  std::vector<int> here;
  for (int k : kinds)
    if (!no_card_here(k)) here.push_back(k);
  return here;
}

const char* kind_label(int kind) {
  return kind == kExfatCard ? "card" : kind == kFatImage ? "FAT image" : "host folder";
}

// Const, so that reading and running can trigger it. Whatever looks at the card's image has to
// call this first, or it misses the changes still queued in ops_.
void Disk::ready() const {
  if (!card || (built_ && ops_.empty())) return;
  if (!built_) {
    unlink(img.c_str());
    if (sh("truncate -s " + std::to_string(kib_) + "K " + q(img) + " && mkfs.exfat " + q(img) +
           " >/dev/null") != 0)
      ADD_FAILURE() << "mkfs.exfat failed";
    built_ = true;
  }
  if (ops_.empty()) return;
  std::string mnt = m.path("mnt");
  FuseMount f(img, mnt);
  // The queue is kept when mounting fails, so the next call tries again.
  if (!f.ok()) {
    ADD_FAILURE() << "cannot mount the card";
    return;
  }
  // Changes are replayed in the order they were queued. The folder of a file must already be on
  // the card through an earlier md(), since stage() creates it only in the staging area.
  for (const Op& op : ops_) {
    std::string at = mnt + "/" + op.rel;
    if (op.dir) {
      make_dirs(at);
      continue;
    }
    // The staged file is read now, not when it was queued: if one name was put twice in between,
    // both copies carry the later contents.
    sh("cp --sparse=always " + q(m.path("stage/" + op.rel)) + " " + q(at));
    if (!op.when.empty()) set_mtime(at, op.when);
  }
  // A directory's time last, once its entries are made.
  for (auto it = ops_.rbegin(); it != ops_.rend(); ++it)
    if (it->dir && !it->when.empty()) set_mtime(mnt + "/" + it->rel, it->when);
  ops_.clear();
}

void Disk::use(const std::string& where, const std::vector<std::string>& others) const {
  harness::use(m, where, others);
}

std::string Disk::current() const { return harness::current(m); }

std::string Disk::cwd(char drive) const { return harness::cwd(m, drive); }

// The result is already quoted for the shell and must not be passed through q() again.
std::string Disk::img_path(const std::string& rel) const { return q("::/" + rel); }

void Disk::md(const std::string& rel, const std::string& when) {
  if (card) {
    make_dirs(m.path("stage/" + rel));
    ops_.push_back({rel, when, true});
    return;
  }
  if (image) return mtools("mmd -i " + q(img) + " " + img_path(rel), when);
  make_dirs(host + "/" + rel);
  // Adding entries later would change the folder's time, so it is remembered here and set by run()
  // just before the program starts.
  if (!when.empty()) dirtimes_.emplace_back(host + "/" + rel, when);
}

// The two halves can also be called apart: a caller may write the file at the path stage() returns
// in its own way and then call place().
void Disk::put(const std::string& rel, const std::string& data, const std::string& when) {
  write_file(stage(rel), data);
  place(rel, when);
}

std::string Disk::stage(const std::string& rel) const {
  if (card) {
    std::string at = m.path("stage/" + rel);
    make_dirs(at.substr(0, at.rfind('/')));
    return at;
  }
  // A FAT image uses one upload path for all files, so each stage() needs its place() before the
  // next. On a host folder the staged path is already the final one.
  return image ? m.path("upload") : host + "/" + rel;
}

void Disk::place(const std::string& rel, const std::string& when) {
  if (card) {
    ops_.push_back({rel, when, false});
    return;
  }
  if (!image) {
    if (!when.empty()) set_mtime(host + "/" + rel, when);
    return;
  }
  std::string file = stage(rel);
  mtools("mcopy -i " + q(img) + " " + q(file) + " " + img_path(rel), when);
  fs::remove(file);
}

void Disk::attrib(const std::string& flags, const std::string& rel) {
  if (card) {
    // The attribute is set directly in the image, so the file has to be on the card by then.
    ready();
    EXPECT_TRUE(set_card_attrib(img, rel, flags)) << flags << " " << rel;
    return;
  }
  // Needs an image: for a host folder img is empty, which is why read_only() uses chmod() there.
  mtools("mattrib -i " + q(img) + " " + flags + " " + img_path(rel));
}

void Disk::read_only(const std::string& rel) {
  if (image)
    attrib("+r", rel);
  else
    ASSERT_EQ(chmod((host + "/" + rel).c_str(), 0444), 0) << rel;
}

// Each line is one step, and none may be empty: "label NAME" sets the label, "+r A.TXT" an
// attribute, "WORK/" makes a folder, and "A.TXT 5" a file of five x's. Labels are tested first, as
// they would otherwise be read as a file called label with a size.
void Disk::fill(const std::vector<std::string>& script) {
  for (const std::string& line : script) {
    if (line.rfind("label ", 0) == 0 && card) {
      ready();
      sh("exfatlabel " + q(img) + " " + q(line.substr(6)) + " >/dev/null");
    } else if (line.rfind("label ", 0) == 0) {
      mtools("mlabel -i " + q(img) + " " + q("::" + line.substr(6)));
    } else if (line[0] == '+') {
      attrib(line.substr(0, 2), line.substr(3));
    } else if (line.back() == '/') {
      md(line.substr(0, line.size() - 1));
    } else {
      size_t blank = line.find(' ');
      put(line.substr(0, blank), std::string(std::stoul(line.substr(blank + 1)), 'x'));
    }
  }
}

std::string Disk::get(const std::string& rel) const {
  if (card) {
    ready();
    FuseMount f(img, m.path("mnt"), true);
    // A card that cannot be mounted reads as "", the same as an empty file.
    return f.ok() ? read_file(m.path("mnt/" + rel)) : "";
  }
  if (!image) return read_file(host + "/" + rel);
  return sh_out("mtype -i " + q(img) + " " + img_path(rel));
}

std::string Disk::names(bool dos) const {
  std::string r;
  if (card) {
    ready();
    for (const auto& [path, data] : card_tree(img, m.path("mnt")))
      r += (dos ? upper(path) : path) + "\n";
  } else if (image) {
    // The closing "true" hides mdir's exit code, which sh_out() would otherwise record as a test
    // failure.
    std::istringstream in(sh_out("mdir -i " + q(img) + " -/ -b -a :: 2>/dev/null; true"));
    for (std::string l; std::getline(in, l);)
      if (l.rfind("::/", 0) == 0) r += l.substr(3) + "\n";
  } else {
    // tree() gives "d NAME/", "f NAME SIZE" and "l NAME".
    std::istringstream in(tree(host));
    for (std::string l; std::getline(in, l);) {
      std::string name = l.substr(2);
      // The size follows the last blank, so names with blanks survive: "A B.TXT 5" gives "A
      // B.TXT".
      if (l[0] == 'f') name = name.substr(0, name.rfind(' '));
      r += (dos ? upper(name) : name) + "\n";
    }
  }
  // Sorted again because tree() groups by kind and upper-casing changes the order: "a" sorts after
  // "B", but "A" before it.
  return sorted_lines(r);
}

std::string Disk::listing() const { return names(true); }

std::string Disk::entries() const { return names(false); }

Result Disk::run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& keys, const std::string& below) const {
  ready();
  // Set before every run, so a folder changed by an earlier run gets its given time back. A folder
  // the earlier run removed makes set_mtime() throw.
  for (const auto& [path, when] : dirtimes_) set_mtime(path, when);
  return m.run(below.empty() ? host : host + "/" + below, program, args, keys);
}

void Disk::expect_clean() const {
  if (!image) return;
  std::string report;
  if (card) {
    ready();
    EXPECT_TRUE(exfat_clean(img, &report)) << report;
    return;
  }
  EXPECT_TRUE(fsck_clean(img, &report)) << report;
}

std::string kind_name(const testing::TestParamInfo<int>& info) {
  // Test names may hold only letters, digits and underscores, so the labels of kind_label(), with
  // their blanks, would not do.
  return info.param == kExfatCard  ? "ExfatCard"
         : info.param == kFatImage ? "FatImage"
                                   : "HostFolder";
}

std::string drive_kind(const testing::TestParamInfo<bool>& info) {
  return info.param ? "FatImage" : "HostFolder";
}

std::string shell_env(const Machine& m) {
  // Meant as a prefix to a shell command: env -i drops the variables the shell would pass on, and
  // each value is quoted.
  std::string env = "env -i BRANCHKIT_HOME=" + q(m.home()) + " HOME=" + q(m.home()) +
                    " TZ=UTC PATH=/usr/bin:/bin";
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name)) env += std::string(" ") + name + "=" + q(v);
  return env;
}

// The rest of a launched program's output and errors, its pipes closed,
// and its exit code.
static void finish(pid_t pid, int out, int err, Result* r) {
  char buf[4096];
  // The end of the output comes only when every write end is closed, so callers must close their
  // own copies first.
  for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) r->out.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = read(err, buf, sizeof buf)) > 0;) r->err.append(buf, static_cast<size_t>(n));
  close(out);
  close(err);
  r->code = wait_exit(pid);
}

Result interrupt_when(const Machine& m, const std::string& cwd, const std::string& program,
                      const std::vector<std::string>& args, const std::string& begun, int sig) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  int null = open("/dev/null", O_RDONLY);
  pid_t pid = launch(m, cwd, program, args, null, out[1], err[1]);
  close(null);
  close(out[1]);
  close(err[1]);
  Result r;
  char buf[4096];
  // The search covers all output so far, so a text split over two reads is still found. If the
  // program ends first, the loop stops and the signal goes to a child not yet waited for, whose
  // pid cannot have been reused.
  while (r.out.find(begun) == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  kill(pid, sig);
  finish(pid, out[0], err[0], &r);
  return r;
}

Result sweep_answering(const Machine& m, const std::string& cwd,
                       const std::vector<std::string>& args, const std::string& keys,
                       const std::function<void(int, const std::string&)>& change) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = launch(m, cwd, "sweep", args, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Result r;
  size_t asked = 0;
  for (;;) {
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
    // Counted afresh over the whole output, so a question that arrives in pieces counts once, when
    // it is complete.
    size_t questions = 0;
    for (size_t at = r.out.find("(Y/N/A/Q)? "); at != std::string::npos;
         at = r.out.find("(Y/N/A/Q)? ", at + 1))
      questions++;
    while (asked < questions && asked < keys.size()) {
      // The program is waiting for this key, so the change happens at a known point: after the
      // question is shown and before its answer arrives.
      change(static_cast<int>(asked), r.out);
      EXPECT_EQ(write(in[1], &keys[asked], 1), 1);
      asked++;
    }
    // With the last key sent, closing the pipe lets a further question meet the end of input
    // instead of waiting forever.
    if (asked == keys.size()) {
      close(in[1]);
      in[1] = -1;
    }
  }
  // Still open when the program ended before asking for all the keys.
  if (in[1] >= 0) close(in[1]);
  finish(pid, out[0], err[0], &r);
  return r;
}

}  // namespace harness
