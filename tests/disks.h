// Disks with partition tables for the tests: an MBR with primary and
// logical partitions, a GPT with its backup, the volumes laid into them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Little-endian bytes of v, n of them.
std::string le(uint64_t v, int n);

// One partition of a disk: its MBR type (or, on a GPT, 0xEF for the EFI
// system partition and 0x83 for Linux), where it lies in 512-byte sectors,
// and the volume laid into it ("" for none).
struct Part {
  uint8_t type;
  uint64_t lba;
  uint64_t sectors;
  std::string volume;
};

// An MBR partition entry, and a boot record holding entries.
std::string mbr_entry(uint8_t type, uint64_t lba, uint64_t sectors);
std::string boot_record(const std::vector<std::string>& entries);

// A disk of total sectors with the primary partitions given, and logical
// ones inside an extended partition that starts at ext_lba (none if empty);
// each logical partition's boot record sits one sector before it.
std::string mbr_disk(uint64_t total, const std::vector<Part>& primary,
                     const std::vector<Part>& logical, uint64_t ext_lba, uint64_t ext_sectors);

// A GPT disk: protective MBR, primary header and entries, and the backup.
std::string gpt_disk(uint64_t total, const std::vector<Part>& parts);

}  // namespace harness
