// The drives of a run and their directories: each drive opened on first
// use, its root and current directory, and the directories opened, by DOS
// path, so that a walk reads each one once.
#include "platform/console/console.h"
#include "platform/machine.h"
#include "platform/machine/checked.h"
#include "platform/machine/shared.h"
#include "platform/names.h"

namespace dos::detail {

namespace {

// Finds the directory a DOS path names, or the nearest one above it that
// still exists; *whole tells which. A volume label is never a directory.
std::shared_ptr<Dir> nearest(int d, const std::string& path, bool* whole) {
  std::shared_ptr<Dir> dir = root_of(d);
  *whole = true;
  size_t pos = 1;
  while (pos < path.size() + 1 && !path.empty()) {
    size_t bs = path.find('\\', pos);
    if (bs == std::string::npos) bs = path.size();
    std::string part = upper(path.substr(pos, bs - pos));
    pos = bs + 1;
    size_t i = 0;
    // The one entry of that name; subdir() refuses it if it is no directory.
    while (i < dir->entries.size() &&
           (dir->entries[i].gone || (dir->entries[i].attrib & FA_LABEL) ||
            part != dir->entries[i].name || part[0] == '.'))
      i++;
    std::shared_ptr<Dir> sub = i < dir->entries.size() ? subdir(d, dir, i) : nullptr;
    if (!sub) {
      *whole = false;
      break;
    }
    dir = sub;
    if (bs == path.size()) break;
  }
  return dir;
}

}  // namespace

Drive* drive_of(int d) {
  if (d < 0 || d >= 26) return nullptr;
  DriveSlot& s = machine().slots[d];
  if (!s.present) return nullptr;
  if (!s.missing.empty())
    fatal("drive " + std::string(1, static_cast<char>('A' + d)) + ": is not available (" + s.host +
          ": " + s.missing + "); branchkit unmount " + std::string(1, static_cast<char>('A' + d)) +
          ": takes it out of the table");
  if (!s.drive)
    s.drive = checked(s.image ? open_fat_drive(s.host, s.partition, s.codepage, s.seal, s.place)
                              : open_host_drive(resolve(s)));
  return s.drive.get();
}

std::shared_ptr<Dir> root_passing(int d) {
  DriveSlot& s = machine().slots[d];
  if (!s.root) {
    s.root = drive_of(d)->open_passing(nullptr, 0);
    progress.dirs++;
    s.root->path = "";
  }
  return s.root;
}

std::shared_ptr<Dir> root_of(int d) { return listed(d, root_passing(d)); }

std::shared_ptr<Dir> listed(int d, std::shared_ptr<Dir> dir) {
  if (dir->whole) return dir;
  DriveSlot& s = machine().slots[d];
  // The directories opened through its entries, found again by their paths
  // to be given their entries' new places.
  size_t first = dir->is_root ? 0 : 2;
  std::vector<std::shared_ptr<Dir>> into(dir->entries.size());
  for (size_t i = first; i < dir->entries.size(); i++) {
    auto it = s.dirs.find(dir->path + "\\" + dir->entries[i].name);
    if (it == s.dirs.end()) continue;
    std::shared_ptr<Dir> sub = it->second.lock();
    if (sub && sub->parent == dir && sub->index == i) into[i] = std::move(sub);
  }
  std::vector<size_t> moved;
  if (!drive_of(d)->list_whole(*dir, &moved)) fatal("cannot read a directory");
  for (size_t i = first; i < into.size(); i++)
    if (into[i]) into[i]->index = moved[i];
  return dir;
}

std::shared_ptr<Dir> subdir(int d, const std::shared_ptr<Dir>& parent, size_t i, bool passing) {
  DriveSlot& s = machine().slots[d];
  std::string path = parent->path + "\\" + parent->entries[i].name;
  auto it = s.dirs.find(path);
  if (it != s.dirs.end()) {
    // The same entry: a damaged image may hold two directories of one name.
    std::shared_ptr<Dir> dir = it->second.lock();
    if (dir && dir->parent == parent && dir->index == i) return passing ? dir : listed(d, dir);
  }
  std::shared_ptr<Dir> dir =
      passing ? drive_of(d)->open_passing(parent.get(), i) : drive_of(d)->open_dir(*parent, i);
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

std::shared_ptr<Dir> cwd_of(int d) {
  DriveSlot& s = machine().slots[d];
  if (s.cwd_dir) return s.cwd_dir;
  // The folder the state names; within the path limit, as aliases may make
  // a DOS path longer than it was.
  bool whole = false;
  std::shared_ptr<Dir> dir =
      !s.image && !s.cwd_host.empty() ? host_dir(d, s.cwd_host, &whole) : nearest(d, s.cwd, &whole);
  while (dir->parent && full_length(*dir) > static_cast<size_t>(MAXFULLPATH)) dir = dir->parent;
  s.cwd_dir = dir = listed(d, dir);
  if (d == machine().current && !machine().started_in) machine().started_in = dir;
  if (!whole && !loading().anywhere) {
    // A current directory that is gone (removed, or a link or a mount in
    // its place) is never quietly swapped for its parent: a run there
    // would act on files the user did not mean. The run stops before it
    // does anything, and the state is mended so that the next run starts
    // in the nearest directory that is still there.
    std::string letter(1, static_cast<char>('A' + d));
    std::string shown = letter + ":" + (s.cwd.empty() ? "\\" : s.cwd);
    if (!s.image && !s.cwd_host.empty())
      shown += " (" + (resolve(s) == "/" ? "" : resolve(s)) + s.cwd_host + ")";
    s.cwd = dir->path;
    s.cwd_host.clear();
    if (!machine().keep_state) save_state();
    fatal("the current directory " + shown +
          " no longer exists; nothing was done (the next run "
          "starts in " +
          letter + ":" + (dir->path.empty() ? "\\" : dir->path) + ")");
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

}  // namespace dos::detail
