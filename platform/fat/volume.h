// A FAT12, FAT16 or FAT32 volume as a drive: the types its layers share.
// The layers, each in a file of its own: the medium (medium.cpp), the
// partition table (partitions.cpp), the boot sector (boot.cpp), the FAT
// (table.cpp), directories (dirs.cpp), names in slots (slots.cpp), the
// check of the whole volume (check.cpp), the order of writes (order.cpp),
// files and streams (stream.cpp); this drive's interface in volume.cpp.
#pragma once

#include <sys/stat.h>

#include <array>
#include <bitset>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/drive.h"
#include "platform/fat/boot.h"
#include "platform/fat/bytes.h"
#include "platform/fat/medium.h"

namespace dos::detail::fat {

// A fault that ends what the drive was doing: a volume that does not hold
// together, an image changed by another program, a medium that fails. It is
// thrown where it is met and caught at the drive's interface (guard), which
// reports it as the drive's fault; nothing more is written after it.
struct Fault {
  std::string what;
};

struct Named {
  const char* kind;            // "directory" or "file"
  const std::string& path;     // a directory's path, or the path of the file's directory
  const char* name = nullptr;  // a file's name in path
  std::string text() const {
    std::string where = name ? path + "\\" + name : path.empty() ? std::string("\\") : path;
    return std::string(kind) + " " + where;
  }
};

class FatDrive;
struct Volume;
class WriteOrder;

// State shared by the streams open on one file.
struct FileNode {
  std::vector<uint32_t> chain;  // the file's clusters
  bool entry_dirty = false;     // the directory slot lags behind the entry
  // The flushes after which what the file's commit left (its data) and the
  // links of its chain that wait (FatDrive::held_) are on the medium; see
  // FatDrive::epoch().
  uint64_t committed = 0, linked = 0;
};

class FatDir final : public Dir, public std::enable_shared_from_this<FatDir> {
 public:
  uint32_t first = 0;           // first cluster; 0 for a FAT12/16 root
  std::vector<uint32_t> chain;  // its clusters; empty for a FAT12/16 root
  std::vector<uint8_t> raw;     // every slot, as on the image
  std::shared_ptr<FatDir> up;   // the directory holding this one; null for the root
  uint32_t up_slot = 0;         // this directory's 8.3 slot in up
  bool removed = false;         // removed during the run: nothing more is written here
  uint32_t free_from = 0;       // no free slot lies before this one
  std::set<uint32_t> waiting;   // sectors of raw with deletions not yet on the image
  std::set<uint32_t> made;      // slots of the files this run made here
  std::map<uint32_t, std::weak_ptr<FileNode>> files;  // by 8.3 slot: files open here
  // Where each entry lies, beside entries (one index): its 8.3 slot, its
  // first long-name slot (its 8.3 slot where it has none), its first cluster.
  struct Place {
    uint32_t slot = 0;
    uint32_t first_slot = 0;
    uint32_t cluster = 0;
  };
  std::vector<Place> places;

  void add(const Entry& e, const Place& at) {
    entries.push_back(e);
    places.push_back(at);
  }

  uint32_t nslots() const { return static_cast<uint32_t>(raw.size() / kSlot); }
  uint8_t* slot(uint32_t s) { return &raw[size_t{s} * kSlot]; }
};

class FatStream;

// Bytes that a read fills as soon as they are made: not zeroed first.
class ReadBuffer {
 public:
  // Room for n bytes; what it held is kept when n does not change.
  void size_to(size_t n) {
    if (n == n_) return;
    p_.reset(new uint8_t[n]);
    n_ = n;
  }
  size_t size() const { return n_; }
  uint8_t* data() { return p_.get(); }
  const uint8_t* data() const { return p_.get(); }
  uint8_t& operator[](size_t i) { return p_[i]; }
  const uint8_t& operator[](size_t i) const { return p_[i]; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_ = 0;
};

// What every part of the drive stands on: the image and its medium, where
// the volume lies in it and how it is laid out, whether it may be written,
// and the fault that ends a run.
struct Volume {
  Volume(const std::string& image_path, const std::string& trusted_seal)
      : image(image_path), trusted(trusted_seal) {}
  std::string image;
  // What the last run of this suite left the volume as (seal), and so how
  // this one must find it to need no check of its own (check_volume).
  std::string trusted;
  Medium m;
  Geometry g;
  bool ro = false;       // the medium cannot be written
  bool stopped = false;  // a fault ends the run: nothing more is written
  std::string place;     // the partition the volume lies in, as Drive::place gives it
  int codepage = 850;    // of the volume's 8.3 names
  std::string hold;      // why the volume may be read but not written; "" where it may be
  // How the volume can be repaired, as a message says it: fsck.fat on the
  // image itself, or, for a partition of a disk (where fsck.fat on the
  // image would read the disk's first sector), on that partition's device.
  std::string repair = "fsck.fat can repair the image";

