// The boot sector and the volume's geometry: where a FAT volume lies on its
// medium (the whole image, or a partition of a disk) and how it is laid out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fat/medium.h"
#include "platform/fat/partitions.h"

namespace dos::detail::fat {

// The layout of a volume, from its boot sector.
struct Geometry {
  uint64_t base = 0;   // byte offset of the volume in the image
  uint64_t end = 0;    // where its bounds end: its partition's end, or the image's
  uint32_t bps = 0;    // bytes per sector
  uint32_t spc = 0;    // sectors per cluster
  uint32_t csize = 0;  // bytes per cluster
  uint32_t nfats = 0;
  uint32_t fat_sectors = 0;   // sectors of one FAT copy
  uint64_t fat_bytes = 0;     // bytes of a copy that map the clusters, in whole sectors
  uint32_t root_slots = 0;    // FAT12/16: slots of the fixed root
  int bits = 0;               // 12, 16 or 32
  uint32_t nclusters = 0;     // data clusters, numbered 2 .. nclusters + 1
  uint64_t fat_off = 0;       // first FAT copy
  uint64_t root_off = 0;      // FAT12/16 root
  uint64_t data_off = 0;      // cluster 2
  uint32_t root_cluster = 0;  // FAT32 root
  uint64_t fsinfo_off = 0;    // FAT32 FSInfo sector; 0 if none
  uint32_t active_fat = 0;    // the copy read
  bool mirrored = true;       // every copy kept equal (FAT32 may turn it off)
  uint8_t media = 0;
  bool exfat = false;  // an exFAT volume: no FAT12/16 root, no FSInfo, a bitmap

  uint64_t cluster_off(uint32_t c) const { return data_off + uint64_t{c - 2} * csize; }
};

// partition for the volume at a disk's first sector, whatever its table.
constexpr int kWholeDisk = -1;

// Where the volume found lies, and whether it may be written.
struct Located {
  bool in_partition = false;
  Partition part;    // the partition that holds it, where in_partition
  std::string hold;  // why it may be read but never written; "" where it may be
};

// The volume of the medium: that of partition (numbered as fdisk numbers
// them), with kWholeDisk that of the first sector, or with 0 as the kernel
// reads the disk: the first partition that holds a FAT volume, whatever its
// type, else a volume of the whole disk. "" and g and *where filled, or
// what is wrong, naming what the medium or its partitions hold instead
// where their first bytes tell (another file system, a disk format to
// convert).
std::string locate_volume(const Medium& m, int partition, Geometry& g, Located* where);

}  // namespace dos::detail::fat
