// The check of a whole exFAT volume before a run's first write, and the
// record of the volume a run leaves, for the next run to trust in its place.
#include <cstdio>
#include <cstring>

#include "platform/fat/exfat.h"

namespace dos::detail::fat {

// One pass over the volume: the up-case table against its checksum, every
// directory read (each entry set against its checksum, each name once
// under the up-case table) and every chain followed once, each cluster
// marked in a bitmap of the disk's clusters: one that two chains hold, or
// that the allocation bitmap gives as free, is damage. (A cluster marked
// taken that no file holds is only lost room.) A volume found as the last
// run's record says it was left is not checked again.
void ExfatDrive::check_volume() {
  const Geometry& g = v_->g;
  bits();
  if (!v_->trusted.empty() && v_->trusted == seal_of(bits_digest())) return;
  upcase();
  std::vector<uint64_t> seen((uint64_t{g.nclusters} + 2 + 63) / 64, 0);
  auto take = [&](const std::vector<uint32_t>& chain, const std::string& who) {
    for (uint32_t c : chain) {
      uint64_t& w = seen[c / 64];
      uint64_t m = uint64_t{1} << (c % 64);
      if (w & m) damaged(who + " shares a cluster with another file");
      w |= m;
      if (!((bits_[(c - 2) / 8] >> ((c - 2) % 8)) & 1))
        damaged(who + " holds a cluster the allocation bitmap gives as free");
    }
  };
  take(chain_of(bitmap_, "the allocation bitmap"), "the allocation bitmap");
  take(chain_of(upcase_, "the up-case table"), "the up-case table");
  struct Todo {
    Extent x;
    std::string where;
  };
  std::vector<Todo> todo{{Extent{g.root_cluster, 0, 0, false}, ""}};
  while (!todo.empty()) {
    Todo t = std::move(todo.back());
    todo.pop_back();
    bool root = t.where.empty();
    std::shared_ptr<ExfatDir> d = read_dir(t.x, root, t.where, false);
    std::string what = root ? "the root directory" : "directory " + t.where;
    take(d->chain, what);
    std::set<std::u16string> names;
    for (size_t i = 0; i < d->entries.size(); i++) {
      const ExfatDir::Place& pl = d->places[i];
      if (pl.count == 0) continue;
      const Entry& e = d->entries[i];
      std::string who = (e.attrib & FA_DIREC ? "directory " : "file ") + t.where + "\\" + e.host;
      if (!names.insert(key_text(e.host)).second)
        damaged(what + " holds two entries named " + e.host);
      if (e.attrib & FA_DIREC) {
        if (pl.x.first == 0 || pl.x.size % g.csize != 0)
          damaged(who + " has a length no directory may have");
        todo.push_back({pl.x, t.where + "\\" + e.host});
      } else {
        take(chain_of(pl.x, who), who);
      }
    }
  }
}

// The digest of the allocation bitmap: eight bytes at a time, each mixed
// in by a multiply.
uint64_t ExfatDrive::bits_digest() {
  const std::vector<uint8_t>& b = bits();
  uint64_t h = 14695981039346656037ull;
  size_t k = 0;
  for (; k + 8 <= b.size(); k += 8) {
    uint64_t w;
    std::memcpy(&w, &b[k], 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  for (; k < b.size(); k++) h = (h ^ b[k]) * 0x100000001B3ull;
  return h;
}

// The record names the image file (device, inode, size, times), where the
// volume lies, and the digest of its bitmap: another program's change shows
// in the times, a write this run lost with the power in the bitmap.
std::string ExfatDrive::seal_of(uint64_t digest) const {
  struct stat st;
  if (v_->m.is_device() || !v_->m.now(&st)) return "";
  char text[256];
  snprintf(text, sizeof text, "x1 %llu %llu %lld %lld.%09ld %lld.%09ld %llu %016llx",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
           static_cast<unsigned long long>(v_->g.base), static_cast<unsigned long long>(digest));
  return text;
}

// The record of the volume as this run leaves it: made only where this run
// checked it (or found it so) before it wrote, wrote all it meant to and
// cleared its dirty mark, and the image was changed by none but it; where
// the run wrote nothing, the record it found, as long as the image is as it
// was opened; else "".
std::string ExfatDrive::seal() {
  return guard(std::string(), [&]() -> std::string {
    if (v_->ro || v_->stopped) return "";
    if (!checked_) return v_->m.unchanged() ? v_->trusted : "";
    finish();
    if (!fault_.empty() || dirty_set_ || was_dirty_ || write_error_ != 0) return "";
    if (!v_->m.unchanged() || !v_->m.settle_times()) return "";
    return seal_of(bits_digest());
  });
}

}  // namespace dos::detail::fat
