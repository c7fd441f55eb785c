// The FAT: read in blocks as they are needed, a bounded number of them kept;
// chains followed and checked, clusters allocated and freed, the free count;
// changed sectors written to every copy.

#include <algorithm>
#include <cstring>

#include "platform/fat/order.h"

namespace dos::detail::fat {

// Block k of the FAT, read from the image on first use. A full cache gives
// up the block used least recently among those without changes; when every
// block holds changes, they are written first.
FatTable::FatBlock& FatTable::load_fat_block(uint32_t k) {
  auto it = fat_.find(k);
  if (it == fat_.end()) {
    if (fat_.size() >= kFatBlocks) {
      if (dirty_.size() == fat_.size()) fat_flush();
      auto old = fat_.end();
      for (auto i = fat_.begin(); i != fat_.end(); ++i)
        if (i->second.dirty.none() && (old == fat_.end() || i->second.used < old->second.used))
          old = i;
      if (old != fat_.end()) {
        if (&old->second == last_) last_k_ = UINT32_MAX, last_ = nullptr;
        fat_.erase(old);
      }
    }
    uint64_t at = uint64_t{k} * kFatBlock;
    FatBlock b;
    b.bytes.size_to(static_cast<size_t>(std::min<uint64_t>(kFatBlock, g_.fat_bytes - at)));
    if (!m_.read(b.bytes.data(), b.bytes.size(), fat_copy(g_.active_fat) + at))
      order_.corrupt("cannot read the FAT");
    it = fat_.emplace(k, std::move(b)).first;
  }
  it->second.used = ++clock_;
  last_k_ = k;
  last_ = &it->second;
  return it->second;
}

void FatTable::fat_set(uint32_t c, uint32_t v) {
  uint64_t off = fat_entry_off(g_.bits, c);
  uint32_t k = static_cast<uint32_t>(off / kFatBlock);
  FatBlock& b = fat_block(k);
  size_t in = static_cast<size_t>(off % kFatBlock);
  uint8_t* p = &b.bytes[in];
  size_t len = g_.bits == 32 ? 4 : 2;
  if (b.dirty.none()) dirty_.insert(k);
  // A sector changed first since the last flush keeps its bytes as on the image.
  b.image.size_to(b.bytes.size());
  for (size_t sec = in / g_.bps; sec <= (in + len - 1) / g_.bps; sec++) {
    if (!b.dirty[sec]) memcpy(&b.image[sec * g_.bps], &b.bytes[sec * g_.bps], g_.bps);
    b.dirty.set(sec);
  }
  if (g_.bits == 12) {
    uint32_t old = get16(p);
    put16(p, c & 1 ? (old & 0x000F) | (v << 4) : (old & 0xF000) | (v & 0xFFF));
  } else if (g_.bits == 16) {
    put16(p, v);
  } else {
    put32(p, (get32(p) & 0xF0000000) | (v & 0x0FFFFFFF));
  }
}

// The FAT sectors this run is about to write hold on the image what this
// run last saw there; where they do not, another program wrote them, and the
// run ends before it writes anything more. False if they cannot be read.
bool FatTable::fat_as_left() {
  if (v_.stopped || v_.ro) return true;
  std::vector<uint8_t> now;
  for (uint32_t k : dirty_) {
    const FatBlock& b = fat_.at(k);
    size_t n = b.bytes.size() / g_.bps;
    // A sector whose write failed holds what the medium may or may not
    // have taken: it is written again, never compared.
    auto known = [&](size_t sec) { return b.dirty[sec] && refat_.count({k, sec}) == 0; };
    for (size_t sec = 0; sec < n; sec++) {
      if (!known(sec)) continue;
      size_t end = sec;
      while (end + 1 < n && known(end + 1)) end++;
      size_t off = sec * g_.bps, len = (end - sec + 1) * g_.bps;
      now.resize(len);
      uint64_t at = fat_copy(g_.active_fat) + uint64_t{k} * kFatBlock + off;
      if (!m_.read(now.data(), len, at)) return false;
      if (memcmp(now.data(), &b.image[off], len) != 0) v_.changed_elsewhere();
      sec = end;
    }
  }
  return true;
}

// The FAT sectors that given-up clusters wait to be freed in hold on the
// image what this run last saw there (as fat_as_left tells for changed
// ones): checked before the deletions that free them are written, so that
// a FAT another program changed meanwhile ends the run before them.
bool FatTable::frees_as_left() {
  if (v_.stopped || v_.ro || given_up_.empty()) return true;
  std::set<uint64_t> sectors;  // byte offsets in a FAT copy
  for (uint32_t c : given_up_) {
    uint64_t off = fat_entry_off(g_.bits, c);
    sectors.insert(off / g_.bps * g_.bps);
    sectors.insert((off + 1) / g_.bps * g_.bps);  // a FAT12 entry may span two
  }
  std::vector<uint8_t> now(g_.bps);
  for (uint64_t s : sectors) {
    if (s >= g_.fat_bytes) continue;
    FatBlock& b = fat_block(static_cast<uint32_t>(s / kFatBlock));
    size_t in = static_cast<size_t>(s % kFatBlock);
    if (refat_.count({static_cast<uint32_t>(s / kFatBlock), in / g_.bps}) != 0) continue;
    const uint8_t* mine = b.dirty[in / g_.bps] ? &b.image[in] : &b.bytes[in];
    if (!m_.read(now.data(), now.size(), fat_copy(g_.active_fat) + s)) return false;
    if (memcmp(now.data(), mine, now.size()) != 0) v_.changed_elsewhere();
  }
  return true;
}

// Writes the changed FAT sectors to every copy, the first copy first. A
// held link whose turn has not come goes as the medium has it (held_): its
// sector stays changed, to be written again once it may.
bool FatTable::fat_flush() {
  if (dirty_.empty()) return true;
  if (!fat_as_left()) return false;
  // On FAT12 a link to a chain the medium reaches waits for a flush here.
  if (fat_links_ && !order_.flush()) return false;
  fat_links_ = false;
  if (!changed_) {
    changed_ = true;
    // Until the run ends, the free count on the image is not kept up.
    if (g_.fsinfo_off && !fsinfo_unknown_) {
      uint8_t v[4];
      put32(v, 0xFFFFFFFF);
      if (!order_.write_at(v, sizeof v, g_.fsinfo_off + 488, WriteOrder::Kind::fat)) return false;
      fsinfo_unknown_ = true;
    }
  }
  bool ok = true;
  uint32_t per = kFatBlock / g_.bps;
  uint32_t width = g_.bits / 8;  // no holds on FAT12
  std::vector<uint8_t> held;     // a block with its held links as on the medium
  std::set<uint32_t> left;       // blocks with sectors still to write
  for (uint32_t k : dirty_) {
    FatBlock& b = fat_.at(k);
    uint32_t n = static_cast<uint32_t>(b.bytes.size() / g_.bps);
    const uint8_t* src = b.bytes.data();
    std::bitset<kFatBlock / 512> keep;
    uint32_t lo = k * (kFatBlock / width), hi = lo + kFatBlock / width;
    for (auto h = held_.lower_bound(lo); h != held_.end() && h->first < hi; ++h) {
      if (h->second.ready <= order_.epoch()) continue;
      if (held.empty()) held.assign(b.bytes.data(), b.bytes.data() + b.bytes.size());
      size_t in = size_t{h->first - lo} * width;
      if (width == 4)
        put32(&held[in], (get32(&held[in]) & 0xF0000000) | h->second.on_medium);
      else
        put16(&held[in], static_cast<uint16_t>(h->second.on_medium));
      keep.set(in / g_.bps);
    }
    if (!held.empty()) src = held.data();
    if (fat_written_.size() <= k) fat_written_.resize(k + 1);
    fat_written_[k] = true;
    std::bitset<kFatBlock / 512> failed;  // sectors some copy of which was not written
    for (uint32_t copy = 0; copy < g_.nfats; copy++) {
      for (uint32_t s = 0; s < n && s < per; s++) {
        if (!b.dirty[s]) continue;
        uint32_t e = s;
        while (e + 1 < n && b.dirty[e + 1]) e++;
        size_t off = size_t{s} * g_.bps;
        uint64_t at = fat_copy(copy) + uint64_t{k} * kFatBlock + off;
        if (!order_.write_at(src + off, size_t{e - s + 1} * g_.bps, at, WriteOrder::Kind::fat)) {
          ok = false;
          for (uint32_t x = s; x <= e; x++) failed.set(x);
        }
        s = e;
      }
    }
    for (uint32_t s = 0; s < n && s < per; s++) {
      if (failed[s])
        refat_.insert({k, s});
      else if (b.dirty[s])
        refat_.erase({k, s});
    }
    b.dirty = keep | failed;
    if (failed.any()) left.insert(k);
    if (keep.any()) {
      // What the medium holds now, for the checks before the next write.
      for (uint32_t s = 0; s < n; s++)
        if (keep[s]) memcpy(&b.image[size_t{s} * g_.bps], &held[size_t{s} * g_.bps], g_.bps);
      left.insert(k);
    }
    held.clear();
  }
  dirty_.swap(left);
  std::erase_if(held_, [&](const auto& h) { return h.second.ready <= order_.epoch(); });
  return ok;
}

bool FatTable::eoc(uint32_t v) const {
  return v >= (g_.bits == 12 ? 0xFF8u : g_.bits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

// What is wrong with a link to next inside a chain, or null if nothing is
// (next is a cluster of the disk or the chain's end).
const char* FatTable::link_fault(uint32_t next) const {
  uint32_t reserved = g_.bits == 12 ? 0xFF0u : g_.bits == 16 ? 0xFFF0u : 0x0FFFFFF0u;
  if (next == 0) return "has a cluster chain that runs into a free cluster";
  if (in_range(next) || eoc(next)) return nullptr;
  if (next == reserved + 7) return "has a cluster chain that runs into a bad cluster";
  if (next == 1 || next >= reserved) return "has a cluster chain that runs into a reserved cluster";
  return "has a cluster chain that runs past the end of the disk";
}

// The clusters of a chain, checked: every cluster in range, no free or bad
// cluster inside, at most max clusters (so a loop ends).
std::vector<uint32_t> FatTable::chain_of(uint32_t first, uint64_t max, const Named& what) {
  std::vector<uint32_t> chain;
  uint32_t c = first;
  for (;;) {
    if (!in_range(c)) order_.corrupt(what.text() + " has a bad cluster number");
    if (chain.size() >= max)
      order_.corrupt(what.text() + " has a cluster chain that loops or is too long");
    chain.push_back(c);
    uint32_t next = fat_get(c);
    if (eoc(next)) break;
    if (const char* why = link_fault(next)) order_.corrupt(what.text() + " " + why);
    c = next;
  }
  return chain;
}

void FatTable::count_free() {
  if (free_ >= 0) return;
  int64_t n = 0;
  if (g_.bits == 12) {
    for (uint32_t c = 2; c <= g_.nclusters + 1; c++)
      if (fat_get(c) == 0) n++;
  } else {
    for (uint64_t at = 0; at < g_.fat_bytes; at += kFatBlock) {
      auto k = static_cast<uint32_t>(at / kFatBlock);
      n += free_in_block(k, fat_block(k).bytes.data());
    }
  }
  free_ = n;
}

// The free clusters whose entries lie in block k of the FAT (FAT16 and
// FAT32), bytes its contents: one loop per width, which the compiler can
// run over many entries at once.
uint32_t FatTable::free_in_block(uint32_t k, const uint8_t* bytes) const {
  uint32_t width = g_.bits / 8;
  uint32_t per = kFatBlock / width;
  uint32_t first = std::max<uint32_t>(2, k * per);
  uint64_t last = std::min<uint64_t>(g_.nclusters + 1, uint64_t{k} * per + per - 1);
  if (first > last) return 0;
  const uint8_t* p = bytes + size_t{first - k * per} * width;
  auto count = static_cast<uint32_t>(last - first + 1);
  uint32_t zeros = 0;
  // The index is a size_t: a 32-bit one could wrap, which keeps the
  // compiler from loading the entries side by side.
  if (width == 2) {
    for (size_t j = 0; j < count; j++) zeros += get16(p + 2 * j) == 0;
  } else {
    for (size_t j = 0; j < count; j++) zeros += (get32(p + 4 * j) & 0x0FFFFFFF) == 0;
  }
  return zeros;
}

// Finds and marks up to want free clusters as one chain ending the file;
// fewer when the disk is full.
std::vector<uint32_t> FatTable::allocate(uint32_t want) {
  count_free();
  release_freed();
  // A full disk may have clusters that deletions of this run gave up: they
  // are freed first, once those deletions are on the medium.
  if (free_ < want && not_freed_ > 0 && order_.write_waiting() && order_.flush()) release_freed();
  std::vector<uint32_t> got;
  uint32_t n = static_cast<uint32_t>(std::min<int64_t>(want, free_));
  if (n == 0) return got;
  got.reserve(n);
  uint32_t c = in_range(hint_) ? hint_ : 2;
  for (uint32_t tried = 0; tried < g_.nclusters && got.size() < n; tried++) {
    if (fat_get(c) == 0) got.push_back(c);
    c = c == g_.nclusters + 1 ? 2 : c + 1;
  }
  for (size_t k = 0; k < got.size(); k++)
    fat_set(got[k], k + 1 < got.size() ? got[k + 1] : eoc_mark());
  free_ -= static_cast<int64_t>(got.size());
  if (!got.empty()) hint_ = got.back() == g_.nclusters + 1 ? 2 : got.back() + 1;
  // FAT16 and FAT32 write the marks with the next flush; FAT12, whose links
  // wait for a flush in the FAT (fat_links_), now.
  if (g_.bits == 12 && !fat_flush()) {
    // The marks may be on the image or not: the clusters are free again in
    // memory, nothing points at them, and the sectors whose write failed
    // are written again as they are then (retry_failed).
    for (uint32_t g : got) fat_set(g, 0);
    free_ += static_cast<int64_t>(got.size());
    got.clear();
  }
  return got;
}

// Links the chain more (already marked) behind chain. Where the medium
// reaches chain (its entry points at it there), the link waits until more
// is marked on the medium, unless one sector holds them all; a chain no
// entry on the medium points at yet (a file being made) is linked as it
// grows, without a flush.
bool FatTable::append_chain(std::vector<uint32_t>& chain, const std::vector<uint32_t>& more,
                            bool reachable, uint64_t* linked) {
  if (more.empty()) return true;
  if (!chain.empty()) {
    uint32_t last = chain.back();
    uint32_t was = fat_get(last);
    fat_set(last, more.front());
    if (reachable && !one_sector(last, more)) {
      if (g_.bits == 12) {
        fat_links_ = true;
      } else {
        // Held until the flush after which the marks that allocate made
        // are on the medium (the next one writes them first).
        held_.try_emplace(last, Held{was, order_.epoch() + 1});
        if (linked) *linked = std::max(*linked, order_.epoch() + 2);
      }
    }
    if (g_.bits == 12 && !fat_flush()) return false;
  }
  chain.insert(chain.end(), more.begin(), more.end());
  return true;
}

// True when the FAT entries of cluster link and of the clusters more lie in
// one sector: the write of that sector puts the link there with the marks
// of the clusters it links, whole or not at all, so it waits for no flush.
bool FatTable::one_sector(uint32_t link, const std::vector<uint32_t>& more) const {
  uint64_t width = g_.bits == 32 ? 4 : 2;  // bytes a FAT12 entry may span too
  uint64_t lo = fat_entry_off(g_.bits, link), hi = lo + width;
  for (uint32_t c : more) {
    uint64_t off = fat_entry_off(g_.bits, c);
    lo = std::min(lo, off);
    hi = std::max(hi, off + width);
  }
  return lo / g_.bps == (hi - 1) / g_.bps;
}

// The clusters of a deleted entry are freed in the FAT only once its
// deletion is on the medium: given up now, they stay marked in memory (so
// no allocation hands them out) while the deletion waits; when it is
// written (write_waiting) they wait for the next flush; after it they are
// freeable, and free in the FAT from the next allocation or the end of the
// run on, which writes them with the FAT's next write. Until then a cut run
// can only leave them lost, never doubly owned, and the FAT's writes in
// between (allocations) wait for no deletion.
bool FatTable::free_chain(const std::vector<uint32_t>& chain) {
  // A link the medium has not yet been given is given up with its chain:
  // it never goes there, and what it linked is lost at worst until freed.
  if (!held_.empty())
    for (uint32_t c : chain)
      if (auto h = held_.find(c); h != held_.end()) {
        fat_set(c, h->second.on_medium);
        held_.erase(h);
      }
  given_up_.insert(given_up_.end(), chain.begin(), chain.end());
  not_freed_ += static_cast<int64_t>(chain.size());
  return true;
}

// Frees the freeable clusters in the FAT in memory. True.
bool FatTable::release_freed() {
  if (freeable_.empty()) return true;
  count_free();  // before these count as free
  for (uint32_t c : freeable_) fat_set(c, 0);
  free_ += static_cast<int64_t>(freeable_.size());
  not_freed_ -= static_cast<int64_t>(freeable_.size());
  freeable_.clear();
  return true;
}

void FatTable::deletions_written() {
  given_up_written_.insert(given_up_written_.end(), given_up_.begin(), given_up_.end());
  given_up_.clear();
}

void FatTable::flushed() {
  freeable_.insert(freeable_.end(), given_up_written_.begin(), given_up_written_.end());
  given_up_written_.clear();
}

void FatTable::write_fsinfo() {
  if (!changed_ || !g_.fsinfo_off) return;
  count_free();
  uint8_t v[8];
  put32(v, static_cast<uint32_t>(free_));
  put32(v + 4, hint_);
  if (order_.write_at(v, sizeof v, g_.fsinfo_off + 488, WriteOrder::Kind::fat))
    fsinfo_unknown_ = false;
  changed_ = false;
}

bool FatTable::as_read() {
  std::vector<uint8_t> now;
  for (const auto& [k, b] : fat_) {
    now.resize(b.bytes.size());
    uint64_t at = fat_copy(g_.active_fat) + uint64_t{k} * kFatBlock;
    if (!m_.read(now.data(), now.size(), at) || memcmp(now.data(), b.bytes.data(), now.size()) != 0)
      return false;
  }
  return true;
}

}  // namespace dos::detail::fat
