// An exFAT volume as a drive, over the same ground as the FAT drive (ground.h:
// the medium, the partition table, the layout locate_volume finds). Its
// parts: the directories and their entry sets (exfat.cpp, exsets.cpp), the
// allocation bitmap, the FAT and the order of writes (exorder.cpp), the
// changes the tools make (exwrite.cpp), the check before the first write and
// the record a run leaves (excheck.cpp), and the streams (exstream.cpp).
//
// The order of writes: power loss is modelled as for FAT volumes (order.h),
// a disk that may drop or reorder any write made after its last flush. The
// volume is marked dirty (VolumeFlags) and that mark flushed before the
// run's first change, and cleared at its end after a flush; in between:
// - a file's data, the bitmap's marks of the clusters it takes and the
//   links of its FAT chain go first, without a flush; its entry set, which
//   points at them, waits (pending_) for the next flush and goes after it;
// - a new directory's zeroed cluster likewise; its entry waits the same
//   way, and what is made inside it meanwhile goes as it is: nothing the
//   medium holds reaches it yet (ExfatDir::unreached);
// - an entry set that points at nothing new (a new empty file, a new date,
//   a smaller size) goes as it is;
// - a deletion (the in-use bits of an entry set cleared) goes only after a
//   flush of everything before it, so that a copy is whole on the medium
//   before its original goes, and a file's overwritten data before its
//   deletion; the clusters it gives up are cleared in the bitmap only after
//   the next flush, so that none is used again before the deletion is on
//   the medium;
// - a directory that grows: its new cluster zeroed and marked, a flush, the
//   link from its last cluster, a flush, then its new length.
// After a power cut the volume may hold clusters marked in the bitmap that
// no file holds, and a chain longer than its file's length (a file that was
// growing); every file the run was not changing reads back as it was.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fat/ground.h"

namespace dos::detail::fat {

constexpr uint8_t kExEnd = 0x00;
constexpr uint8_t kExInUse = 0x80;
constexpr uint8_t kExBitmap = 0x81;
constexpr uint8_t kExUpcase = 0x82;
constexpr uint8_t kExLabel = 0x83;
constexpr uint8_t kExFile = 0x85;
constexpr uint8_t kExDeletedFile = 0x05;  // a file entry no longer in use
constexpr uint8_t kExStream = 0xC0;
constexpr uint8_t kExName = 0xC1;
constexpr uint32_t kExLast = 0xFFFFFFFF;
constexpr uint64_t kExMaxDirBytes = 256u << 20;  // the most an exFAT directory may hold
constexpr uint8_t kExAllocation = 1;             // stream flags: clusters are allocated
constexpr uint8_t kExNoChain = 2;                // stream flags: contiguous, no FAT chain

// What an entry's data is: its first cluster, its length and the length
// written (past it a file reads as zeros), and whether its clusters follow
// one another without a FAT chain.
struct Extent {
  uint32_t first = 0;
  uint64_t size = 0;
  uint64_t valid = 0;
  bool contiguous = false;
};

// A timestamp as an entry holds it: DOS date and time, 10 ms more, and the
// offset from UTC it was taken at.
struct Stamp {
  uint32_t stamp = 0;
  uint8_t ms10 = 0;
  uint8_t offset = 0;
};

// State shared by the streams open on one file.
struct ExNode {
  std::vector<uint32_t> chain;  // the file's clusters
  bool dirty = false;           // the entry set lags behind the file
  bool anew = false;            // and points at clusters the medium's set does not
  bool restamp = false;         // its modification stamp is to be set: modified
  bool committed = false;       // committed since its last write: on the medium before the next
  Stamp modified;
};

class ExfatDir final : public Dir, public std::enable_shared_from_this<ExfatDir> {
 public:
  std::string where;             // its path, for messages ("" for the root)
  Extent self;                   // its own data
  std::vector<uint32_t> chain;   // its clusters
  std::vector<uint8_t> raw;      // its bytes, as this run left them
  std::vector<uint8_t> disk;     // and as the medium holds them, as far as this run knows
  std::shared_ptr<ExfatDir> up;  // the directory holding it; null for the root
  size_t up_index = 0;           // its entry in up
  bool removed = false;          // removed in this run
  // Where each entry lies, beside entries: its file entry's slot and how
  // many secondary entries follow it (0 for those made up: ".", "..", the
  // label), and its data.
  struct Place {
    uint32_t slot = 0;
    uint32_t count = 0;
    Extent x;
    int64_t made = 0;  // when it was made, in 10 ms: the order names arrive in
  };
  std::vector<Place> places;
  std::map<uint32_t, std::weak_ptr<ExNode>> files;  // by slot: files open here
  std::set<uint32_t> made;                          // slots of the files this run made here
  std::set<std::u16string> keys;                    // its names as the volume compares them
  bool keyed = false;                               // keys filled

