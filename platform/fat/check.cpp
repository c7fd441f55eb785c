// The check of the whole volume before a run's first write.

#include <algorithm>
#include <cstring>

#include "platform/fat/check.h"
#include "platform/fat/order.h"
#include "platform/fat/slots.h"

namespace dos::detail::fat {

// The faults that can make a write destroy data, looked for the way
// fsck.fat looks for them: a cluster in two chains (two files, a file and a
// directory, a chain that loops), a chain that runs into a free, bad or
// reserved cluster or past the end of the disk, a file longer than its
// chain, a directory without its "." and "..", two entries of one name in a
// directory. Any of them ends the run before anything is written. What is
// only untidy (lost clusters, a chain longer than its file needs, FAT copies
// that differ) does no harm here and is left to fsck.fat.
void VolumeCheck::check_volume() {
  // A volume the last run of this suite left whole, and provably unchanged
  // since (the same file, size and times to the nanosecond as that run
  // left it, the FAT the same to its digest), is what that run's check and
  // writes left: whole, its copies equal. Only the copy read is read, for
  // its digest, and not kept: the run reads what it needs of it again.
  // Any other is checked through.
  uint64_t digest = 0;
  std::string now = seal_of(0);
  size_t stat_part = now.size() > 16 ? now.size() - 16 : 0;
  if (stat_part > 0 && v_.trusted.size() == now.size() &&
      v_.trusted.compare(0, stat_part, now, 0, stat_part) == 0) {
    table_.fat_copies_agree(&digest, false, false);
    if (v_.trusted == seal_of(digest)) return;
  }
  // Copies of the FAT that differ (a damaged sector in one) would be made
  // equal by the first FAT write, the damage copied over the good one: the
  // run refuses first, as fsck.fat must choose.
  if (!table_.fat_copies_agree(&digest, true, true))
    v_.stop("FAT copies differ; nothing was written (" + v_.repair + ")");
  Scan r = scan_volume(0);
  if (r.fault.empty()) return;
  std::string what = r.who + " " + r.fault;
  if (r.shared != 0) {
    // The pass met a cluster already taken: the same pass, run again up to
    // that cluster's first holder, names it.
    std::string holder = scan_volume(r.shared).who;
    what = holder == r.who ? r.who + " has a cluster chain that loops"
                           : r.who + " is cross-linked with " + holder;
  }
  v_.stop(what + "; nothing was written (" + v_.repair + ")");
}

// The digest of a block of the FAT: eight bytes at a time (the FAT is read
// in whole sectors), each mixed in by a multiply, in four lanes that are
// mixed together at the end: one chain of multiplies would wait on each.
static uint64_t mix(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}
static uint64_t digest_of(const uint8_t* p, size_t n) {
  uint64_t h[4] = {14695981039346656037ull, 1, 2, 3};
  size_t k = 0;
  for (; k + 32 <= n; k += 32)
    for (size_t l = 0; l < 4; l++) {
      uint64_t w;
      memcpy(&w, p + k + 8 * l, 8);
      h[l] = mix(h[l], w);
    }
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    memcpy(&w, p + k, 8);
    h[0] = mix(h[0], w);
  }
  return mix(mix(mix(h[0], h[1]), h[2]), h[3]);
}

// The digest of the whole FAT, from those of its blocks.
uint64_t FatTable::fat_digest() const {
  uint64_t h = 14695981039346656037ull;
  for (uint64_t b : block_digests_) h = mix(h, b);
  return h;
}

// True when every copy of the FAT holds what the copy read holds, over the
// sectors that map clusters; FAT32 with mirroring turned off keeps one copy
// alone, and so agrees. With compare false the copy read alone is read.
// The digests of its blocks are kept (block_digests_), *digest gets that
// of the whole. With cached the copy read goes into the FAT's cache, which
// the check reads it through next; the other copies pass through one
// block of memory, used again: memory first touched costs more than the
// reads. The free clusters are counted on the way (count_free).
bool FatTable::fat_copies_agree(uint64_t* digest, bool compare, bool cached) {
  compare = compare && g_.nfats >= 2 && g_.mirrored;
  std::vector<uint8_t> mine, other;
  block_digests_.clear();
  int64_t free = 0;
  for (uint64_t at = 0; at < g_.fat_bytes; at += kFatBlock) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kFatBlock, g_.fat_bytes - at));
    const uint8_t* a;
    if (cached) {
      a = fat_block(static_cast<uint32_t>(at / kFatBlock)).bytes.data();
    } else {
      mine.resize(n);
      if (!m_.read(mine.data(), n, fat_copy(g_.active_fat) + at))
        order_.corrupt("cannot read the FAT");
      a = mine.data();
    }
    block_digests_.push_back(digest_of(a, n));
    if (g_.bits != 12) free += free_in_block(static_cast<uint32_t>(at / kFatBlock), a);
    for (uint32_t copy = 0; compare && copy < g_.nfats; copy++) {
      if (copy == g_.active_fat) continue;
      other.resize(n);
      if (!m_.read(other.data(), n, fat_copy(copy) + at)) order_.corrupt("cannot read the FAT");
      if (memcmp(a, other.data(), n) != 0) return false;
    }
  }
  *digest = fat_digest();
  // The free count comes with the read, before anything changes.
  if (g_.bits != 12 && free_ < 0) free_ = free;
  return true;
}

