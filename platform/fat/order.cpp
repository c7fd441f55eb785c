// The order of a run's writes on the image and the flushes between them
// (the rules are at the head of order.h): the gate every write passes, the
// flushes, and the writes of directory slots in their order; what a failed
// write leaves to do is in failures.cpp.

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/fat/check.h"
#include "platform/fat/dirs.h"
#include "platform/fat/order.h"
#include "platform/fat/seam.h"
#include "platform/fat/slots.h"

namespace dos::detail::fat {

// Milliseconds of a clock that only goes on, as cheaply as it can be read.
static uint64_t now_coarse() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000;
}

// Every change of the image starts here, before anything in memory changes,
// and every write passes here again. The first one checks the whole volume
// (check_volume). Each write makes sure that no other program wrote to the
// image since this run opened it or last wrote to it: the lock keeps out
// the tools of this suite, but not those that take none (mtools). A write
// on what this run read before the other program's change could destroy
// what that program wrote; so the run ends there, writing nothing more.
bool WriteOrder::may_write() {
  // (A volume held read-only for how its disk is laid out, see open.)
  if (!v_.hold.empty() && !v_.stopped)
    v_.stop("it is read but never written (see above); nothing was written");
  if (v_.ro || v_.stopped) return false;
  if (!checked_) {
    if (!m_.unchanged() || !dirs_.as_read()) v_.changed_elsewhere();
    checked_ = true;
    check_.check_volume();
  }
  return true;
}

bool WriteOrder::write_at(const void* buf, size_t n, uint64_t off, Kind kind) {
  if (!may_write()) return false;
  // The one bound every write is held to: the volume's own bytes.
  if (!m_.within(n, off))
    v_.stop("a write outside the volume's bounds was refused; nothing more is written");
  if (!m_.unchanged(false)) v_.changed_elsewhere();
  if (!unflushed_) unflushed_since_ = now_coarse();
  unflushed_ = true;
  if (kind != Kind::deletion) unflushed_other_ = true;
  if (kind != Kind::fat) unflushed_entries_ = true;
  unflushed_bytes_ += n;
  if (m_.write(buf, n, off)) return true;
  failed_write();
  return false;
}

// Waits until every write issued so far is on the medium; a flush with
// nothing issued since the last one costs nothing. The deletions written
// before it are on the medium after it: the clusters they gave up are
// freeable. Then what waited for it goes (the FAT's held links, whose
// clusters are marked on the medium now, and the waiting entries whose turn
// it is), unflushed; *wrote says whether anything did.
bool WriteOrder::barrier(bool* wrote) {
  if (wrote) *wrote = false;
  // The FAT's changes (but on FAT12, which writes them as it makes them)
  // go first: what waits for this flush may reach them.
  if (g_.bits != 12 && table_.changes_wait() && !table_.fat_flush()) return false;
  if (unflushed_ && !m_.sync()) {
    flush_failed_ = flush_failed_ || write_error_ == 0;
    failed_write();
    return false;
  }
  unflushed_ = unflushed_other_ = unflushed_entries_ = false;
  unflushed_bytes_ = 0;
  epoch_++;
  table_.flushed();
  if (table_.held() == 0 && links_.empty()) return true;
  if (wrote) *wrote = true;
  if (table_.held() != 0 && !table_.fat_flush()) return false;
  // Those whose turn it is are written while the others still count as
  // this run's own unwritten slots (dir_as_left).
  if (!write_links()) return false;
  std::erase_if(links_, [&](const Link& l) { return l.epoch <= epoch_; });
  // The medium reaches every directory made but those whose entries wait
  // still (and, for the while, taken as reached: what was made below them).
  unlinked_.clear();
  for (const Link& l : links_)
    if (l.made) unlinked_.insert(l.made);
  return true;
}

// A barrier, and again for what went after it, until nothing waits.
bool WriteOrder::flush(bool promised) {
  bool wrote = false;
  if (!barrier(&wrote)) return false;
  if (wrote) return flush(promised);
  return !promised || seam::flushes() || m_.sync(true);
}

// What a run of commits leaves unflushed stays small: past 64 MiB written
// since the last flush, a second since the first write of them, or many
// links held, the commit flushes.
bool WriteOrder::keep_bounds() {
  constexpr uint64_t kMostUnflushed = uint64_t{64} << 20;
  constexpr uint64_t kLongest = 1000;  // milliseconds
  constexpr size_t kMostHeld = 256;
  if (!unflushed_) return true;
  if (unflushed_bytes_ > kMostUnflushed || table_.held() > kMostHeld ||
      now_coarse() - unflushed_since_ > kLongest)
    return flush();
  return true;
}

