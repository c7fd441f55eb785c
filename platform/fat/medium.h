// The medium a FAT volume lies on: an image file or a block device (an SD
// card in its reader). This layer opens and locks it, reads and writes it
// within the volume's bounds, makes the barriers (flushes) the layers above
// ask for, and tells when another program changed the file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dos::detail::fat {

class Flusher;

class Medium {
 public:
  Medium();
  ~Medium();
  Medium(const Medium&) = delete;
  Medium& operator=(const Medium&) = delete;

  // Opens the image or device at path: read and write where its owner may
  // write it, else read only (a write-protected disk). "" or what is wrong.
  // just_look: read only, neither locked nor held exclusively, for a look
  // at what the medium holds that leaves it to whoever uses it.
  std::string open(const std::string& path, bool just_look = false);
  const std::string& path() const { return path_; }
  bool read_only() const { return ro_; }
  uint64_t size() const { return size_; }
  // The medium's logical sector: 512, or a device's own.
  uint32_t sector_unit() const { return unit_; }

  bool read(void* buf, size_t n, uint64_t off) const;
  // The bounds every write is held to, set once the volume is known: its
  // own bytes. within() tells whether a write keeps to them.
  void bound(uint64_t base, uint64_t end) {
    base_ = base;
    end_ = end;
  }
  bool within(size_t n, uint64_t off) const {
    return off >= base_ && n <= end_ - base_ && off - base_ <= end_ - base_ - n;
  }
  // A write within the bounds; the one place any byte of the medium changes.
  bool write(const void* buf, size_t n, uint64_t off);
  // A barrier: every write issued so far is on the medium when it returns.
  // One promised to the user (CLEAR's "Done.") is made in every build; the
  // bench's build without flushes drops only those of the write order.
  bool sync(bool promised = false);
  // Starts sending the writes issued so far to the disk, waiting for none.
  void start_writeback();
  // A barrier that no write waits for, made beside the run (see Flusher).
  void sync_soon();
  // The file its name names is still the one opened, of the size and
  // modification time this run's own last write left. Without look_up the
  // name is looked up only at the first write after a barrier: a file moved
  // over it orphans what is written to the one held from then on, which
  // that write or the next stretch's first finds, before the run ends.
  bool unchanged(bool look_up = true);
  // Makes sure that no later write to the file can leave its modification
  // time as it is now, so that a record of its times proves it unchanged
  // (as git treats a racily clean index entry). Where its last change falls
  // within its file system's clock step of the present (times of whole
  // seconds, a coarse clock), the time is set back by the least step that
  // file system keeps (1 ns, 1 s, 2 s): any later write then stamps a later
  // time. False where that cannot be done.
  bool settle_times();
  // The file as opened, and as it is now (false where it cannot be told);
  // a block device has no times that follow its writes.
  const struct stat& opened() const { return opened_; }
  bool now(struct stat* st) const;
  bool is_device() const { return S_ISBLK(opened_.st_mode); }

 private:
  std::string path_;
  int fd_ = -1;
  bool ro_ = false;
  uint64_t size_ = 0;
  uint32_t unit_ = 512;
  uint64_t base_ = 0, end_ = 0;
  struct stat known_ {};  // the file as opened or as this run last wrote it
  bool named_ = false;    // its name found naming it since the last barrier
  struct stat opened_ {};
  std::unique_ptr<Flusher> flusher_;
};

}  // namespace dos::detail::fat