bool FatTable::refresh_digests() {
  std::vector<uint8_t> now;
  for (size_t k = 0; k < block_digests_.size(); k++) {
    if (k >= fat_written_.size() || !fat_written_[k]) continue;
    uint64_t at = uint64_t{k} * kFatBlock;
    now.resize(static_cast<size_t>(std::min<uint64_t>(kFatBlock, g_.fat_bytes - at)));
    if (!m_.read(now.data(), now.size(), fat_copy(g_.active_fat) + at)) return false;
    block_digests_[k] = digest_of(now.data(), now.size());
  }
  return true;
}

// What the image is now, as a record for the next run to find it so: the
// file and its device, its size, its modification and change times to the
// nanosecond, the volume's place in it, and the digest of its FAT; "" for
// a block device, whose times do not follow its writes. A record is made
// only once no later write can leave those times as they are
// (Medium::settle_times): a record of another version may not be so.
std::string VolumeCheck::seal_of(uint64_t digest) const {
  struct stat st;
  if (m_.is_device() || !m_.now(&st)) return "";
  char text[256];
  snprintf(text, sizeof text, "v4 %llu %llu %lld %lld.%09ld %lld.%09ld %llu %016llx",
           static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
           static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
           static_cast<unsigned long long>(g_.base), static_cast<unsigned long long>(digest));
  return text;
}

// The record of the volume as this run leaves it (see seal_of), for the
// next run: made only where this run checked it (or found it so) before it
// wrote, wrote all it meant to, and the image was changed by none but it;
// where the run wrote nothing, the record it found, as long as the image
// is as it was opened; else "".
std::string VolumeCheck::seal(bool checked) {
  if (v_.ro || v_.stopped) return "";
  if (!checked) return m_.unchanged() ? v_.trusted : "";
  // (Only the FAT and FSInfo may wait for a flush now: a FAT lost with the
  // power shows in its digest.)
  if (!order_.settle() || !m_.unchanged() || !m_.settle_times()) return "";
  // The copies were found equal before the first write, and every FAT
  // write since went to all of them: of the copy read, the blocks this run
  // wrote are read again.
  if (!table_.refresh_digests()) return "";
  return seal_of(table_.fat_digest());
}

