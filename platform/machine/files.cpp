// The machine's files: texts read whole and written atomically, the
// machine's folder, host paths made physical.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/machine.h"
#include "platform/machine/shared.h"

namespace dos::detail {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The whole text of a file, read without a stream: a run reads the drive
// table and the state before anything else, and a stream would set up its
// locale machinery for them.
std::string read_text(const std::string& path, bool* found, size_t most, bool* whole) {
  std::string text;
  if (whole) *whole = true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *found = fd >= 0;
  if (fd < 0) return text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) > most) {
      if (whole) *whole = false;
      text.clear();
      break;
    }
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

}  // namespace dos::detail
