// Loading the machine, and the start rule: the drive and directory a run
// starts in, from the folder it was started in and the state.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console/console.h"
#include "platform/machine.h"
#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

Machine* the_machine = nullptr;
Loading how_to_load;

// On a terminal, a run about to change files in a host folder other than
// the shell's (where an earlier hop or use left its drive) says where it
// works, once, before the change: the user looks at the shell's prompt.
void say_where() {
  Machine& m = machine();
  const DriveSlot& s = m.slots[m.current];
  if (!s.present || s.image || !s.missing.empty() || isatty(2) != 1 || m.start.empty()) return;
  std::shared_ptr<Dir> dir = m.started_in ? m.started_in : cwd_of(m.current);
  std::string here = host_path(m.current, *dir);
  if (physical(here) == physical(m.start)) return;
  say(std::string("working in ") + static_cast<char>('A' + m.current) + ":" +
      (dir->path.empty() ? "\\" : dir->path) + " (" + here + "), not in the shell's folder");
}

void apply_start_rule(Machine& m) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    // The companion works from a folder removed under it too; the state
    // keeps what this run cannot tell.
    if (loading().anywhere) {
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
  size_t best_len = 0;
  int best = drive_holding(m.start, &best_len);
  if (best < 0) {
    // A first run outside every host drive starts on C: when C: is an image.
    if (!m.had_state && m.slots[2].present && m.slots[2].image) {
      m.current = 2;
      return;
    }
    if (loading().anywhere) return;
    fatal("the working directory " + m.start + " lies in no drive of the drive table");
  }
  std::string rel = m.slots[best].host == "/" ? m.start : m.start.substr(best_len);
  bool whole = false;
  std::shared_ptr<Dir> dir = host_dir(best, rel, &whole);
  if (!whole) {
    if (loading().anywhere) return;
    fatal("the working directory " + m.start + " cannot be reached from drive " +
          std::string(1, static_cast<char>('A' + best)) + ":");
  }
  if (full_length(*dir) > static_cast<size_t>(MAXFULLPATH)) {
    if (loading().anywhere) return;
    fatal("the working directory " + m.start + " is too deep for a DOS path (over " +
          std::to_string(MAXFULLPATH) + " characters)");
  }
  m.current = best;
  m.slots[best].cwd = dir->path;
  m.slots[best].cwd_dir = dir;
  m.started_in = dir;
}

}  // namespace

// The directory a host path below a host drive's root names ("/A/B"),
// found part by part by the host names, so that it is the folder meant
// whatever the aliases are. Where a part is missing or cannot be entered,
// the deepest directory reached, and *whole is false.
std::shared_ptr<Dir> host_dir(int d, const std::string& rel, bool* whole) {
  // The directories above the last are passed through: each is listed only
  // where the drive cannot tell the next one's 8.3 name without it.
  std::shared_ptr<Dir> dir = root_passing(d);
  *whole = true;
  size_t pos = 0;
  while (pos < rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    bool last = pos >= rel.size() || rel.find_first_not_of('/', pos) == std::string::npos;
    long found = dir->whole ? -1 : drive_of(d)->pass(*dir, part);
    size_t i = found >= 0 ? static_cast<size_t>(found) : 0;
    if (found < 0) {
      dir = listed(d, dir);
      while (i < dir->entries.size() && (dir->entries[i].gone || dir->entries[i].host != part ||
                                         dir->entries[i].name[0] == '.'))
        i++;
    }
    std::shared_ptr<Dir> sub = i < dir->entries.size() ? subdir(d, dir, i, !last) : nullptr;
    if (!sub) {
      *whole = false;
      break;
    }
    dir = sub;
  }
  return listed(d, dir);
}

int drive_holding(const std::string& path, size_t* root_len) {
  Machine& m = machine();
  int best = -1;
  for (int d = 0; d < 26; d++) {
    DriveSlot& s = m.slots[d];
    if (!s.present || s.image || !s.missing.empty()) continue;
    const std::string& root = resolve(s);
    if (holds(root, path) && (best < 0 || root.size() > *root_len)) {
      best = d;
      *root_len = root.size();
    }
  }
  return best;
}

size_t full_length(const Dir& dir) { return 2 + (dir.path.empty() ? 1 : dir.path.size()); }

// Whether the host folder root holds path, or is it.
bool holds(const std::string& root, const std::string& path) {
  return root == "/" || path == root || path.rfind(root + "/", 0) == 0;
}

bool machine_loaded() { return the_machine != nullptr; }

const Loading& loading() { return how_to_load; }

bool load_machine(const Loading& how) {
  if (the_machine != nullptr) return false;
  how_to_load = how;
  return true;
}

Machine& machine() {
  if (the_machine != nullptr) return *the_machine;
  if (loading().asks) keys_from_start();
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
  std::string state_path = state_file(m.home);
  std::string state = read_text(state_path, &found);
  if (found) {
    loaded_state = state;
    parse_state(m, state, state_path);
  }
  load_seals(m);
  m.keep_state = loading().keep_state || loading().table_only;
  if (!loading().table_only) apply_start_rule(m);
  first_change = say_where;
  prepare_end();
  return m;
}

}  // namespace dos::detail
