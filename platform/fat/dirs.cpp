// Directories: read from their clusters into slots and entries, grown, and
// given new entries (8.3 and long-name slots) and directories; entries
// removed.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/fat/dirs.h"
#include "platform/fat/slots.h"
#include "platform/names.h"

namespace dos::detail::fat {

uint64_t FatDirs::slot_off(const FatDir& d, uint32_t s) const {
  uint64_t byte = uint64_t{s} * kSlot;
  if (d.chain.empty()) return g_.root_off + byte;
  return g_.cluster_off(d.chain[static_cast<size_t>(byte / g_.csize)]) + byte % g_.csize;
}

// Sets the slot of d's entry i for a write_slot to follow. A slot that
// points anew (at another first cluster, or at more or fewer clusters), in
// a directory the medium reaches, goes once what it points at is on the
// medium: the file's entry (node given) waits with the new directories'
// entries for its turn (links_), after the data written so far and the
// links of its chain (node->linked); any other comes after a flush (first,
// so that what that writes finds no other slot changed in memory). One
// that changes only its date, attributes or size within its clusters is
// set as it is.
bool FatDirs::entry_to_slot(FatDir& d, size_t i, const FileNode* node) {
  const Entry& e = d.entries[i];
  uint32_t s = d.places[i].slot;
  uint8_t* p = d.slot(s);
  auto clusters = [this](uint64_t size) { return (size + g_.csize - 1) / g_.csize; };
  bool anew = slot_cluster(p, g_.bits) != d.places[i].cluster ||
              clusters(get32(p + 28)) != clusters(e.size);
  if (anew && !order_.unlinked(d) && !order_.points_anew(d, s, node)) return false;
  p[11] = e.attrib;
  put16(p + 22, e.time);
  put16(p + 24, e.date);
  set_first_cluster(p, d.places[i].cluster);
  put32(p + 28, static_cast<uint32_t>(e.size));
  return true;
}

void FatDirs::set_first_cluster(uint8_t* slot, uint32_t cluster) const {
  put16(slot + 26, cluster & 0xFFFF);
  put16(slot + 20, g_.bits == 32 ? cluster >> 16 : 0);
}

// A new entry made now, and its 8.3 slot: name, attributes, the times of
// creation, access and writing, no cluster and no size yet.
Entry FatDirs::new_entry(const char* name, uint8_t attrib, uint8_t* slot) const {
  Entry e;
  snprintf(e.name, sizeof e.name, "%s", name);
  e.attrib = attrib;
  now_stamp(&e.date, &e.time);
  memset(slot, 0, kSlot);
  pack_name(name, slot);
  slot[11] = attrib;
  stamp_slot(slot, e.date, e.time);
  return e;
}

// Reads the slots of d (its chain known) from the image into out.
bool FatDirs::read_slots(const FatDir& d, uint8_t* out) {
  if (d.chain.empty()) return m_.read(out, size_t{g_.root_slots} * kSlot, g_.root_off);
  for (size_t k = 0, run; k < d.chain.size(); k += run) {
    for (run = 1; k + run < d.chain.size() && d.chain[k + run] == d.chain[k + run - 1] + 1;) run++;
    if (!m_.read(out + k * g_.csize, run * g_.csize, g_.cluster_off(d.chain[k]))) return false;
  }
  return true;
}

std::shared_ptr<FatDir> FatDirs::read_dir(uint32_t first, bool root, const std::string& path) {
  auto d = std::make_shared<FatDir>();
  d->codepage = v_.codepage;
  d->first = first;
  d->path = path;
  Named what{"directory", path};
  if (first == 0) {
    d->raw.resize(size_t{g_.root_slots} * kSlot);
    if (!read_slots(*d, d->raw.data())) order_.corrupt("cannot read the root directory");
  } else {
    uint64_t max = std::max<uint64_t>(1, uint64_t{kMaxDirSlots} * kSlot / g_.csize);
    d->chain = table_.chain_of(first, max, what);
    d->raw.resize(d->chain.size() * g_.csize);
    if (!read_slots(*d, d->raw.data())) order_.corrupt("cannot read " + what.text());
  }
  d->is_root = root;
  if (!d->is_root) {
    if (!has_dot_entries(d->raw.data(), d->nslots()))
      order_.corrupt(what.text() + " lacks its . and .. entries");
  }
  parse_entries(*d);
  dirs_[first] = d;
  // The directories a walk has left are forgotten as it goes on: the map
  // follows the directories open, not all those read.
  if (dirs_.size() >= sweep_at_) {
    std::erase_if(dirs_, [](const auto& kv) { return kv.second.expired(); });
    sweep_at_ = std::max<size_t>(64, 2 * dirs_.size());
  }
  return d;
}

// The entries of a directory from its slots, in slot order.
void FatDirs::parse_entries(FatDir& d) {
  uint32_t n = d.nslots();
  for (uint32_t s = 0; s < n; s++) {
    const uint8_t* p = d.slot(s);
    if (p[0] == 0x00) break;
    if (p[0] == kDeleted || (p[11] & 0x3F) == kLongName) continue;
    bool dot = is_dot_name(p);
    if (dot != (!d.is_root && s < 2)) continue;  // stray dot entries are not shown
    Entry e;
    slot_name(p, e.name);
    e.attrib = p[11];
    e.time = get16(p + 22);
    e.date = get16(p + 24);
    e.size = get32(p + 28);
    FatDir::Place at{s, s, slot_cluster(p, g_.bits)};
    // The long name belongs to the entry when its slots come right before it
    // and carry the checksum of its 8.3 name.
    uint8_t sum = name_checksum(p);
    while (at.first_slot > 0 && s - at.first_slot < 20) {
      const uint8_t* q = d.slot(at.first_slot - 1);
      if (q[0] == kDeleted || q[0] == 0 || (q[11] & 0x3F) != kLongName || q[13] != sum) break;
      at.first_slot--;
    }
    if (!dot && at.first_slot < s)
      e.host = long_name_of(d.raw.data(), at.first_slot, s);
    else if (!dot) {
      e.host = codepage_name(e.name, v_.codepage);
      // Windows and mtools keep a name typed in small letters as its 8.3
      // name with case flags (byte 12): its own name is in small letters.
      if (e.host.empty() && (p[12] & (kLowerBase | kLowerExt)))
        e.host = flagged_name(e.name, p[12]);
      e.short_only = true;
    }
    d.add(e, at);
  }
}

std::shared_ptr<FatDir> FatDirs::root() {
  if (!root_) root_ = read_dir(g_.bits == 32 ? g_.root_cluster : 0, true, "");
  return root_;
}

std::shared_ptr<FatDir> FatDirs::open(FatDir& p, size_t i) {
  if (i >= p.entries.size()) return nullptr;
  const Entry& e = p.entries[i];
  if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return nullptr;
  if (!p.is_root && i < 2) return nullptr;  // "." and "..": the caller knows where they lead
  std::string path = p.path + "\\" + e.name;
  const FatDir::Place& at = p.places[i];
  if (!table_.in_range(at.cluster))
    order_.corrupt("directory " + path + " has a bad cluster number");
  auto it = dirs_.find(at.cluster);
  if (it != dirs_.end()) {
    if (auto d = it->second.lock()) {
      if (d->up.get() != &p || d->up_slot != at.slot)
        order_.corrupt("directory " + path + " is cross-linked with another directory");
      return d;
    }
  }
  auto d = read_dir(at.cluster, false, path);
  d->up = p.shared_from_this();
  d->up_slot = at.slot;
  return d;
}

bool FatDirs::writable(const Dir& parent, bool undoing) {
  // After a failed write no new change is begun: the run ends there
  // (halt), but for one that undoes this run's own (a copy that failed).
  if (order_.write_error() != 0 && !undoing) order_.halt();
  if (v_.ro) errno = EROFS;
  return !v_.ro && !static_cast<const FatDir&>(parent).removed;
}

// Adds a directory to the image by one more cluster, zeroed before it is
// linked in so that no stale slot ever shows.
bool FatDirs::grow_dir(FatDir& d) {
  errno = EXFULL;
  if (d.chain.empty()) return false;  // a FAT12/16 root has a fixed size
  if (uint64_t{d.nslots()} + g_.csize / kSlot > kMaxDirSlots) return false;
  errno = ENOSPC;
  std::vector<uint32_t> c = table_.allocate(1);
  if (c.empty()) return false;
  std::vector<uint8_t> zeros(g_.csize, 0);
  if (!order_.write_at(zeros.data(), zeros.size(), g_.cluster_off(c[0]))) {
    table_.give_back(c[0]);  // nothing points at it: free again
    return false;
  }
  if (!table_.append_chain(d.chain, c, !order_.unlinked(d))) return false;
  d.raw.resize(d.raw.size() + g_.csize, 0);
  return true;
}

// The first of n free slots of d in a row, after growing d where it has no
// such run; -1 if there is none. Slots past the end mark are free, and
// deleted ones (put_slots writes a deletion that waits before a new entry
// takes its slot). A run that fits one cluster is taken where it lies
// together on the image, so that one write puts the whole entry there.
int FatDirs::free_run(FatDir& d, uint32_t n) {
  bool together = n <= g_.csize / kSlot;
  for (;;) {
    uint32_t s = std::max(d.free_from, d.is_root ? 0u : 2u);
    while (s < d.nslots() && d.slot(s)[0] != kDeleted && d.slot(s)[0] != 0) s++;
    d.free_from = s;
    bool past_end = false;
    uint32_t run = 0;
    for (uint32_t t = s; t < d.nslots(); t++) {
      past_end = past_end || d.slot(t)[0] == 0;
      bool free = past_end || d.slot(t)[0] == kDeleted;
      // A run never starts right behind a long-name slot that is in use:
      // an orphan there would seem to belong to the new entry.
      if (free && run == 0 && t > 0 && live_long_slot(d.slot(t - 1))) continue;
      if (free && run > 0 && together &&
          slot_off(d, t) != slot_off(d, t - run) + uint64_t{run} * kSlot)
        run = 0;  // the run would be cut between clusters apart
      run = free ? run + 1 : 0;
      if (run == n) return static_cast<int>(t + 1 - n);
    }
    if (!grow_dir(d)) return -1;
  }
}

// The alias of a long name in d: its basis where that keeps the whole name
// and no entry of d has it; else the basis, cut to leave room for "~N", and
// the first N from 1 whose name no entry of d has.
std::string FatDirs::alias_in(FatDir& d, const std::string& name) {
  std::string base, ext;
  bool whole = alias_basis(name, base, ext, v_.codepage);
  std::set<std::string> taken;
  for (const Entry& e : d.entries)
    if (!e.gone) taken.insert(e.name);
  std::string plain = ext.empty() ? base : base + "." + ext;
  if (whole && !taken.count(plain)) return plain;
  for (uint32_t n = 1; n < 1000000; n++) {
    std::string tail = "~" + std::to_string(n);
    std::string alias = base.substr(0, 8 - std::min<size_t>(8, tail.size())) + tail;
    if (!ext.empty()) alias += "." + ext;
    if (!taken.count(alias)) return alias;
  }
  return "";
}

// The entry to be made in d under name, and its slots: the long-name slots
// (none for a name that fits 8.3 as it is) and the 8.3 slot last. False
// where the name cannot be made so.
bool FatDirs::entry_slots(FatDir& d, const char* typed, uint8_t attrib, Entry& e,
                          std::vector<uint8_t>& slots) {
  uint8_t slot[kSlot];
  // A volume's names are told apart without case: an 8.3 name typed in any
  // case is stored in capitals, as DOS stores it.
  std::string caps = upper(typed);
  const char* name = valid83(caps) ? caps.c_str() : typed;
  // An 8.3 name typed in small letters (its name, its extension or both)
  // keeps them as Windows keeps them: the 8.3 name with case flags.
  uint8_t flags = valid83(caps) ? case_flags(typed) : 0;
  // A name that fits 8.3 as it is, in capitals, gets its 8.3 slot alone;
  // so does one of the shape of 8.3 in bytes of the disk's code page (no
  // UTF-8), as DOS names are stored.
  std::vector<uint16_t> units;
  bool utf8 = utf8_to_utf16(name, units);
  if (valid83(name) || (!utf8 && codepage83(name))) {
    e = new_entry(name, attrib, slot);
    slot[12] = flags;
    if (flags != 0) e.host = flagged_name(e.name, flags), e.short_only = true;
    slots.assign(slot, slot + kSlot);
    return true;
  }
  if (!utf8 || units.empty() || units.size() > kMaxLong) return false;
  std::string alias = alias_in(d, name);
  if (alias.empty()) return false;
  e = new_entry(alias.c_str(), attrib, slot);
  e.host = name;
  // A name of capitals that the code page holds whole ("ÉCOLE") is its own
  // 8.3 name in that code page, stored so as DOS and mtools store it.
  if (codepage_name(alias.c_str(), v_.codepage) == name) {
    e.short_only = true;
    slots.assign(slot, slot + kSlot);
    return true;
  }
  slots = long_slots(units, slot);
  slots.insert(slots.end(), slot, slot + kSlot);
  return true;
}

// The directory parent as one whose entry i this run may change; null where
// the disk is write-protected, the directory removed, or i is "." or "..".
// undoing: the change takes back one of this run's own (see writable).
FatDir* FatDirs::changeable(Dir& parent, size_t i, bool undoing) {
  if (!writable(parent, undoing) || !order_.may_write()) return nullptr;
  auto& p = static_cast<FatDir&>(parent);
  return i < p.entries.size() && (p.is_root || i >= 2) ? &p : nullptr;
}

std::vector<uint32_t> FatDirs::file_chain(FatDir& d, size_t i) {
  const Entry& e = d.entries[i];
  uint32_t first = d.places[i].cluster;
  Named what{"file", d.path, e.name};
  if (first == 0) {
    if (e.size != 0) order_.corrupt(what.text() + " has data but no clusters");
    return {};
  }
  std::vector<uint32_t> chain = table_.chain_of(first, g_.nclusters, what);
  if (e.size > uint64_t{chain.size()} * g_.csize)
    order_.corrupt(what.text() + " is longer than its clusters");
  return chain;
}

}  // namespace dos::detail::fat