  // Ends the run with a fault (see Fault): nothing more is written.
  [[noreturn]] void stop(const std::string& what);
  // The image's size and modification time are not those this run left, or
  // its name names another file now (see Medium::unchanged).
  [[noreturn]] void changed_elsewhere();
};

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

// The volume's directories (dirs.cpp, slots.cpp): read from the image and
// kept while open, their entries parsed from the slots and set into them,
// room for new entries, and the checks a change of one makes. It owns the
// open directories.
class FatDirs {
 public:
  FatDirs(Volume& v, FatTable& t, WriteOrder& o) : v_(v), m_(v.m), g_(v.g), table_(t), order_(o) {}

  std::shared_ptr<FatDir> root();
  // The directory of entry i of p, or null where it is none to enter.
  std::shared_ptr<FatDir> open(FatDir& p, size_t i);
  std::shared_ptr<FatDir> read_dir(uint32_t first, bool root, const std::string& path);
  bool read_slots(const FatDir& d, uint8_t* out);
  // The open directories hold what the image holds.
  bool as_read();
  const std::map<uint32_t, std::weak_ptr<FatDir>>& open_dirs() const { return dirs_; }
  void forget(uint32_t first) { dirs_.erase(first); }
  uint64_t cluster_off(uint32_t c) const { return g_.data_off + uint64_t{c - 2} * g_.csize; }
  uint64_t slot_off(const FatDir& d, uint32_t s) const;
  uint64_t sector_off(const FatDir& d, uint32_t k) const {
    return slot_off(d, k * (g_.bps / kSlot));
  }
  // The entry i of d into its 8.3 slot (a file's size and chain from node).
  bool entry_to_slot(FatDir& d, size_t i, const FileNode* node = nullptr);
  void set_first_cluster(uint8_t* slot, uint32_t cluster) const;
  Entry new_entry(const char* name, uint8_t attrib, uint8_t* slot) const;
  // The slots of a new entry called name, and where in d they fit.
  bool entry_slots(FatDir& d, const char* name, uint8_t attrib, Entry& e,
                   std::vector<uint8_t>& slots);
  int free_run(FatDir& d, uint32_t n);
  std::vector<uint32_t> file_chain(FatDir& d, size_t i);
  // True when the medium reaches the chain of d's entry i, or may soon: its
  // directory is reached and its slot, as set, points at a cluster.
  bool reaches(const FatDir& d, size_t i) const {
    const uint8_t* p = &d.raw[size_t{d.places[i].slot} * kSlot];
    return !order_.unlinked(d) && (get16(p + 26) | (g_.bits == 32 ? get16(p + 20) : 0)) != 0;
  }
  // A directory this run may change entries of (undoing: its own, after a
  // failed write); the directory parent as one whose entry i it may change.
  bool writable(const Dir& parent, bool undoing = false);
  FatDir* changeable(Dir& parent, size_t i, bool undoing = false);

 private:
  void parse_entries(FatDir& d);
  std::string alias_in(FatDir& d, const std::string& name);
  bool grow_dir(FatDir& d);

  Volume& v_;
  Medium& m_;
  Geometry& g_;
  FatTable& table_;
  WriteOrder& order_;
  std::shared_ptr<FatDir> root_;
  std::map<uint32_t, std::weak_ptr<FatDir>> dirs_;  // open directories by first cluster
  size_t sweep_at_ = 64;                            // dirs_ is swept of closed ones at this size
};

// Files' data and the state their streams share (stream.cpp): data read and
// written in runs of clusters, and the entries that follow their sizes.
class FatFiles {
 public:
  FatFiles(Volume& v, WriteOrder& o, FatDirs& dirs) : m_(v.m), g_(v.g), order_(o), dirs_(dirs) {}
  bool data_io(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write);
  bool zero_range(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n);
  // The shared state of the file of d.entries[i], its chain checked.
  std::shared_ptr<FileNode> node_for(FatDir& d, size_t i);
  // Directory slots of files whose streams wrote without growing them.
  void flush_nodes();

 private:
  Medium& m_;
  Geometry& g_;
  WriteOrder& order_;
  FatDirs& dirs_;
};

// The check of the whole volume before a run's first write, and the record
// of the volume a run leaves (check.cpp).
class VolumeCheck {
 public:
  VolumeCheck(Volume& v, FatTable& t, WriteOrder& o, FatDirs& dirs)
      : v_(v), m_(v.m), g_(v.g), table_(t), order_(o), dirs_(dirs) {}
  void check_volume();
  // The record of the volume as this run leaves it; checked: whether the
  // run checked it (or found it so) before it wrote.
  std::string seal(bool checked);

