// The machine as the companion command sees it (see companion.h).
#include "platform/companion.h"

#include "platform/dos.h"
#include "platform/machine.h"

namespace dos::companion {

// Only records the options; machine() builds the machine at its first call. It must therefore come
// before anything that calls machine(), since load_machine() changes nothing once the machine
// exists.
void load(Use use) {
  detail::Loading how;
  // Lets the start rule return quietly where it would otherwise end the run, as for a folder that
  // lies in no drive.
  how.anywhere = use != Use::table;
  how.keep_state = use == Use::completion;
  how.table_only = use == Use::table;
  how.asks = false;
  detail::load_machine(how);
}

std::vector<DriveView> drives() {
  detail::Machine& m = detail::machine();
  std::vector<DriveView> out;
  for (int d = 0; d < 26; d++) {
    detail::DriveSlot& s = m.slots[d];
    if (!s.present) continue;
    DriveView v;
    v.drive = d;
    v.current = d == m.current;
    v.image = s.image;
    v.partition = s.partition;
    v.codepage = s.codepage;
    v.missing = s.missing;
    // A missing drive keeps its host path as it stands: physical() gives "" for a path that does
    // not exist, which would leave no name to show.
    v.host = s.missing.empty() ? detail::resolve(s) : s.host;
    if (s.image && s.missing.empty()) v.kind = detail::volume_kind(v.host, s.partition);
    if (s.missing.empty()) {
      // For d = 2 this is "C:\", so the leading backslash of a stored "\WORK" is dropped to give
      // "C:\WORK".
      std::string root = {static_cast<char>('A' + d), ':', '\\'};
      char dir[MAXDIR] = "";
      // The current directory of an image is shown once the image is read.
      if (s.image && !s.drive)
        v.cwd = root + (s.cwd.empty() ? "" : s.cwd.substr(1));
      else
        v.cwd = (getcurdir(d + 1, dir), root + dir);
    }
    out.push_back(v);
  }
  return out;
}

void show_codepage(int cp) { detail::show_codepage(cp); }

bool present(int d) { return d >= 0 && d < 26 && detail::machine().slots[d].present; }

void mount(int d, const std::string& host, int partition, int codepage) {
  detail::mount_drive(d, host, partition, codepage);
}

void unmount(int d) { detail::unmount_drive(d); }

void fail(const std::string& message) { detail::fatal(message); }

}  // namespace dos::companion
