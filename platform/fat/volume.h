// A FAT12, FAT16 or FAT32 volume as a drive. Its parts, each over the one
// below it and each with a header of its own: the medium (medium.h), the
// partition table (partitions.h), the boot sector (boot.h), what the parts
// share (ground.h), the FAT (table.h), the order of writes (order.h), the
// directories and the files' data (dirs.h), the check (check.h); here the
// drive's interface over them (volume.cpp) and its streams (stream.cpp).
#pragma once

#include <memory>
#include <string>

#include "platform/fat/check.h"
#include "platform/fat/dirs.h"
#include "platform/fat/ground.h"
#include "platform/fat/order.h"
#include "platform/fat/table.h"

namespace dos::detail::fat {

// A FAT volume as a drive: the interface of drive.h over the parts above,
// which it owns. Every operation runs under guard.
class FatDrive final : public VolumeDrive {
 public:
  // The drive over a volume opened (Volume::open), or one that could not
  // be, with its fault.
  FatDrive(std::unique_ptr<Volume> v, const std::string& fault) : owned_(std::move(v)) {
    fault_ = fault;
  }
  ~FatDrive() override;
  // Reads what the volume keeps of its free space (FSInfo); false, the
  // fault kept, where it cannot.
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
  std::string seal() override;
  std::string place() const override { return v_.place; }
  void finish() override;

  // The parts, for the streams.
  const Volume& volume() const { return v_; }
  FatTable& table() { return table_; }
  WriteOrder& order() { return order_; }
  FatDirs& dirs() { return dirs_; }
  FatFiles& files() { return files_; }

 private:
  std::unique_ptr<Volume> owned_;
  Volume& v_ = *owned_;
  FatTable table_{v_, order_};
  WriteOrder order_{v_, table_, dirs_, files_, check_};
  FatDirs dirs_{v_, table_, order_};
  FatFiles files_{v_, order_, dirs_};
  VolumeCheck check_{v_, table_, order_};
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
    packed_mtime(entry(), t);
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

// An exFAT volume as a drive of its own kind over the same ground (see
// exfat.cpp).
std::unique_ptr<Drive> open_exfat_drive(std::unique_ptr<Volume> v);

}  // namespace dos::detail::fat
