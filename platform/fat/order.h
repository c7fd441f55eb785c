// The order of a run's writes on the image, and the flushes between them.
//
// Power loss is modelled as a disk that may reorder or drop any write issued
// after its last completed flush (fdatasync of the image). After a power cut
// at any point the volume may hold only clusters no file holds, a free count
// that lags and FAT copies that differ while the first is whole; every file
// the run was not changing reads back as it was. A flush stands between two
// writes only where that needs it, so that the writes of many files share
// their flushes:
// - a file's data, the clusters marked for it, a new directory's zeroed or
//   "." and ".." cluster, and every slot of a directory made in this run
//   whose own entry is not yet written go without a flush: nothing on the
//   medium reaches them; the FAT's changes wait in memory for the next
//   flush (or a full cache), and go right before it, a sector one write
//   however often it changed (FAT12 writes them as it makes them);
// - the entries that make new directories reachable (links_) wait in memory
//   and are written together after the next flush, and flushed in their
//   turn; one that takes the slots of a deletion that still waits is that
//   deletion, and goes a flush after the entries before it;
// - an entry that points anew (another first cluster, more or fewer
//   clusters) in a directory the medium reaches goes after a flush: a
//   file's entry, set as its stream commits or closes, waits with the new
//   directories' entries for the flush after which its data and its
//   chain's links are on the medium; one that changes only its date,
//   attributes or size within its clusters, or a new entry that points at
//   nothing yet, goes as it is;
// - the FAT entry that links clusters to a chain the medium reaches goes
//   after the flush that puts their marks there: until then the FAT's
//   writes hold it as the medium has it (held_; on FAT12, whose entries
//   may span sectors, the FAT waits for a flush instead);
// - deletion marks wait in memory (waiting_, a sector each) and are written
//   only after every other write before them is flushed, so that a copy is
//   whole on the medium before its original goes and a file's overwritten
//   data before its deletion; a new entry in their slots writes them first;
// - the clusters a deletion gives up are freed in the FAT only once it is on
//   the medium (free_chain), so that no cluster is used again, and no
//   allocation's FAT write waits for a deletion;
// - a stream's commit flushes nothing itself: what it commits goes before
//   the file's next write, which makes a barrier first if it must (its data
//   on the medium; what waited for them written, flushed later), and before
//   its deletion; a run of commits flushes past 64 MiB, or a second, unflushed
//   (keep_bounds).
// What a run reported done is on the medium by its end, before a key is
// read, and at a signal (settle, finish), but for the FAT and FSInfo written
// last, which only free clusters: those may be lost, the clusters with them.
// A thread flushes long runs of deletion marks beside the run (Flusher); no
// order rests on it.
//
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/fat/ground.h"
#include "platform/fat/table.h"

namespace dos::detail::fat {

class FatDirs;
class FatFiles;
class VolumeCheck;

// The order of the run's writes on the image and the flushes between them
// (order.cpp, failures.cpp): the gate every write passes, the barriers, the
// directory slots that wait for their turn (new directories' entries,
// deletions), and what a failed write leaves to do. It owns that state.
class WriteOrder {
 public:
  WriteOrder(Volume& v, FatTable& t, FatDirs& dirs, FatFiles& files, VolumeCheck& check)
      : v_(v), m_(v.m), g_(v.g), table_(t), dirs_(dirs), files_(files), check_(check) {}

