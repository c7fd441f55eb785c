// The partition tables of a disk held in an image file: an MBR with its
// primary entries and the chain of logical ones in an extended partition,
// and a GPT (behind a protective or hybrid MBR), its header and entries
// checked by their CRC32 and the backup taken where the primary is
// damaged. Partitions are numbered as fdisk numbers them: MBR 1 to 4 for
// the primary entries and 5 on for the logical ones in chain order, GPT by
// entry number. This layer only reads tables; what a partition holds is
// for the volume layer to tell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dos::detail::fat {

struct Partition {
  int number = 0;    // as fdisk numbers it
  uint64_t lba = 0;  // first sector, and sectors, in the table's own units
  uint64_t sectors = 0;
  // Bytes per sector of the table: the disk's logical sector, or the GPT's own.
  uint32_t unit = 512;
  bool gpt = false;        // from a GPT; else from an MBR
  bool fat = false;        // of a type that holds a FAT volume
  bool container = false;  // an MBR extended partition: it holds the logical ones
  std::string type;        // as a listing names it: "FAT32 LBA", "EFI system", "Linux"
  std::string guid;        // a GPT partition's own unique GUID, as text; "" on an MBR
};

// Reads n bytes at off of the disk; false where they cannot be read.
using ReadAt = std::function<bool(void* buf, size_t n, uint64_t off)>;

// The partitions of the disk, in the order of their numbers; none where the
// first sector holds no partition table (as the Linux kernel tells: an MBR
// whose entries' boot flags are all 0x00 or 0x80). An MBR counts in the
// disk's logical sectors of unit bytes. "" or what is wrong with a table
// that is there (a GPT whose copies are both damaged).
std::string read_partitions(const ReadAt& read, uint64_t disk_size, std::vector<Partition>* out,
                            uint32_t unit = 512);

// The number of a partition that shares sectors with p (an extended
// partition holds its logical ones and overlaps none of them); 0 if none.
int overlapping(const std::vector<Partition>& parts, const Partition& p);

// The partitions as a message lists them: "1 EFI system 100 MiB, 2 Linux
// 900 MiB"; "no partitions" where there are none.
std::string list_partitions(const std::vector<Partition>& parts);

// The CRC-32 of IEEE 802.3 (as GPT, zip and Ethernet compute it).
uint32_t crc32(const void* data, size_t n);

}  // namespace dos::detail::fat