// Writes the waiting entries whose turn it is. Those that lie in one sector
// with others go in one write of that sector, as the medium holds it but
// for them: whole or not at all, so that one of them may be the deletion
// that waited for another (see put_slots).
bool WriteOrder::write_links() {
  uint32_t per = g_.bps / kSlot;
  std::map<std::pair<FatDir*, uint32_t>, std::vector<const Link*>> sectors;
  for (const Link& l : links_)
    if (l.epoch <= epoch_) sectors[{l.d.get(), l.from / per}].push_back(&l);
  std::vector<uint8_t> now(g_.bps);
  for (const auto& [at, ls] : sectors) {
    FatDir& d = *at.first;
    bool alone = ls.size() == 1;
    for (const Link* l : ls) alone = alone || (l->end - 1) / per != at.second;
    if (alone) {
      for (const Link* l : ls)
        if (!write_slots(d, l->from, l->end)) return false;
      continue;
    }
    size_t from = size_t{at.second} * g_.bps;
    size_t len = std::min<size_t>(g_.bps, d.raw.size() - from);
    uint64_t off = dirs_.sector_off(d, at.second);
    dir_as_left(d, from, len, -1, 0);
    if (!m_.read(now.data(), len, off)) return false;
    for (const Link* l : ls)
      memcpy(&now[size_t{l->from} * kSlot - from], d.slot(l->from),
             size_t{l->end - l->from} * kSlot);
    if (!write_at(now.data(), len, off)) return false;
  }
  return true;
}

// True when slot s of d belongs to a new directory's entry that waits for
// the next flush (see links_).
bool WriteOrder::pending_link(const FatDir& d, uint32_t s) const {
  for (const Link& l : links_)
    if (l.d.get() == &d && s >= l.from && s < l.end) return true;
  return false;
}

// What this run read and keeps (the FAT blocks, the open directories) is
// what the image holds: the first write finds nothing changed yet.
bool FatDirs::as_read() {
  if (!table_.as_read()) return false;
  std::vector<uint8_t> now;
  for (const auto& [first, w] : dirs_) {
    auto d = w.lock();
    if (!d) continue;
    now.resize(d->raw.size());
    if (!read_slots(*d, now.data()) || now != d->raw) return false;
  }
  return true;
}

// An entry that points anew (entry_to_slot) in a directory the medium
// reaches goes after a flush: with node, a file's, it waits with the new
// directories' entries for the flush after which its data and its chain's
// links are on the medium; without, the flush is made now.
bool WriteOrder::points_anew(FatDir& d, uint32_t s, const FileNode* node) {
  if (!node) return flush();
  uint64_t epoch = std::max(epoch_ + 1, node->linked);
  auto l = std::find_if(links_.begin(), links_.end(),
                        [&](const Link& k) { return k.d.get() == &d && k.from == s; });
  if (l != links_.end()) {
    l->epoch = std::max(l->epoch, epoch);
    return true;
  }
  if (links_.size() >= kMostLinks && !flush()) return false;
  links_.push_back({d.shared_from_this(), s, s + 1, 0, epoch, {}});
  memcpy(links_.back().was.data(), d.slot(s), kSlot);
  return true;
}

// Every write of a slot but a deletion, as entry_to_slot or put_slots set
// it. Waiting deletions in its sector stay waiting: its slot is no deleted
// one (put_slots writes those first), and a later write of their sector
// holds it as it is now.
bool WriteOrder::write_slot(FatDir& d, uint32_t s) {
  if (pending_link(d, s)) return true;  // it goes when its turn comes, as it is then
  size_t per = g_.bps / kSlot;
  size_t sector = s / per * per * kSlot;
  dir_as_left(d, sector, std::min<size_t>(g_.bps, d.raw.size() - sector), s);
  if (write_at(d.slot(s), kSlot, dirs_.slot_off(d, s))) return true;
  reslots_.push_back({d.weak_from_this(), s, s + 1});
  return false;
}

// The bytes of d from at, len of them in one sector or a run of sectors
// that lie together, hold on the image what d holds but for what this run
// changed there and has not written: the count slots from skip, the slots
// of new directories' entries that wait (links_), and the first byte of
// slots marked deleted. Where they do not, another program wrote them and
// the run ends. (A slot this run deleted that another program changed
// shows as changed too.)
void WriteOrder::dir_as_left(const FatDir& d, size_t at, size_t len, int64_t skip, uint32_t count) {
  if (v_.stopped || v_.ro) return;
  std::vector<uint8_t> now(len);
  uint64_t off = dirs_.slot_off(d, static_cast<uint32_t>(at / kSlot));
  if (!m_.read(now.data(), len, off)) return;  // the write says what is wrong
  for (size_t k = 0; k < len; k += kSlot) {
    auto s = static_cast<int64_t>((at + k) / kSlot);
    if ((s >= skip && s < skip + count) || pending_link(d, static_cast<uint32_t>(s)) ||
        refit(d, static_cast<size_t>(s)))
      continue;
    const uint8_t* mine = &d.raw[at + k];
    size_t from = mine[0] == kDeleted ? 1 : 0;
    if (memcmp(mine + from, &now[k + from], std::min<size_t>(kSlot, len - k) - from) != 0)
      v_.changed_elsewhere();
  }
}