  // The gate of every change: the first checks the whole volume. And of
  // every write: what it holds decides where flushes go.
  bool may_write();
  enum class Kind { other, deletion, fat };
  bool write_at(const void* buf, size_t n, uint64_t off, Kind kind = Kind::other);
  bool flush(bool promised = false);
  bool barrier(bool* wrote = nullptr);
  // How many flushes this run has made: what was written before the n-th
  // one is on the medium once epoch() >= n.
  uint64_t epoch() const { return epoch_; }
  bool keep_bounds();
  // Writes what the run holds in memory (see order.cpp).
  bool settle();
  // A fault met during a run ends it, what it changed left consistent.
  [[noreturn]] void corrupt(const std::string& what);
  // The slots of directories, written in their turn.
  bool write_slot(FatDir& d, uint32_t s);
  bool put_slots(FatDir& d, uint32_t s, const uint8_t* bytes, uint32_t n, uint32_t link = 0);
  bool mark_deleted(FatDir& d, size_t i);
  void forget_waiting(FatDir& d);
  bool write_waiting();
  // True when the directory's own entry waits for a flush (a new directory
  // the medium cannot reach yet); a new directory, made so.
  bool unlinked(const FatDir& d) const { return !d.is_root && unlinked_.count(d.first) != 0; }
  void unreached(uint32_t first) { unlinked_.insert(first); }
  // The entry in slot s of d points anew (see entry_to_slot): false where
  // the flush it needs failed.
  bool points_anew(FatDir& d, uint32_t s, const FileNode* node);
  bool checked() const { return checked_; }
  // After a write or flush of this run failed: what a tool does next to its
  // own work (the copy it removes, the file it cuts back) is done, but no
  // new change is begun (writable); the run writes what puts the volume in
  // order and ends there (halt), saying why.
  int write_error() const { return write_error_; }
  [[noreturn]] void halt();
  // The end of the run's writes: false where some could not be made.
  bool finish();

 private:
  void failed_write();
  bool retry_failed();
  bool wind_down();
  bool refit(const FatDir& d, size_t slot) const;
  void dir_as_left(const FatDir& d, size_t at, size_t len, int64_t skip, uint32_t count = 1);
  bool write_slots(FatDir& d, uint32_t from, uint32_t end);
  bool write_links();
  bool pending_link(const FatDir& d, uint32_t s) const;

  Volume& v_;
  Medium& m_;
  Geometry& g_;
  FatTable& table_;
  FatDirs& dirs_;
  FatFiles& files_;
  VolumeCheck& check_;
  bool checked_ = false;       // the whole volume was checked before this run's first write
  bool settling_ = false;      // settle is under way
  int write_error_ = 0;        // the errno of this run's first failed write or flush
  bool flush_failed_ = false;  // that was a flush
  // Where a failed write left slots unknown on the medium: to write again
  // as the run holds them.
  struct Reslot {
    std::weak_ptr<FatDir> d;
    uint32_t from, end;
  };
  std::vector<Reslot> reslots_;
  // Writes issued since the last flush; those of them that are not deletion
  // marks; those that are not the FAT or FSInfo; their bytes (see the top
  // of order.cpp).
  bool unflushed_ = false, unflushed_other_ = false, unflushed_entries_ = false;
  uint64_t unflushed_bytes_ = 0;
  uint64_t unflushed_since_ = 0;  // milliseconds, at the first of them
  uint64_t epoch_ = 0;            // flushes made
  // The directories with waiting sectors, kept open so that a directory is
  // never read back from the image while its deletions wait; how many
  // sectors wait in all.
  std::vector<std::shared_ptr<FatDir>> waiting_;
  size_t waiting_sectors_ = 0;
  // New directories' entries in directories the medium can reach wait here,
  // their slots from..end set in memory, until the next flush: everything
  // made below them until then (the directories of a path, their entries,
  // the FAT, the files copied into them) goes to the medium without a flush
  // of its own, unreachable until that flush writes the entries and flushes
  // again. The first clusters of the directories made so, not yet reachable.
  // A new entry that takes the slots of a deletion still waiting goes a
  // flush after the entries that wait before it: writing it is that
  // deletion, which follows the copies made before (SCATTER's chain of
  // moves, one flush a file). A file's entry that points anew waits here
  // too (made 0), until its data and its chain's links are on the medium.
  struct Link {
    std::shared_ptr<FatDir> d;
    uint32_t from, end;
    uint32_t made;                     // the new directory's first cluster, or 0
    uint64_t epoch;                    // written once epoch_ reaches this
    std::array<uint8_t, kSlot> was{};  // a file's slot as the medium holds it
  };
  std::vector<Link> links_;
  static constexpr size_t kMostLinks = 256;
  std::set<uint32_t> unlinked_;
};

}  // namespace dos::detail::fat