// One pass over the volume: every directory read once from the image into
// one buffer (not kept: a walk that reads a directory again finds it in the
// page cache, for less than holding copies costs), every chain followed
// once, each of its clusters marked in a bitmap of the disk's clusters.
// Returns the first fault, with who is at fault. With a target cluster, the
// pass stops where a chain first reaches it instead, and who holds that
// chain.
VolumeCheck::Scan VolumeCheck::scan_volume(uint32_t target) {
  Scan r;
  std::vector<uint64_t> seen(static_cast<size_t>((uint64_t{g_.nclusters} + 2 + 63) / 64), 0);
  // The directories met, for their paths: a directory's first cluster, the
  // directory holding it, its name.
  struct Node {
    uint32_t first;
    uint32_t up;
    char name[13];
  };
  std::vector<Node> nodes;
  auto path = [&](uint32_t i) {
    std::string p;
    for (; i != 0; i = nodes[i].up) p = "\\" + std::string(nodes[i].name) + p;
    return p;
  };
  auto dir_name = [&](uint32_t i) { return "directory " + (i == 0 ? std::string("\\") : path(i)); };
  enum Found { kWhole, kFault, kTarget };
  // Follows the chain from first, at most max clusters long; its length.
  auto follow = [&](uint32_t first, uint64_t max, uint64_t* length) -> Found {
    uint64_t n = 0;
    uint32_t c = first;
    if (!table_.in_range(c)) {
      r.fault = "has a bad cluster number";
      return kFault;
    }
    for (;;) {
      if (c == target) return kTarget;
      uint64_t bit = uint64_t{1} << (c % 64);
      if (seen[c / 64] & bit) {
        r.fault = "shares clusters";
        r.shared = c;
        return kFault;
      }
      seen[c / 64] |= bit;
      if (++n > max) {
        r.fault = "has more clusters than a directory may hold";
        return kFault;
      }
      uint32_t next = table_.fat_get(c);
      if (table_.eoc(next)) break;
      if (const char* why = table_.link_fault(next)) {
        r.fault = why;
        return kFault;
      }
      c = next;
    }
    if (length) *length = n;
    return kWhole;
  };
  uint64_t max_dir = std::max<uint64_t>(1, uint64_t{kMaxDirSlots} * kSlot / g_.csize);

  nodes.push_back({g_.bits == 32 ? g_.root_cluster : 0, 0, ""});
  if (g_.bits == 32 && follow(g_.root_cluster, max_dir, nullptr) != kWhole) {
    r.who = dir_name(0);
    return r;
  }
  struct Item {
    uint64_t key[2];      // its name as name_key gives it
    const uint8_t* slot;  // in raw
    uint8_t attrib;
    uint32_t cluster;
    uint32_t size;
  };
  struct Key {
    uint64_t k0, k1;      // an entry's key
    const uint8_t* slot;  // its slot
  };
  std::vector<uint32_t> todo{0}, chain;
  std::vector<Key> keys;
  std::vector<uint8_t> raw;
  std::vector<Item> items;
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    bool root = i == 0;
    // The directory's slots, as read_dir reads them.
    if (nodes[i].first == 0) {
      raw.resize(size_t{g_.root_slots} * kSlot);
      if (!m_.read(raw.data(), raw.size(), g_.root_off))
        order_.corrupt("cannot read the root directory");
    } else {
      chain.clear();
      for (uint32_t c = nodes[i].first; chain.push_back(c), !table_.eoc(table_.fat_get(c));)
        c = table_.fat_get(c);
      raw.resize(chain.size() * g_.csize);
      for (size_t k = 0, run; k < chain.size(); k += run) {
        for (run = 1; k + run < chain.size() && chain[k + run] == chain[k + run - 1] + 1;) run++;
        if (!m_.read(&raw[k * g_.csize], run * g_.csize, g_.cluster_off(chain[k])))
          order_.corrupt("cannot read " + dir_name(i));
      }
    }
    size_t nslots = raw.size() / kSlot;
    const uint8_t* slots = raw.data();
    if (!root && !has_dot_entries(slots, nslots)) {
      r.who = dir_name(i);
      r.fault = "lacks its . and .. entries";
      return r;
    }
    // Its entries as parse_entries shows them.
    items.clear();
    for (size_t s = root ? 0 : 2; s < nslots; s++) {
      const uint8_t* p = slots + s * kSlot;
      if (p[0] == 0x00) break;
      if (p[0] == kDeleted || (p[11] & 0x3F) == kLongName || (p[11] & FA_LABEL) || is_dot_name(p))
        continue;
      Item it;
      name_key(p, it.key);
      it.slot = p;
      it.attrib = p[11];
      it.cluster = slot_cluster(p, g_.bits);
      it.size = get32(p + 28);
      items.push_back(it);
    }
    // Two entries of one name: a search shows both, a name finds only one.
    // The keys are sorted as they are, beside their slots; two entries need
    // no sort to be told apart.
    keys.resize(items.size());
    for (size_t k = 0; k < items.size(); k++)
      keys[k] = {items[k].key[0], items[k].key[1], items[k].slot};
    auto before = [](const Key& a, const Key& b) {
      return a.k0 < b.k0 || (a.k0 == b.k0 && a.k1 < b.k1);
    };
    if (keys.size() > 2) std::sort(keys.begin(), keys.end(), before);
    char name[13];
    for (size_t k = 1; k < keys.size(); k++)
      if (keys[k - 1].k0 == keys[k].k0 && keys[k - 1].k1 == keys[k].k1) {
        slot_name(keys[k].slot, name);
        r.who = dir_name(i);
        r.fault = std::string("holds two entries named ") + name;
        return r;
      }
    for (const Item& it : items) {
      bool dir = it.attrib & FA_DIREC;
      uint64_t length = 0;
      Found f = kWhole;
      if (dir) {
        f = follow(it.cluster, max_dir, nullptr);
      } else if (it.cluster != 0) {
        f = follow(it.cluster, UINT64_MAX, &length);
        if (f == kWhole && it.size > length * g_.csize) {
          r.fault = "is longer than its clusters";
          f = kFault;
        }
      } else if (it.size != 0) {
        r.fault = "has data but no clusters";
        f = kFault;
      }
      if (f != kWhole || dir) slot_name(it.slot, name);
      if (f != kWhole) {
        r.who = std::string(dir ? "directory " : "file ") + path(i) + "\\" + name;
        return r;
      }
      if (dir) {
        Node n{it.cluster, i, {}};
        memcpy(n.name, name, sizeof n.name);
        nodes.push_back(n);
        todo.push_back(static_cast<uint32_t>(nodes.size() - 1));
      }
    }
  }
  return r;
}

}  // namespace dos::detail::fat
