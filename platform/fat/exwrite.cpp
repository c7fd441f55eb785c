// What changes an exFAT volume: clusters taken and given up, a file's
// entry set made to follow the file, directories that grow, files and
// directories made and removed, each in the order exfat.h sets out.
#include <cerrno>
#include <cstring>

#include "platform/fat/exfat.h"
#include "platform/fat/slots.h"

namespace dos::detail::fat {

namespace {

bool consecutive(const std::vector<uint32_t>& chain) {
  for (size_t k = 1; k < chain.size(); k++)
    if (chain[k] != chain[k - 1] + 1) return false;
  return true;
}

}  // namespace

// Free clusters for a chain, from right after its last one where they are
// free (a file grows as one run where it can), else from where the last
// search ended. The bitmap marks them at once; the medium's bitmap takes
// them before the next flush, ahead of anything that points at them.
bool ExfatDrive::grow(std::vector<uint32_t>& chain, uint64_t clusters) {
  const Geometry& g = v_->g;
  if (clusters == 0) return true;
  uint64_t used = used_clusters();
  if (used + clusters > g.nclusters) {
    errno = ENOSPC;
    return false;
  }
  const std::vector<uint8_t>& b = bits();
  auto taken = [&](uint32_t c) { return (b[(c - 2) / 8] >> ((c - 2) % 8)) & 1; };
  uint32_t c = chain.empty() ? hint_ : chain.back() + 1;
  uint64_t looked = 0;
  while (clusters > 0 && looked <= g.nclusters) {
    if (c < 2 || c > g.nclusters + 1) c = 2;
    // Whole bytes of taken clusters are passed over at once.
    if ((c - 2) % 8 == 0 && b[(c - 2) / 8] == 0xFF && c + 7 <= g.nclusters + 1) {
      c += 8;
      looked += 8;
      continue;
    }
    if (!taken(c)) {
      // The bitmap's sector holds on the medium what this run saw there:
      // no other program took the cluster meanwhile.
      uint32_t sec = (c - 2) / 8 / g.bps;
      if (bits_verified_.insert(sec).second) {
        uint64_t off = uint64_t{sec} * g.bps;
        chain_as_left(bitmap_chain_, off, &bits_seen_[off],
                      static_cast<size_t>(std::min<uint64_t>(g.bps, bits_seen_.size() - off)));
      }
      mark(c, true);
      chain.push_back(c);
      clusters--;
    }
    c++;
    looked++;
  }
  hint_ = c;
  if (clusters > 0) {
    errno = ENOSPC;  // (the count said otherwise: a bitmap that disagrees)
    return false;
  }
  return true;
}

// The clusters past keep, freed once what no longer reaches them is on the
// medium (the next barrier).
void ExfatDrive::shrink(std::vector<uint32_t>& chain, size_t keep) {
  for (size_t k = keep; k < chain.size(); k++) frees_.push_back(chain[k]);
  if (keep < chain.size()) chain.resize(keep);
}

// The FAT links of a chain whose clusters are not one run.
void ExfatDrive::links_chain(const std::vector<uint32_t>& chain) {
  for (size_t k = 0; k < chain.size(); k++)
    fat_set(chain[k], k + 1 < chain.size() ? chain[k + 1] : kExLast);
}

// The file's entry set says what the file is now. One run of clusters has
// no FAT chain (as the Linux driver keeps it), no cluster neither; any
// other gets its links, which go ahead of the set.
bool ExfatDrive::commit(ExfatDir& d, size_t i, ExNode& node) {
  ExfatDir::Place& pl = d.places[i];
  pl.x.first = node.chain.empty() ? 0 : node.chain.front();
  pl.x.contiguous = !node.chain.empty() && consecutive(node.chain);
  if (!pl.x.contiguous) links_chain(node.chain);
  refill(d, i, node.restamp ? &node.modified : nullptr);
  bool ok = write_set(d, pl.slot, pl.count + 1, node.anew);
  node.anew = node.dirty = node.restamp = false;
  return ok;
}

// Room in d for a set of slots more: clusters added to its end, zeroed,
// then linked (the root's chain after a flush, as nothing else holds its
// length), and for a subdirectory its new length in its own set, which
// waits for the next flush.
bool ExfatDrive::grow_dir(ExfatDir& d, uint32_t slots) {
  const Geometry& g = v_->g;
  uint64_t add = (uint64_t{slots} * kSlot + g.csize - 1) / g.csize;
  if (d.raw.size() + add * g.csize > kExMaxDirBytes || (!d.is_root && !d.up)) {
    errno = EXFULL;
    return false;
  }
  std::vector<uint32_t> chain = d.chain;
  size_t old = chain.size();
  if (!grow(chain, add)) return false;
  if (!zero_data(chain, uint64_t{old} * g.csize, add * g.csize)) return false;
  d.raw.resize(chain.size() * g.csize, 0);
  d.disk.resize(d.raw.size(), 0);
  if (d.is_root) {
    std::vector<uint32_t> added(chain.begin() + static_cast<ptrdiff_t>(old), chain.end());
    links_chain(added);
    if (!barrier()) return false;
    fat_set(chain[old - 1], chain[old]);
    d.chain = chain;
    d.self.size = d.self.valid = d.raw.size();
    return true;
  }
  d.self.contiguous = d.self.contiguous && consecutive(chain);
  if (!d.self.contiguous) links_chain(chain);
  d.chain = chain;
  d.self.size = d.self.valid = d.raw.size();
  ExfatDir& up = *d.up;
  up.places[d.up_index].x = d.self;
  refill(up, d.up_index, nullptr);
  return write_set(up, up.places[d.up_index].slot, up.places[d.up_index].count + 1, true);
}

// A new entry set for name in p, in its first free run of slots (p grown
// where it has none): the index of its entry, or -1.
long ExfatDrive::add_set(ExfatDir& p, const char* name, uint8_t attrib, const Extent& x,
                         bool anew) {
  // A name of UTF-8 and of at most 255 UTF-16 units, as on FAT.
  std::vector<uint16_t> units;
  if (!utf8_to_utf16(name, units) || units.empty() || units.size() > kMaxLong) {
    errno = EINVAL;
    return -1;
  }
  if (name_taken(p, name)) {
    errno = EEXIST;
    return -1;
  }
  int64_t arrival = 0;
  Stamp made = made_now(&arrival);
  std::vector<uint8_t> set = new_set(units, attrib, x, made);
  uint32_t n = static_cast<uint32_t>(set.size() / kSlot);
  uint32_t pad = 0;
  int s = free_run(p, n, &pad);
  if (s < 0) {
    if (!grow_dir(p, n)) return -1;
    s = free_run(p, n, &pad);
    if (s < 0) {
      errno = EXFULL;
      return -1;
    }
  }
  // The free slots passed over stand as deleted entries: nothing after the
  // first never used would be read.
  uint32_t at = static_cast<uint32_t>(s);
  if (pad > 0) {
    for (uint32_t k = at - pad; k < at; k++) p.slot(k)[0] = kExDeletedFile;
    if (!write_bytes(p, at - pad, pad)) return -1;
  }
  Entry e;
  e.attrib = attrib;
  e.host = name;
  shown_time(made.stamp, made.offset, &e.date, &e.time);
  e.set_name(shown_name(p, name));
  std::memcpy(p.slot(static_cast<uint32_t>(s)), set.data(), set.size());
  p.add(e, {static_cast<uint32_t>(s), n - 1, x, arrival});
  p.keys.insert(key_text(name));
  if (!write_set(p, static_cast<uint32_t>(s), n, anew)) {
    p.entries.back().gone = true;
    return -1;
  }
  return static_cast<long>(p.entries.size() - 1);
}

std::unique_ptr<Stream> ExfatDrive::create_file(Dir& parent, const char* name) {
  return guard(std::unique_ptr<Stream>(), [&]() -> std::unique_ptr<Stream> {
    if (!writable(parent) || !may_write()) return nullptr;
    auto& p = static_cast<ExfatDir&>(parent);
    // An empty file points at nothing (and so has no run without a
    // chain): its set goes as it is.
    long i = add_set(p, name, FA_ARCH, Extent{0, 0, 0, false}, false);
    if (i < 0) return nullptr;
    auto node = std::make_shared<ExNode>();
    uint32_t slot = p.places[static_cast<size_t>(i)].slot;
    p.files[slot] = node;
    p.made.insert(slot);
    return std::make_unique<ExfatStream>(*this, p.shared_from_this(), static_cast<size_t>(i), node,
                                         true);
  });
}

// A new directory: one cluster, zeroed (no entry in it), reached by its set
// after the next flush; what is made in it until then goes as it is.
int ExfatDrive::make_dir(Dir& parent, const char* name) {
  return guard(-1, [&]() -> int {
    if (!writable(parent) || !may_write()) return -1;
    auto& p = static_cast<ExfatDir&>(parent);
    if (name_taken(p, name)) {
      errno = EEXIST;
      return -1;
    }
    const Geometry& g = v_->g;
    std::vector<uint32_t> chain;
    if (!grow(chain, 1)) return -1;
    if (!zero_data(chain, 0, g.csize)) return -1;
    Extent x{chain[0], g.csize, g.csize, true};
    long i = add_set(p, name, FA_DIREC, x, true);
    if (i < 0) {
      mark(chain[0], false);  // reached by nothing
      return -1;
    }
    unreached_.insert(chain[0]);
    return 0;
  });
}

// A set deleted: everything before it on the medium first (a copy whole
// before its original goes), then its in-use marks cleared; its clusters are
// freed after the next flush. Undoing a copy of this run's after a failed
// write, nothing waits any more: the deletion goes as it is, flushed, and
// its clusters stay marked.
int ExfatDrive::delete_set(ExfatDir& d, size_t i, std::vector<uint32_t> chain, bool undoing) {
  if (!undoing && !barrier()) return -1;
  ExfatDir::Place& pl = d.places[i];
  for (uint32_t s = pl.slot; s <= pl.slot + pl.count; s++) d.slot(s)[0] &= ~kExInUse;
  if (!write_bytes(d, pl.slot, pl.count + 1) || (undoing && !flush())) return -1;
  if (!undoing) shrink(chain, 0);
  d.keys.erase(key_text(d.entries[i].host));
  d.entries[i].gone = true;
  return 0;
}

int ExfatDrive::remove_file(Dir& parent, size_t i) {
  return guard(-1, [&]() -> int {
    auto& p = static_cast<ExfatDir&>(parent);
    if (i >= p.entries.size() || (!p.is_root && i < 2)) return -1;
    const Entry& e = p.entries[i];
    if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL))) return -1;
    if (!writable(parent)) return -1;
    // After a failed write a tool still removes the copy it was making.
    uint32_t slot = p.places[i].slot;
    bool own = write_error_ != 0 && p.made.count(slot) != 0 && !v_->ro && !v_->stopped;
    if (!own && !may_write()) return -1;
    std::shared_ptr<ExNode> node = p.files[slot].lock();
    std::vector<uint32_t> chain =
        node ? node->chain : chain_of(p.places[i].x, "file " + p.where + "\\" + e.host);
    return delete_set(p, i, chain, own);
  });
}

int ExfatDrive::remove_dir(Dir& parent, size_t i) {
  return guard(-1, [&]() -> int {
    auto& p = static_cast<ExfatDir&>(parent);
    if (i >= p.entries.size() || (!p.is_root && i < 2)) return -1;
    const Entry& e = p.entries[i];
    if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return -1;
    if (!writable(parent) || !may_write()) return -1;
    std::shared_ptr<Dir> opened = open_dir(parent, i);
    if (!opened) return -1;
    auto& d = static_cast<ExfatDir&>(*opened);
    for (uint32_t s = 0; s < d.nslots(); s++) {
      uint8_t type = d.slot(s)[0];
      if (type == kExEnd) break;
      if (type & kExInUse) {
        errno = ENOTEMPTY;
        return -1;
      }
    }
    if (delete_set(p, i, d.chain) != 0) return -1;
    d.removed = true;
    dirs_.erase(d.self.first);
    return 0;
  });
}

}  // namespace dos::detail::fat
