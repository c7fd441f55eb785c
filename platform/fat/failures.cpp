// What a fault or a failed write leaves to do on the image: a fault met
// during a run ends it, what it changed left consistent; after a failed
// write or flush the run writes what puts the volume in order (the writes
// it left unknown again first) and ends there, saying why.
#include <cerrno>
#include <cstring>

#include "platform/fat/dirs.h"

namespace dos::detail::fat {

// A fault met during a run ends it. What the run changed until then is left
// consistent on the image: the deletions that wait, the FAT and FSInfo.
void WriteOrder::corrupt(const std::string& what) {
  if (settle() && !v_.ro && !v_.stopped) flush();
  v_.stop(what);
}

// What the run made or deleted is on the medium when it ends. A FAT written
// last (the clusters that deletions freed) may lag: lost at worst.
bool WriteOrder::finish() {
  bool ok =
      write_error_ == 0 && settle() && (v_.ro || v_.stopped || !unflushed_entries_ || flush());
  if (ok && write_error_ == 0) return true;
  // Where a write failed, during the run or now, the run ends there: a
  // question is not asked, nothing more is begun, and what the run holds
  // is written as far as it puts the volume in order.
  if (write_error_ != 0) halt();
  v_.stop(std::string("the last changes could not be written to the image (") + strerror(errno) +
          ")");
}

void WriteOrder::failed_write() {
  if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
}

// True when slot of d is one a failed write left unknown on the medium: the
// checks that the medium holds what this run left pass over it.
bool WriteOrder::refit(const FatDir& d, size_t slot) const {
  for (const Reslot& r : reslots_)
    if (r.d.lock().get() == &d && slot >= r.from && slot < r.end) return true;
  return false;
}

// Writes again what failed writes left unknown: the FAT sectors (still
// marked changed, to every copy) and the slots, as the run holds them now,
// where nothing else will write them (a sector of waiting deletions, an
// entry that waits for its flush). True when nothing is left unknown.
bool WriteOrder::retry_failed() {
  bool ok = table_.fat_flush();
  // Every slot still unknown stays so (and out of dir_as_left's checks)
  // while the others are written; those written leave the list after.
  std::vector<Reslot> left;
  for (const Reslot& r : std::vector<Reslot>(reslots_)) {
    std::shared_ptr<FatDir> d = r.d.lock();
    if (!d || d->removed) continue;
    uint32_t per = g_.bps / kSlot;
    bool carried = false;  // written with its sector, still unknown until then
    for (uint32_t s = r.from; s < r.end; s++)
      carried = carried || d->waiting.count(s / per) != 0 || pending_link(*d, s);
    if (carried) {
      left.push_back(r);
    } else if (!write_slots(*d, r.from, r.end)) {
      left.push_back(r);
      ok = false;
    }
  }
  reslots_ = std::move(left);
  return ok && !table_.unknown_sectors();
}

// The writes that put the volume in order after a failed one: those it
// left unknown again first, and only once they are on the medium (a flush
// after them that succeeds) what the run holds besides: the entries of
// files written, the deletions that wait, the FAT they free. A deletion
// never goes ahead of a copy whose writes failed: that copy was removed.
// True when all of it was written.
bool WriteOrder::wind_down() {
  if (v_.ro || v_.stopped) return false;
  bool ok = retry_failed() && flush();
  int first = write_error_;
  if (ok)
    ok = settle() && flush() && retry_failed() && reslots_.empty() && !table_.unknown_sectors();
  write_error_ = first;
  return ok;
}

// Ends the run after a failed write, the volume put in order where it can be.
void WriteOrder::halt() {
  bool whole = wind_down();
  std::string why = strerror(write_error_);
  std::string what = write_error_ == ENOSPC ? "the disk is full"
                     : flush_failed_
                         ? "the disk failed to commit what was written to it (" + why + ")"
                         : "write failed: " + why;
  what += "; the run stopped there and began nothing more";
  if (!whole)
    what +=
        "; what it held could not all be written (the files it reported deleted last may "
        "still be there): " +
        v_.repair;
  v_.stop(what);
}

}  // namespace dos::detail::fat