  void add(const Entry& e, const Place& p) {
    entries.push_back(e);
    places.push_back(p);
  }
  uint32_t nslots() const { return static_cast<uint32_t>(raw.size() / kSlot); }
  uint8_t* slot(uint32_t s) { return &raw[size_t{s} * kSlot]; }
};

// The checksums of the boot region, of an entry set and of the up-case
// table; a name's hash (exsets.cpp).
uint32_t boot_checksum(const uint8_t* p, size_t n);
uint16_t set_checksum(const uint8_t* p, size_t n);
uint32_t table_checksum(const uint8_t* p, size_t n);
// A timestamp of an entry (its 32 bits, 10 ms increment, UTC offset) as the
// local DOS date and time this system shows; and the present as stamped.
void shown_time(uint32_t stamp, uint8_t offset, uint16_t* date, uint16_t* time);
Stamp stamp_of(int64_t sec, int64_t nsec);
int64_t stamp_key(uint32_t stamp, uint8_t ms10, uint8_t offset);

class ExfatDrive final : public VolumeDrive {
 public:
  explicit ExfatDrive(std::unique_ptr<Volume> v) : v_(std::move(v)) {}
  ~ExfatDrive() override;
  bool open();

  std::shared_ptr<Dir> open_root() override;
  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override;
  int make_dir(Dir& parent, const char* name) override;
  int remove_dir(Dir& parent, size_t i) override;
  int remove_file(Dir& parent, size_t i) override;
  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override;
  std::unique_ptr<Stream> create_file(Dir& parent, const char* name) override;
  void get_dfree(dfree& d) override;
  void get_fatinfo(fatinfo& f) override;
  std::string place() const override { return v_->place; }
  std::string seal() override;
  void finish() override;

  // For the streams (exstream.cpp).
  const Geometry& geometry() const { return v_->g; }
  bool read_data(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n);
  bool write_data(const std::vector<uint32_t>& chain, uint64_t pos, const void* buf, size_t n);
  bool zero_data(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n);
  // Clusters more for a chain, marked taken (after its last where they can
  // be): false, errno ENOSPC, where the volume has too few.
  bool grow(std::vector<uint32_t>& chain, uint64_t clusters);
  // The clusters past keep of a chain, freed once what no longer reaches
  // them is on the medium.
  void shrink(std::vector<uint32_t>& chain, size_t keep);
  // The file's entry set takes what the file is now: its date, size, and
  // clusters (node->anew: its set waits for the next flush).
  bool commit(ExfatDir& d, size_t i, ExNode& node);
  // Every write so far on the medium, and what waited for it after it.
  bool barrier(bool promised = false);
  bool may_write();

 private:
  [[noreturn]] void damaged(const std::string& what);
  bool in_range(uint32_t c) const { return c >= 2 && c <= v_->g.nclusters + 1; }
  void check_boot_region();
  // Reading (exfat.cpp).
  uint32_t fat_get(uint32_t c);
  std::vector<uint32_t> chain_of(const Extent& x, const std::string& what);
  // shown: the entries get their dates and 8.3 names (the check, which
  // needs neither, passes false).
  std::shared_ptr<ExfatDir> read_dir(const Extent& x, bool root, const std::string& where,
                                     bool shown = true);
  void parse(ExfatDir& d, const std::string& what, bool shown);
  uint64_t used_clusters();
  const std::vector<uint8_t>& bits();
  const std::vector<uint16_t>& upcase();
  std::vector<uint16_t> key_of(std::vector<uint16_t> units);
  // Entry sets (exsets.cpp).
  std::vector<uint8_t> new_set(const std::vector<uint16_t>& units, uint8_t attrib, const Extent& x,
                               const Stamp& made);
  void refill(ExfatDir& d, size_t i, const Stamp* modified);
  std::u16string key_text(const std::string& name);
  Stamp made_now(int64_t* arrival);
  int free_run(ExfatDir& d, uint32_t n, uint32_t* pad);
  bool name_taken(ExfatDir& d, const std::string& name);
  std::string shown_name(ExfatDir& d, const std::string& name);
  // The order of writes (exorder.cpp).
  bool begin();
  bool write_at(const void* buf, size_t n, uint64_t off);
  bool write_set(ExfatDir& d, uint32_t slot, uint32_t n, bool anew);
  bool write_bytes(ExfatDir& d, uint32_t slot, uint32_t n);
  void fat_set(uint32_t c, uint32_t next);
  void mark(uint32_t c, bool taken);
  bool write_meta();
  bool flush(bool promised = false);
  bool settle();
  bool set_dirty(bool dirty);
  bool grow_dir(ExfatDir& d, uint32_t slots);
  void links_chain(const std::vector<uint32_t>& chain);
  void failed_write();
  [[noreturn]] void halt();
  void as_left(uint64_t off, const uint8_t* seen, size_t n);
  void chain_as_left(const std::vector<uint32_t>& chain, uint64_t pos, const uint8_t* seen,
                     size_t n);
  void set_as_left(ExfatDir& d, uint32_t slot, uint32_t n);
  bool writable(Dir& parent);
  int delete_set(ExfatDir& d, size_t i, std::vector<uint32_t> chain, bool undoing = false);
  long add_set(ExfatDir& p, const char* name, uint8_t attrib, const Extent& x, bool anew);
  // The check (excheck.cpp).
  void check_volume();
  std::string seal_of(uint64_t digest) const;
  uint64_t bits_digest();