// Writes every waiting sector, one write for each run of them that lies
// together on the image, in order, so a long name goes before its 8.3 slot.
// False if one could not be written; it goes on waiting. Once all are
// written, the clusters their entries gave up wait for the next flush.
bool WriteOrder::write_waiting() {
  if (!table_.frees_as_left()) return false;
  if (waiting_.empty()) {
    table_.deletions_written();
    return true;
  }
  // A deletion follows every other change before it on the medium: the
  // copies a move made, and the entries of the new directories they are in.
  if ((unflushed_other_ || table_.changes_wait() || !links_.empty()) && !flush()) return false;
  bool ok = true;
  std::vector<std::shared_ptr<FatDir>> left;
  for (const auto& d : waiting_) {
    auto it = d->waiting.begin();
    while (it != d->waiting.end()) {
      uint32_t k = *it;
      uint64_t off = dirs_.sector_off(*d, k);
      auto next = std::next(it);
      uint32_t n = 1;
      while (next != d->waiting.end() && *next == k + n &&
             dirs_.sector_off(*d, k + n) == off + uint64_t{n} * g_.bps) {
        ++next;
        n++;
      }
      // A FAT12/16 root may end inside its last sector.
      size_t at = size_t{k} * g_.bps;
      size_t len = std::min(size_t{n} * g_.bps, d->raw.size() - at);
      dir_as_left(*d, at, len, -1, 0);
      if (write_at(&d->raw[at], len, off, Kind::deletion)) {
        waiting_sectors_ -= n;
        it = d->waiting.erase(it, next);
      } else {
        ok = false;
        it = next;
      }
    }
    if (!d->waiting.empty()) left.push_back(d);
  }
  waiting_.swap(left);
  // Start sending them to the disk now, while the run goes on, so that the
  // flush that must follow them before the FAT finds little left to wait for.
  m_.start_writeback();
  if (ok) table_.deletions_written();
  return ok;
}

// Writes the n slots of a new entry into the free slots from s of d, with
// as few writes as the clusters allow, the 8.3 slot in the last.
bool WriteOrder::put_slots(FatDir& d, uint32_t s, const uint8_t* bytes, uint32_t n, uint32_t link) {
  uint32_t end = s + n;
  // A new directory's entry in a deletion's slots that still wait waits a
  // flush longer than every entry that waits now (see Link); any other new
  // entry is written now, after those deletions.
  uint32_t per = g_.bps / kSlot;
  bool reuses = false;
  for (uint32_t t = s; t < end && !reuses; t++)
    reuses = d.slot(t)[0] == kDeleted && d.waiting.count(t / per) != 0;
  if (reuses && !link && !write_waiting()) return false;
  bool at_end = false;
  for (uint32_t t = s; t < end; t++) at_end = at_end || d.slot(t)[0] == 0;
  if (at_end && end < d.nslots() && d.slot(end)[0] != 0) {
    // The end of the directory moves on: make sure the slot after says so.
    memset(d.slot(end), 0, kSlot);
    if (!write_slot(d, end)) return false;
  }
  // A run that starts past the end mark (where a run would have been cut
  // between clusters) leaves no end mark before it: those slots are free.
  uint32_t from = s;
  while (from > 0 && d.slot(from - 1)[0] == 0) d.slot(--from)[0] = kDeleted;
  memcpy(d.slot(s), bytes, size_t{n} * kSlot);
  if (d.free_from == s) d.free_from = end;
  if (link) {
    uint64_t epoch = epoch_ + 1;
    if (reuses) {
      // After every entry that waits; with those that wait longest where
      // they all lie in this entry's one sector, and so go in one write with
      // it (write_links).
      uint64_t last = 0;
      for (const Link& l : links_) last = std::max(last, l.epoch);
      uint32_t k = from / per;
      bool together = (end - 1) / per == k;
      for (const Link& l : links_)
        if (l.epoch == last)
          together = together && l.d.get() == &d && l.from / per == k && (l.end - 1) / per == k;
      if (last > 0) epoch = together ? last : last + 1;
    }
    links_.push_back({d.shared_from_this(), from, end, link, epoch, {}});
    // A long run of new directories writes their entries now and then, so
    // that it never holds many of them unwritten.
    return links_.size() < kMostLinks || flush();
  }
  return write_slots(d, from, end);
}

