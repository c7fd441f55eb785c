// What every part of a FAT drive stands on (fat/): the fault that ends a
// run, a directory as the drive holds it, the state the streams of one file
// share, and the volume: the image, its medium and its layout.
#pragma once

#include <sys/stat.h>

#include <algorithm>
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

  // Opens the image and finds its volume (FAT or exFAT); a fault where it
  // cannot. partition and codepage_of_names as open_fat_drive takes them;
  // mounted_at: where the partition lay when the drive was mounted
  // (Drive::place), "" where that is not known.
  void open(int partition, int codepage_of_names, const std::string& mounted_at);
  // Ends the run with a fault (see Fault): nothing more is written.
  [[noreturn]] void stop(const std::string& what);
  // The image's size and modification time are not those this run left, or
  // its name names another file now (see Medium::unchanged).
  [[noreturn]] void changed_elsewhere();
};

// The modification time of an image's entry, which keeps it as DOS packs
// it: to the two seconds, in local time.
inline void packed_mtime(const Entry& e, Stream::Time* t) {
  t->date = e.date;
  t->time = e.time;
  t->sec = unpack_time(e.date, e.time);
  t->nsec = 0;
}

// Calls io(offset, bytes, done) for the n bytes at pos of the data whose
// clusters are chain, once per run of consecutive clusters, done the bytes
// before this run; false where io fails or the range runs past chain.
template <class Io>
bool cluster_runs(const Geometry& g, const std::vector<uint32_t>& chain, uint64_t pos, size_t n,
                  Io&& io) {
  size_t done = 0;
  while (done < n) {
    size_t k = static_cast<size_t>(pos / g.csize);
    uint32_t in = static_cast<uint32_t>(pos % g.csize);
    if (k >= chain.size()) return false;
    size_t run = 1;
    while (k + run < chain.size() && chain[k + run] == chain[k + run - 1] + 1 &&
           uint64_t{run} * g.csize - in < n - done)
      run++;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n - done, uint64_t{run} * g.csize - in));
    if (!io(g.cluster_off(chain[k]) + in, len, done)) return false;
    pos += len;
    done += len;
  }
  return true;
}

// A drive over a volume of an image, FAT or exFAT: it runs each operation of
// its interface under guard. A fault an operation meets (see Fault) ends it,
// kept as the drive's fault, and failed is returned, as for every operation
// after one.
class VolumeDrive : public Drive {
 public:
  // On a FAT or exFAT volume names that differ only in case are one name,
  // and an entry with the system bit is a system file.
  bool case_twins() const override { return false; }
  const char* system_kind() const override { return "a system file"; }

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
};

}  // namespace dos::detail::fat
