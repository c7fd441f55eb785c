// The session a run belongs to, and so the file that holds its machine
// state: each terminal has its own current drive and directories, as each
// DOS console had, and the drive table is shared by all. The session is the
// shell functions' own where they are loaded (BRANCHKIT_SESSION, which they
// set and which a script run from that shell inherits), else that of the
// controlling terminal (which every program run from it shares); a run with
// neither (cron, CI), or with BRANCHKIT_SESSION set to nothing, uses the one
// shared state.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

// The start time of process pid (in clock ticks since boot, as the kernel
// keeps it), "" where there is no such process: with its number it names
// one process, whatever numbers are given out again later.
std::string started(long pid) {
  bool found = false;
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat", &found, 4096);
  size_t close = stat.rfind(')');
  if (!found || close == std::string::npos) return "";
  // The fields after the command's name: state is field 3, starttime 22.
  size_t at = close + 2;
  for (int field = 3; field < 22 && at != std::string::npos; field++) {
    at = stat.find(' ', at);
    if (at != std::string::npos) at++;
  }
  if (at == std::string::npos) return "";
  return stat.substr(at, stat.find(' ', at) - at);
}

// A name the shell functions gave their session: letters, digits, '.', '-'
// and '_', as a file name holds them whole.
bool fit_name(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

std::string session_key() {
  // Set but empty, it asks for the shared state, on a terminal too.
  const char* named = getenv("BRANCHKIT_SESSION");
  if (named != nullptr && *named == '\0') return "";
  if (named != nullptr && fit_name(named)) return std::string("sh-") + named;
  int fd = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  pid_t sid = tcgetsid(fd);
  ::close(fd);
  if (sid <= 0) return "";
  std::string start = started(sid);
  return start.empty() ? "" : "tty-" + std::to_string(sid) + "-" + start;
}

// True when the session a state file is named for has ended: its terminal's
// session leader, or the shell that loaded the functions, is gone. A state
// untouched for ninety days goes too.
bool ended(const std::string& dir, const std::string& name) {
  struct stat st;
  if (::stat((dir + "/" + name).c_str(), &st) != 0) return false;
  if (time(nullptr) - st.st_mtime > 90L * 24 * 3600) return true;
  if (name.rfind("tty-", 0) == 0) {
    size_t dash = name.find('-', 4);
    if (dash == std::string::npos) return true;
    long sid = atol(name.substr(4, dash - 4).c_str());
    return started(sid) != name.substr(dash + 1);
  }
  if (name.rfind("sh-", 0) == 0) {
    // The shell functions name the session by the shell's number first.
    long pid = atol(name.c_str() + 3);
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  }
  return false;
}

}  // namespace

std::string state_file(const std::string& home) {
  // Never destroyed: the state is saved as the program ends, after the
  // destructors of statics have run.
  static const std::string* key = new std::string(session_key());
  return key->empty() ? home + "/state" : home + "/sessions/" + *key;
}

void clean_sessions(const std::string& home) {
  // Without /proc no session can be told to have ended.
  if (started(getpid()).empty()) return;
  std::string dir = home + "/sessions";
  std::string mine = state_file(home);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.' || dir + "/" + name == mine || name.find(".tmp.") != std::string::npos)
      continue;
    if (ended(dir, name)) ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

}  // namespace dos::detail
