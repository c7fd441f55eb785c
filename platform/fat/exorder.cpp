// The order of an exFAT run's writes (see exfat.h): the gate of every
// change, the dirty mark, the allocation bitmap and the FAT as they wait in
// memory, the flushes and what waits for them, and the end of a run.
#include <cerrno>
#include <cstring>

#include "platform/fat/exfat.h"

namespace dos::detail::fat {

constexpr uint8_t kDirtyFlag = 2;  // VolumeFlags: VolumeDirty

bool ExfatDrive::writable(Dir& parent) {
  if (static_cast<ExfatDir&>(parent).removed) {
    errno = ENOENT;
    return false;
  }
  return true;
}

// The gate of every change: the first checks the whole volume and marks it
// dirty. After a failed write no change is begun: the run ends there.
bool ExfatDrive::may_write() {
  if (!v_->hold.empty() && !v_->stopped)
    v_->stop("it is read but never written (see above); nothing was written");
  if (v_->ro) {
    errno = EROFS;
    return false;
  }
  if (v_->stopped) return false;
  if (write_error_ != 0) halt();
  if (!checked_) {
    if (!v_->m.unchanged()) v_->changed_elsewhere();
    checked_ = true;
    check_volume();
  }
  return begin();
}

// The volume marked dirty, and that on the medium, before the run's first
// change; a volume found dirty stays so.
bool ExfatDrive::begin() {
  if (dirty_set_) return true;
  if (get16(&boot_[106]) & kDirtyFlag) {
    was_dirty_ = true;
    dirty_set_ = true;
    return true;
  }
  if (!set_dirty(true) || !flush()) return false;
  dirty_set_ = true;
  return true;
}

// The main boot sector with the dirty mark set or cleared, and the share
// of the clusters in use: the two fields the boot region's checksum leaves
// out, which change without it.
bool ExfatDrive::set_dirty(bool dirty) {
  uint16_t flags = get16(&boot_[106]);
  put16(&boot_[106], dirty ? flags | kDirtyFlag : flags & ~kDirtyFlag);
  if (!dirty && bits_read_) {
    uint64_t used = used_clusters();
    boot_[112] = static_cast<uint8_t>(used * 100 / v_->g.nclusters);
  }
  as_left(v_->g.base, boot_seen_.data(), boot_seen_.size());
  if (!write_at(boot_.data(), boot_.size(), v_->g.base)) return false;
  boot_seen_ = boot_;
  return true;
}

bool ExfatDrive::write_at(const void* buf, size_t n, uint64_t off) {
  if (!v_->m.within(n, off))
    v_->stop("a write outside the volume's bounds was refused; nothing more is written");
  if (!v_->m.unchanged(false)) v_->changed_elsewhere();
  unflushed_ = true;
  if (v_->m.write(buf, n, off)) return true;
  failed_write();
  return false;
}

void ExfatDrive::failed_write() {
  if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

bool ExfatDrive::write_data(const std::vector<uint32_t>& chain, uint64_t pos, const void* buf,
                            size_t n) {
  const char* p = static_cast<const char*>(buf);
  return cluster_runs(v_->g, chain, pos, n, [&](uint64_t off, size_t len, size_t done) {
    return write_at(p + done, len, off);
  });
}

bool ExfatDrive::zero_data(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n) {
  static const std::vector<char> zeros(1 << 16, 0);
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    if (!write_data(chain, pos, zeros.data(), len)) return false;
    pos += len;
    n -= len;
  }
  return true;
}

// The slots slot .. slot + n of d, as the run holds them, where their
// sectors hold on the medium what this run last saw there.
bool ExfatDrive::write_bytes(ExfatDir& d, uint32_t slot, uint32_t n) {
  set_as_left(d, slot, n);
  size_t at = size_t{slot} * kSlot, len = size_t{n} * kSlot;
  if (!write_data(d.chain, at, d.slot(slot), len)) return false;
  std::memcpy(&d.disk[at], &d.raw[at], len);
  return true;
}

// What the medium holds where this run is about to write (a sector of a
// directory, the FAT, the bitmap, the boot sector) is what this run last
// saw there: where another program changed it meanwhile, the run ends
// before it writes anything more (however coarse the file's clock, which
// may not show the change).
void ExfatDrive::as_left(uint64_t off, const uint8_t* seen, size_t n) {
  std::vector<uint8_t> now(n);
  if (!v_->m.read(now.data(), n, off)) v_->stop("cannot read the volume");
  if (std::memcmp(now.data(), seen, n) != 0) v_->changed_elsewhere();
}

void ExfatDrive::chain_as_left(const std::vector<uint32_t>& chain, uint64_t pos,
                               const uint8_t* seen, size_t n) {
  std::vector<uint8_t> now(n);
  if (!read_data(chain, pos, now.data(), n)) v_->stop("cannot read the volume");
  if (std::memcmp(now.data(), seen, n) != 0) v_->changed_elsewhere();
}

// The whole sectors of d that slots slot .. slot + n lie in.
void ExfatDrive::set_as_left(ExfatDir& d, uint32_t slot, uint32_t n) {
  size_t bps = v_->g.bps;
  size_t from = size_t{slot} * kSlot / bps * bps;
  size_t to = std::min(d.disk.size(), (size_t{slot + n} * kSlot + bps - 1) / bps * bps);
  chain_as_left(d.chain, from, &d.disk[from], to - from);
}

// An entry set written in its turn: one that points anew (at clusters its
// set on the medium does not) waits for the next flush, unless the medium
// cannot reach its directory yet; one waiting takes every later change
// with it.
bool ExfatDrive::write_set(ExfatDir& d, uint32_t slot, uint32_t n, bool anew) {
  for (const Pending& w : pending_)
    if (w.d.get() == &d && w.slot == slot) return true;
  if (anew && (d.is_root || !unreached_.count(d.self.first))) {
    pending_.push_back({d.shared_from_this(), slot, n});
    return true;
  }
  return write_bytes(d, slot, n);
}

void ExfatDrive::fat_set(uint32_t c, uint32_t next) {
  if (fat_get(c) == next) return;
  uint64_t off = uint64_t{c} * 4;
  put32(&fat_[static_cast<uint32_t>(off / 65536)][off % 65536], next);
  fat_changed_.insert(static_cast<uint32_t>(off / v_->g.bps));
}

void ExfatDrive::mark(uint32_t c, bool taken) {
  bits();
  uint32_t bit = c - 2;
  uint8_t& b = bits_[bit / 8];
  uint8_t m = static_cast<uint8_t>(1u << (bit % 8));
  if (((b & m) != 0) == taken) return;
  b = taken ? b | m : b & ~m;
  if (used_ >= 0) used_ += taken ? 1 : -1;
  bits_changed_.insert(bit / 8 / v_->g.bps);
}

// The FAT's and the bitmap's changed sectors, in runs of consecutive ones.
bool ExfatDrive::write_meta() {
  const Geometry& g = v_->g;
  uint64_t fat = g.fat_off + uint64_t{g.active_fat} * g.fat_sectors * g.bps;
  for (uint32_t sec : fat_changed_) {
    uint64_t off = uint64_t{sec} * g.bps;
    uint32_t k = static_cast<uint32_t>(off / 65536);
    const std::vector<uint8_t>& block = fat_[k];
    std::vector<uint8_t>& seen = fat_seen_[k];
    size_t at = off % 65536, len = std::min<size_t>(g.bps, block.size() - at);
    as_left(fat + off, &seen[at], len);
    if (!write_at(&block[at], len, fat + off)) return false;
    std::memcpy(&seen[at], &block[at], len);
  }
  fat_changed_.clear();
  if (!bits_changed_.empty()) {
    for (uint32_t sec : bits_changed_) {
      uint64_t off = uint64_t{sec} * g.bps;
      size_t len = static_cast<size_t>(std::min<uint64_t>(g.bps, bits_.size() - off));
      chain_as_left(bitmap_chain_, off, &bits_seen_[off], len);
      if (!write_data(bitmap_chain_, off, &bits_[off], len)) return false;
      std::memcpy(&bits_seen_[off], &bits_[off], len);
    }
    bits_changed_.clear();
  }
  return true;
}

// Every write issued so far on the medium when it returns.
bool ExfatDrive::flush(bool promised) {
  if (!write_meta()) return false;
  if (!unflushed_) return true;
  if (!v_->m.sync(promised)) {
    if (write_error_ == 0) flush_failed_ = true;
    failed_write();
    return false;
  }
  unflushed_ = false;
  bits_verified_.clear();
  return true;
}

// A flush, and then what waited for it: the clusters freed by deletions
// before it, and the entry sets that point at what it put on the medium,
// flushed in their turn. After a failed write what waits is dropped: its
// data may not be whole, and the files stay as the medium has them.
bool ExfatDrive::barrier(bool promised) {
  if (!flush(promised)) return false;
  if (write_error_ != 0) {
    pending_.clear();
    frees_.clear();
    return false;
  }
  for (uint32_t c : frees_) mark(c, false);
  frees_.clear();
  if (pending_.empty()) return true;
  std::vector<Pending> now = std::move(pending_);
  pending_.clear();
  for (const Pending& w : now)
    if (!w.d->removed && !write_bytes(*w.d, w.slot, w.n)) return false;
  unreached_.clear();
  return flush(promised);
}

// Everything the run holds written: what waits, and the bitmap's sectors
// that the last frees changed.
bool ExfatDrive::settle() { return barrier() && flush(); }

// The end of the run's writes (and the moment before a key is read): all of
// it on the medium, then the dirty mark cleared, where this run set it. A
// run whose write failed ends there, the volume left marked dirty.
void ExfatDrive::finish() {
  guard(true, [&] {
    if (v_->ro || v_->stopped) return true;
    if (write_error_ != 0) halt();
    if (!dirty_set_) return true;
    if (settle()) {
      if (was_dirty_) return true;
      if (set_dirty(false) && flush()) {
        dirty_set_ = false;
        return true;
      }
    }
    if (write_error_ == 0) write_error_ = EIO;
    halt();
  });
}

}  // namespace dos::detail::fat

namespace dos::detail::fat {

// Ends the run after a failed write or flush, saying why. Nothing more is
// written: every stretch of writes before it holds together as a power cut
// there would leave it, and the volume stays marked dirty.
void ExfatDrive::halt() {
  dirty_set_ = false;
  std::string why = strerror(write_error_);
  std::string what = write_error_ == ENOSPC ? "the disk is full"
                     : flush_failed_
                         ? "the disk failed to commit what was written to it (" + why + ")"
                         : "write failed: " + why;
  v_->stop(what +
           "; the run stopped there and began nothing more; the volume is left marked "
           "dirty (" +
           v_->repair + ")");
}

}  // namespace dos::detail::fat