 private:
  struct Scan {
    std::string who;      // the file or directory at fault; in a search, the holder found
    std::string fault;    // what is wrong with it; "" when nothing is
    uint32_t shared = 0;  // a cluster that an earlier chain holds too
  };
  std::string seal_of(uint64_t digest) const;
  Scan scan_volume(uint32_t target);

  Volume& v_;
  Medium& m_;
  Geometry& g_;
  FatTable& table_;
  WriteOrder& order_;
  FatDirs& dirs_;
};

// A FAT volume as a drive: the interface of drive.h over the parts above,
// which it owns. Every operation runs under guard.
class FatDrive final : public Drive {
 public:
  FatDrive(const std::string& image, const std::string& trusted) : v_(image, trusted) {}
  ~FatDrive() override;
  // Opens the image and finds its volume; false, the fault kept, where it
  // cannot. place: where the partition lay when the drive was mounted
  // (Drive::place), "" where that is not known.
  bool open(int partition, int codepage, const std::string& place);

  std::shared_ptr<Dir> open_root() override;
  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override;
  int make_dir(Dir& parent, const char* name) override;
  int remove_dir(Dir& parent, size_t i) override;
  int remove_file(Dir& parent, size_t i) override;
  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override;
  std::unique_ptr<Stream> create_file(Dir& parent, const char* name) override;
  bool case_twins() const override { return false; }
  const char* system_kind() const override { return "a system file"; }
  void get_dfree(dfree& d) override;
  void get_fatinfo(fatinfo& f) override;
  std::string seal() override;
  std::string place() const override { return v_.place; }
  void finish() override;

  // Runs an operation of the interface: a fault it meets (see Fault) ends
  // it, kept as the drive's fault, and failed is returned, as for every
  // operation after one.
  template <class R, class F>
  R guard(R failed, F&& op) {
    if (!fault_.empty()) return failed;
    try {
      return op();
    } catch (const Fault& f) {
      fault_ = f.what;
      return failed;
    }
  }

  // The parts, for the streams.
  const Volume& volume() const { return v_; }
  FatTable& table() { return table_; }
  WriteOrder& order() { return order_; }
  FatDirs& dirs() { return dirs_; }
  FatFiles& files() { return files_; }

 private:
  Volume v_;
  FatTable table_{v_, order_};
  WriteOrder order_{v_, table_, dirs_, files_, check_};
  FatDirs dirs_{v_, table_, order_};
  FatFiles files_{v_, order_, dirs_};
  VolumeCheck check_{v_, table_, order_, dirs_};
};

class FatStream final : public Stream {
 public:
  FatStream(FatDrive& d, std::shared_ptr<FatDir> dir, size_t index, std::shared_ptr<FileNode> node,
            bool writable)
      : d_(d), dir_(std::move(dir)), index_(index), node_(std::move(node)), writable_(writable) {}
  ~FatStream() override { close(); }

  long read(uint64_t pos, void* buf, size_t n) override;
  long write(uint64_t pos, const void* buf, size_t n) override;
  uint64_t size() override { return entry().size; }
  uint64_t held() override {
    return std::max<uint64_t>(entry().size, uint64_t{node_->chain.size()} * d_.volume().g.csize);
  }
  int cut_to(uint64_t size) override;
  int sync_now() override;
  void keep_size() override { keep_size_ = true; }
  int sync() override;
  int close() override;
  int mtime(Time* t) override {
    if (lost()) return -1;
    t->date = entry().date;
    t->time = entry().time;
    t->sec = unpack_time(t->date, t->time);
    t->nsec = 0;
    return 0;
  }
  int set_mtime(const Time& t) override {
    if (!writable_ || lost()) return -1;
    entry().date = t.date;
    entry().time = t.time;
    node_->entry_dirty = true;
    return 0;
  }

 private:
  Entry& entry() { return dir_->entries[index_]; }
  bool lost() { return closed_ || entry().gone || dir_->removed; }
  int flush_entry();

  FatDrive& d_;
  std::shared_ptr<FatDir> dir_;
  size_t index_;
  std::shared_ptr<FileNode> node_;
  bool writable_;
  bool closed_ = false;
  bool failed_ = false;
  bool keep_size_ = false;  // see Stream::keep_size
};

// ---------------------------------------------------------------------------
// Opening the image

}  // namespace dos::detail::fat