// Writes slots from to end of d, as put_slots set them: a new entry that
// points at nothing yet, or the entry of a new directory once what it
// points at is on the medium (flush).
bool WriteOrder::write_slots(FatDir& d, uint32_t from, uint32_t end) {
  size_t per = g_.bps / kSlot;
  for (uint32_t t = from; t < end;) {
    uint32_t k = 1;
    while (t + k < end && dirs_.slot_off(d, t + k) == dirs_.slot_off(d, t) + uint64_t{k} * kSlot)
      k++;
    // The sectors written hold what this run left there, but for these slots.
    size_t first = t / per * per * kSlot, last = (t + k + per - 1) / per * per * kSlot;
    for (size_t at = first; at < last && at < d.raw.size(); at += g_.bps)
      dir_as_left(d, at, std::min<size_t>(g_.bps, d.raw.size() - at), from, end - from);
    if (!write_at(d.slot(t), size_t{k} * kSlot, dirs_.slot_off(d, t))) {
      if (!refit(d, t)) reslots_.push_back({d.weak_from_this(), t, t + k});
      return false;
    }
    t += k;
  }
  return true;
}

// A directory that is removed needs none of its own deletions on the
// image: once its entry is marked deleted no one reads its slots, and until
// then its files stand whole, their clusters still allocated. Its waiting
// sectors are dropped, so that removing a tree writes the deletion of its
// top alone.
void WriteOrder::forget_waiting(FatDir& d) {
  if (d.waiting.empty()) return;
  waiting_sectors_ -= d.waiting.size();
  d.waiting.clear();
  std::erase_if(waiting_, [&](const std::shared_ptr<FatDir>& w) { return w.get() == &d; });
}

// Marks an entry and its long-name slots deleted. Their sectors wait (see
// the top of this file); a run that leaves many directories waiting writes
// them, so that what waits stays small.
bool WriteOrder::mark_deleted(FatDir& d, size_t i) {
  const FatDir::Place& e = d.places[i];
  // Long-name slots right before the entry that are not its own (their
  // checksum is wrong: orphans) go with it, so that no later entry made
  // there seems to own them.
  uint32_t first = e.first_slot;
  while (first > (d.is_root ? 0u : 2u) && e.slot - first < 64 && live_long_slot(d.slot(first - 1)))
    first--;
  d.free_from = std::min(d.free_from, first);
  // An entry that waits to point anew is deleted as the medium holds it, in
  // one write with its long name: written alone first, its 8.3 slot
  // deleted would orphan the long name.
  auto l = std::find_if(links_.begin(), links_.end(), [&](const Link& k) {
    return k.d.get() == &d && k.made == 0 && k.from == e.slot;
  });
  if (l != links_.end()) {
    memcpy(d.slot(e.slot), l->was.data(), kSlot);
    links_.erase(l);
  }
  for (uint32_t s = first; s <= e.slot; s++) d.slot(s)[0] = kDeleted;
  if (d.waiting.empty()) waiting_.push_back(d.shared_from_this());
  uint32_t per = g_.bps / kSlot;
  for (uint32_t k = first / per; k <= e.slot / per; k++)
    waiting_sectors_ += d.waiting.insert(k).second ? 1 : 0;
  constexpr size_t kMaxWaiting = 64;           // directories
  constexpr size_t kMaxWaitingSectors = 1024;  // sectors in all
  if ((waiting_.size() > kMaxWaiting || waiting_sectors_ > kMaxWaitingSectors) && write_waiting()) {
    // Nothing needs these marks on the medium before the run's next flush;
    // one made now, beside the run, leaves that flush less to wait for.
    m_.sync_soon();
  }
  return true;
}

// Writes what the run holds in memory: the entries of files written, the
// new directories' entries, the waiting deletions, then the clusters they
// gave up, freed once the deletions are on the medium; FSInfo, marked
// unknown at the first change, gets the true figures. False if some of it
// could not be written.
bool WriteOrder::settle() {
  if (v_.ro || v_.stopped || settling_) return true;
  settling_ = true;
  files_.flush_nodes();
  bool ok = table_.fat_as_left() && write_waiting() && table_.fat_flush() &&
            ((links_.empty() && table_.held() == 0) || flush());
  if (ok && table_.not_freed() > 0) ok = flush() && table_.release_freed() && table_.fat_flush();
  if (ok) table_.write_fsinfo();
  settling_ = false;
  return ok;
}

}  // namespace dos::detail::fat