  std::unique_ptr<Volume> v_;
  std::shared_ptr<ExfatDir> root_;
  // The active FAT, read in blocks as needed; the blocks this run changed
  // stay, their changed sectors written at the next flush.
  std::unordered_map<uint32_t, std::vector<uint8_t>> fat_;
  std::unordered_map<uint32_t, std::vector<uint8_t>>
      fat_seen_;                    // the blocks as the medium has them
  std::set<uint32_t> fat_changed_;  // sectors of the FAT
  Extent bitmap_;
  std::vector<uint8_t> bits_;           // the allocation bitmap, once read
  std::vector<uint8_t> bits_seen_;      // and as the medium has it
  std::vector<uint32_t> bitmap_chain_;  // its clusters
  std::set<uint32_t> bits_verified_;    // sectors found as left since the last flush
  bool bits_read_ = false;
  std::set<uint32_t> bits_changed_;  // sectors of the bitmap
  int64_t used_ = -1;
  uint32_t hint_ = 2;  // where the search for free clusters starts
  Extent upcase_;
  uint32_t upcase_sum_ = 0;
  // The directories open, by first cluster, so that each is one object;
  // the first clusters of those made in this run that the medium does not
  // reach yet (their entries wait for a flush, or lie in one that does).
  std::map<uint32_t, std::weak_ptr<ExfatDir>> dirs_;
  std::set<uint32_t> unreached_;
  std::vector<uint16_t> up_;  // the up-case table, once read
  // The order of writes.
  bool checked_ = false;
  bool dirty_set_ = false;     // this run marked the volume dirty
  bool was_dirty_ = false;     // it was dirty when this run first wrote: it stays so
  bool unflushed_ = false;     // writes issued since the last flush
  int write_error_ = 0;        // the errno of this run's first failed write or flush
  bool flush_failed_ = false;  // that was a flush
  struct Pending {
    std::shared_ptr<ExfatDir> d;
    uint32_t slot, n;
  };
  std::vector<Pending> pending_;    // entry sets that wait for the next flush
  std::vector<uint32_t> frees_;     // clusters freed once the next flush is made
  uint64_t last_made_ = 0;          // the creation stamp given last (10 ms units)
  std::vector<uint8_t> boot_;       // the main boot sector, once read
  std::vector<uint8_t> boot_seen_;  // and as the medium has it
  friend class ExfatStream;
};

class ExfatStream final : public Stream {
 public:
  ExfatStream(ExfatDrive& d, std::shared_ptr<ExfatDir> dir, size_t index,
              std::shared_ptr<ExNode> node, bool writable)
      : d_(d), dir_(std::move(dir)), index_(index), node_(std::move(node)), writable_(writable) {}
  ~ExfatStream() override { close(); }
  long read(uint64_t pos, void* buf, size_t n) override;
  long write(uint64_t pos, const void* buf, size_t n) override;
  uint64_t size() override { return entry().size; }
  uint64_t held() override;
  void keep_size() override { keep_size_ = true; }
  int cut_to(uint64_t size) override;
  int sync() override;
  int sync_now() override;
  int close() override;
  int mtime(Time* t) override;
  int set_mtime(const Time& t) override;

 private:
  Entry& entry() { return dir_->entries[index_]; }
  Extent& extent() { return dir_->places[index_].x; }
  bool lost() { return closed_ || entry().gone || dir_->removed; }
  int commit();

  ExfatDrive& d_;
  std::shared_ptr<ExfatDir> dir_;
  size_t index_;
  std::shared_ptr<ExNode> node_;
  bool writable_;
  bool closed_ = false;
  bool failed_ = false;
  bool keep_size_ = false;
};

std::unique_ptr<Drive> open_exfat_drive(std::unique_ptr<Volume> v);

}  // namespace dos::detail::fat
