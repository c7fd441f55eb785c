// exFAT cards for the tests (see cards.h).
#include "tests/cards.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/harness.h"

namespace harness {

namespace fs = std::filesystem;

// Makes, fills, reads back and checks exFAT images for the tests. Work on files goes through a
// FuseMount held as a local, so the image is detached again when the function returns. Attributes,
// offsets and the cluster size come instead from a Card, which loads the image into memory and
// parses its bytes with nothing mounted. Mounting needs root, access to the FUSE device and both
// tools; without them these functions return false or an empty result.
bool fuse_here() {
  return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 &&
         sh("command -v mount.exfat-fuse >/dev/null && command -v losetup >/dev/null") == 0;
}

// Attaches a loop device, then mounts it. loop_ and ok_ record how far this got, and the
// destructor undoes just those steps.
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

// The driver goes on writing its last state (its own dirty mark) after
// umount returns: it is waited for, and what it wrote through the loop
// device put in the image, before the device is let go, so that the next
// program to open the image finds it as the driver left it.
FuseMount::~FuseMount() {
  if (ok_) {
    sh("umount " + q(mnt_) + " 2>/dev/null");
    // The brackets in [m]ount keep pgrep from matching the shell that carries this very pattern,
    // and the space after the device keeps /dev/loop1 from matching /dev/loop10. The sleeps add up
    // to about five seconds at most.
    sh("for i in $(seq 500); do pgrep -f " + q("[m]ount.exfat-fuse.* " + loop_ + " ") +
       " >/dev/null || break; sleep 0.01; done");
  }
  // Outside the ok_ test, because a device whose mount failed is still attached.
  if (!loop_.empty())
    sh("blockdev --flushbufs " + q(loop_) + " 2>/dev/null; losetup -d " + q(loop_) +
       " 2>/dev/null");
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

// Leaves the given number of clusters free by writing one file over the rest: with 1000 free and
// leave 10, dd writes 990 blocks of one cluster each.
bool fill_card(const std::string& img, const std::string& mnt, uint64_t leave) {
  uint64_t csize = card_cluster(img);
  FuseMount f(img, mnt);
  struct statvfs st;
  if (!f.ok() || statvfs(mnt.c_str(), &st) != 0) return false;
  uint64_t free = uint64_t{st.f_bavail} * st.f_frsize / csize;
  if (free < leave) return false;
  return sh("dd if=/dev/zero of=" + q(mnt + "/FILL.DAT") + " bs=" + std::to_string(csize) +
            " count=" + std::to_string(free - leave) + " status=none") == 0;
}

// Directories get a key ending in "/" and empty data, the form make_card takes, so both trees can
// be compared.
Tree card_tree(const std::string& img, const std::string& mnt) {
  Tree t;
  FuseMount f(img, mnt, true);
  if (!f.ok()) return t;
  std::error_code err;
  for (auto it = fs::recursive_directory_iterator(mnt, err); !err && it != fs::end(it);
       it.increment(err)) {
    std::string rel = fs::relative(it->path(), mnt).string();
    if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = read_file(it->path().string());
  }
  // A failed step also ends the loop, so without this a partial tree would pass for a whole one.
  if (err) ADD_FAILURE() << "the FUSE driver cannot read the card: " << err.message();
  return t;
}

std::string card_date(const std::string& img, const std::string& mnt, const std::string& rel) {
  FuseMount f(img, mnt, true);
  struct stat st;
  if (!f.ok() || stat((mnt + "/" + rel).c_str(), &st) != 0) return "";
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", gmtime(&st.st_mtime));
  return buf;
}

bool exfat_clean(const std::string& img, std::string* report) {
  // (fsck.exfat 1.2.0 can loop on some damage, printing as it goes: what
  // it says past 64 KiB ends it, and it is given a minute.)
  std::string out = sh_out("f=$(mktemp) && { timeout 60 fsck.exfat -n " + q(img) +
                           " </dev/null; echo $? >\"$f\"; } 2>&1 | head -c 65536; "
                           "echo \"exit $(cat \"$f\")\"; rm -f \"$f\"");
  // A pipeline's own status would be that of head, so the checker's goes through a temporary file
  // and is echoed last, after any cut. A timeout leaves a nonzero status and so counts as not
  // clean.
  bool ok = out.ends_with("exit 0\n");
  if (report) *report = out;
  return ok;
}

namespace {

// An exFAT image read for its entries: the few fields of the boot sector a
// walk by names needs.
struct Card {
  std::string b;
  uint64_t heap = 0, fat = 0, csize = 0;
  uint32_t root = 0;
  // Reads n bytes, lowest first: 34 12 gives 0x1234.
  uint64_t num(uint64_t at, int n) const {
    uint64_t v = 0;
    for (int k = 0; k < n; k++) v |= uint64_t{static_cast<uint8_t>(b[at + k])} << (8 * k);
    return v;
  }
  explicit Card(const std::string& img) : b(read_file(img)) {
    // Both bytes are shift counts: 9 and 3 give 512-byte sectors and 4096-byte clusters.
    uint64_t bps = uint64_t{1} << static_cast<uint8_t>(b[108]);
    csize = bps << static_cast<uint8_t>(b[109]);
    fat = num(80, 4) * bps;
    heap = num(88, 4) * bps;
    root = static_cast<uint32_t>(num(96, 4));
  }
  // Where each slot of a directory lies in the image.
  std::vector<uint64_t> slots(uint32_t first, bool contiguous, uint64_t length) const {
    std::vector<uint64_t> out;
    uint32_t c = first;
    // A contiguous run ends by length (10000 bytes at 4096 a cluster take three rounds); otherwise
    // the FAT chain is followed until a value outside the cluster range.
    for (uint64_t k = 0; contiguous ? k * csize < length : c >= 2 && c < 0xFFFFFFF7; k++) {
      uint64_t at = heap + uint64_t{c - 2} * csize;
      for (uint64_t s = 0; s < csize; s += 32) out.push_back(at + s);
      c = contiguous ? c + 1 : static_cast<uint32_t>(num(fat + uint64_t{c} * 4, 4));
    }
    return out;
  }
  // The slots of the entry set at rel, or none.
  std::vector<uint64_t> find(const std::string& rel) const {
    std::vector<uint64_t> dir = slots(root, false, 0);
    std::string rest = rel;
    for (;;) {
      std::string part = rest.substr(0, rest.find('/'));
      rest = rest.find('/') == std::string::npos ? "" : rest.substr(rest.find('/') + 1);
      std::vector<uint64_t> set;
      for (size_t i = 0; i < dir.size(); i++) {
        uint8_t type = static_cast<uint8_t>(b[dir[i]]);
        if (type == 0) break;
        if (type != 0x85) continue;
        size_t count = static_cast<uint8_t>(b[dir[i] + 1]);
        uint64_t stream = dir[i + 1];
        size_t len = static_cast<uint8_t>(b[stream + 3]);
        std::string name;
        // Name slots start at i + 2 and hold 15 two-byte units each: unit 20 lies in slot i + 3 at
        // byte 12.
        for (size_t u = 0; u < len; u++)
          name += static_cast<char>(num(dir[i + 2 + u / 15] + 2 + 2 * (u % 15), 2));
        if (upper(name) == upper(part)) {
          set.assign(dir.begin() + static_cast<ptrdiff_t>(i),
                     dir.begin() + static_cast<ptrdiff_t>(i + count + 1));
          break;
        }
        // Skips the set's secondary slots; the loop's own step passes the primary.
        i += count;
      }
      if (set.empty() || rest.empty()) return set;
      uint64_t stream = set[1];
      dir = slots(static_cast<uint32_t>(num(stream + 20, 4)), (b[stream + 1] & 2) != 0,
                  num(stream + 24, 8));
    }
  }
};

}  // namespace

int card_attrib(const std::string& img, const std::string& rel) {
  Card c(img);
  std::vector<uint64_t> set = c.find(rel);
  return set.empty() ? -1 : static_cast<int>(c.num(set[0] + 4, 2));
}

// Gives 0 for a missing entry and for one without a first cluster. Numbering starts at 2, so
// cluster 5 lies three clusters into the heap.
uint64_t card_offset(const std::string& img, const std::string& rel) {
  Card c(img);
  std::vector<uint64_t> set = c.find(rel);
  if (set.empty()) return 0;
  uint64_t first = c.num(set[1] + 20, 4);
  return first < 2 ? 0 : c.heap + (first - 2) * c.csize;
}

uint64_t card_cluster(const std::string& img) { return Card(img).csize; }

bool set_card_attrib(const std::string& img, const std::string& rel, const std::string& flag) {
  Card c(img);
  std::vector<uint64_t> set = c.find(rel);
  if (set.empty() || flag.size() != 2) return false;
  std::string letters = "rhs  a";  // bits 0, 1, 2 and 5
  size_t bit = letters.find(static_cast<char>(tolower(flag[1])));
  if (bit == std::string::npos) return false;
  uint8_t& a = reinterpret_cast<uint8_t&>(c.b[set[0] + 4]);
  a = flag[0] == '+' ? a | (1u << bit) : a & ~(1u << bit);
  // The set's checksum covers the attribute just changed, so it is recomputed: rotate right by one
  // bit, then add the byte. Bytes 2 and 3 are left out because they hold the sum itself.
  uint16_t sum = 0;
  for (size_t k = 0; k < set.size() * 32; k++) {
    if (k == 2 || k == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) +
                                static_cast<uint8_t>(c.b[set[k / 32] + k % 32]));
  }
  c.b[set[0] + 2] = static_cast<char>(sum);
  c.b[set[0] + 3] = static_cast<char>(sum >> 8);
  write_file(img, c.b);
  return true;
}

}  // namespace harness
