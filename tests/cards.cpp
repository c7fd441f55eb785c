// exFAT cards for the tests (see cards.h).
#include "tests/cards.h"

#include <unistd.h>

#include <filesystem>

#include "tests/harness.h"

namespace harness {

namespace fs = std::filesystem;

bool fuse_here() {
  return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
         sh("command -v mount.exfat-fuse >/dev/null && command -v losetup >/dev/null") == 0;
}

FuseMount::FuseMount(const std::string& img, const std::string& mnt, bool read_only) : mnt_(mnt) {
  if (!fuse_here()) return;
  make_dirs(mnt);
  loop_ =
      sh_out("losetup -f --show " + std::string(read_only ? "-r " : "") + q(img) + " 2>/dev/null");
  while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
  if (loop_.empty()) return;
  ok_ = sh("mount.exfat-fuse " + std::string(read_only ? "-o ro " : "") + q(loop_) + " " + q(mnt) +
           " >/dev/null 2>&1") == 0;
}

FuseMount::~FuseMount() {
  if (ok_) sh("umount " + q(mnt_) + " 2>/dev/null");
  if (!loop_.empty()) sh("losetup -d " + q(loop_) + " 2>/dev/null");
}

bool make_card(const std::string& img, const std::string& mnt, const Tree& tree, int mib) {
  sh("rm -f " + q(img) + "; truncate -s " + std::to_string(mib) + "M " + q(img));
  if (sh("mkfs.exfat -L CARD " + q(img) + " >/dev/null") != 0) return false;
  FuseMount f(img, mnt);
  if (!f.ok()) return false;
  for (const auto& [path, data] : tree) {
    std::string full = mnt + "/" + path;
    if (path.ends_with("/")) {
      make_dirs(full);
      continue;
    }
    make_dirs(full.substr(0, full.rfind('/')));
    write_file(full, data);
  }
  return true;
}

Tree card_tree(const std::string& img, const std::string& mnt) {
  Tree t;
  FuseMount f(img, mnt, true);
  if (!f.ok()) return t;
  for (const auto& e : fs::recursive_directory_iterator(mnt)) {
    std::string rel = fs::relative(e.path(), mnt).string();
    if (e.is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = read_file(e.path().string());
  }
  return t;
}

bool exfat_clean(const std::string& img, std::string* report) {
  std::string out = sh_out("fsck.exfat -n " + q(img) + " 2>&1; echo \"exit $?\"");
  bool ok = out.ends_with("exit 0\n");
  if (report) *report = out;
  return ok;
}

}  // namespace harness
