// The FAT of a FAT drive (see table.cpp).
#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/fat/ground.h"

namespace dos::detail::fat {

class WriteOrder;

// The FAT of the volume (table.cpp): read from the active copy in blocks as
// they are needed, a bounded number of them kept; chains followed and
// checked, clusters allocated, linked and freed, the free count, and the
// changed sectors written to every copy through the drive's gate. It owns
// the state of the FAT alone: the blocks, the links held back from the
// medium, the clusters deletions gave up.
class FatTable {
 public:
  static constexpr uint32_t kFatBlock = 65536;
  static constexpr size_t kFatBlocks = 32;

  FatTable(Volume& v, WriteOrder& o) : v_(v), m_(v.m), g_(v.g), order_(o) {}

  [[gnu::always_inline]] uint32_t fat_get(uint32_t c) {
    uint64_t off = fat_entry_off(g_.bits, c);
    const uint8_t* p = &fat_block(static_cast<uint32_t>(off / kFatBlock)).bytes[off % kFatBlock];
    if (g_.bits == 12) {
      uint32_t v = get16(p);
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    if (g_.bits == 16) return get16(p);
    return get32(p) & 0x0FFFFFFF;
  }
  void fat_set(uint32_t c, uint32_t v);
  // Writes the changed sectors to every copy; checks them first (as_left).
  bool fat_flush();
  bool fat_as_left();
  bool frees_as_left();
  bool eoc(uint32_t v) const;
  const char* link_fault(uint32_t next) const;
  bool in_range(uint32_t c) const { return c >= 2 && c <= g_.nclusters + 1; }
  uint32_t eoc_mark() const { return g_.bits == 12 ? 0xFFF : g_.bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
  std::vector<uint32_t> chain_of(uint32_t first, uint64_t max, const Named& what);
  std::vector<uint32_t> allocate(uint32_t want);
  bool append_chain(std::vector<uint32_t>& chain, const std::vector<uint32_t>& more, bool reachable,
                    uint64_t* linked = nullptr);
  bool free_chain(const std::vector<uint32_t>& chain);
  bool release_freed();
  // A cluster allocate gave that was not used after all is free again.
  void give_back(uint32_t c) {
    fat_set(c, 0);
    free_++;
  }
  void count_free();
  // Free clusters, those that deletions gave up counted too.
  int64_t free_clusters() const { return free_ + not_freed_; }
  int64_t not_freed() const { return not_freed_; }
  void set_hint(uint32_t c) {
    if (in_range(c)) hint_ = c;
  }
  // The deletions that gave clusters up are written; then on the medium
  // (a flush came after them): their clusters may be freed.
  void deletions_written();
  void flushed();
  // Links held back from the medium (see held_); FAT sectors a failed write
  // left unknown; sectors changed and not written.
  size_t held() const { return held_.size(); }
  bool unknown_sectors() const { return !refat_.empty(); }
  bool changes_wait() const { return !dirty_.empty(); }
  // FSInfo gets the true figures, where the FAT changed in this run.
  void write_fsinfo();
  // The blocks kept hold what the image holds.
  bool as_read();
  // The check's look at the FAT (check.cpp): the copies agree, and the
  // digests of the blocks; those this run wrote, read again for the record.
  bool fat_copies_agree(uint64_t* digest, bool compare, bool cached);
  uint64_t fat_digest() const;
  bool refresh_digests();
  uint64_t fat_copy(uint32_t k) const { return g_.fat_off + uint64_t{k} * g_.fat_sectors * g_.bps; }

 private:
  struct FatBlock {
    ReadBuffer bytes;
    std::bitset<kFatBlock / 512> dirty;  // sectors changed since the last flush
    ReadBuffer image;                    // of the changed ones, the bytes as on the image
    uint64_t used = 0;                   // when last used, for eviction
  };
  // The block used last is at hand without a look-up: a chain mostly stays
  // in one block.
  FatBlock& fat_block(uint32_t k) { return k == last_k_ ? *last_ : load_fat_block(k); }
  FatBlock& load_fat_block(uint32_t k);
  uint32_t free_in_block(uint32_t k, const uint8_t* bytes) const;
  bool one_sector(uint32_t link, const std::vector<uint32_t>& more) const;

  Volume& v_;
  const Medium& m_;
  const Geometry& g_;
  WriteOrder& order_;
  std::unordered_map<uint32_t, FatBlock> fat_;  // cached blocks by number
  std::set<uint32_t> dirty_;                    // blocks with changed sectors
  uint32_t last_k_ = UINT32_MAX;                // the block used last, and where it is
  FatBlock* last_ = nullptr;
  uint64_t clock_ = 0;
  int64_t free_ = -1;     // free clusters; -1 until counted
  uint32_t hint_ = 2;     // where the search for a free cluster starts
  bool changed_ = false;  // the FAT changed during this run
  // FAT sectors (block, sector) a failed write left unknown on the medium:
  // written to every copy again.
  std::set<std::pair<uint32_t, uint32_t>> refat_;
  bool fsinfo_unknown_ = false;  // FSInfo's free count is marked unknown on the image
  bool fat_links_ =
      false;  // on FAT12, the FAT in memory links clusters to a chain the medium reaches
  // FAT16/32 entries that link clusters to a chain the medium reaches: the
  // FAT's writes keep the value on the medium until the flush after which
  // the linked clusters are marked there (ready), and write the link then.
  struct Held {
    uint32_t on_medium;
    uint64_t ready;
  };
  std::map<uint32_t, Held> held_;
  // The digests of the FAT's blocks as the check read them, and the blocks
  // this run wrote since (the record's digest: see seal).
  std::vector<uint64_t> block_digests_;
  std::vector<bool> fat_written_;
  // Clusters given up by deleted entries, freed in the FAT in three steps
  // (see free_chain): their deletions wait; written, not yet on the medium;
  // on the medium, so that the clusters may be freed and used again.
  std::vector<uint32_t> given_up_, given_up_written_, freeable_;
  int64_t not_freed_ = 0;  // clusters in those three, not yet free in the FAT
};

}  // namespace dos::detail::fat
