// The directories of a FAT drive and its files' data (see dirs.cpp and
// stream.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/ground.h"
#include "platform/fat/order.h"
#include "platform/fat/table.h"

namespace dos::detail::fat {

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

}  // namespace dos::detail::fat
