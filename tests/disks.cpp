/*
 * Builds whole disk images in memory as strings of 512-byte sectors. Both builders start from a
 * zeroed disk, turn partitions into table bytes through le and mbr_entry, and lay them down with
 * put_at. Volumes are written last and nothing checks for overlap, so a badly placed one
 * overwrites tables or its neighbours.
 */
#include "tests/disks.h"

#include "platform/fat/partitions.h"

namespace harness {
namespace {

void put_at(std::string& disk, uint64_t off, const std::string& bytes) {
  // Data running past the end enlarges the disk beyond its stated total instead of being cut.
  if (disk.size() < off + bytes.size()) disk.resize(off + bytes.size(), '\0');
  disk.replace(off, bytes.size(), bytes);
}

// The explicit length matters: these bytes include a NUL, where a plain C string would end.
const std::string kEsp =
    std::string("\x28\x73\x2A\xC1\x1F\xF8\xD2\x11\xBA\x4B\x00\xA0\xC9\x3E\xC9\x3B", 16);
const std::string kLinux =
    std::string("\xAF\x3D\xC6\x0F\x83\x84\x72\x47\x8E\x79\x3D\x69\xD8\x47\x7D\xE4", 16);

}  // namespace

std::string le(uint64_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  // le(0x1234, 2) gives 34 12; bytes above n are dropped.
  for (int k = 0; k < n; k++) s[static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
  return s;
}

std::string mbr_entry(uint8_t type, uint64_t lba, uint64_t sectors) {
  std::string e(16, '\0');
  e[4] = static_cast<char>(type);
  e.replace(8, 4, le(lba, 4));
  e.replace(12, 4, le(sectors, 4));
  return e;
}

std::string boot_record(const std::vector<std::string>& entries) {
  std::string s(512, '\0');
  // At most four entries fit: 446 + 4 * 16 = 510, where the signature starts.
  for (size_t k = 0; k < entries.size(); k++) s.replace(446 + 16 * k, 16, entries[k]);
  s[510] = '\x55';
  s[511] = '\xAA';
  return s;
}

std::string mbr_disk(uint64_t total, const std::vector<Part>& primary,
                     const std::vector<Part>& logical, uint64_t ext_lba, uint64_t ext_sectors) {
  std::string disk(total * 512, '\0');
  std::vector<std::string> entries;
  for (const Part& p : primary) entries.push_back(mbr_entry(p.type, p.lba, p.sectors));
  if (!logical.empty()) entries.push_back(mbr_entry(0x0F, ext_lba, ext_sectors));
  put_at(disk, 0, boot_record(entries));
  for (size_t k = 0; k < logical.size(); k++) {
    // Each boot record sits one sector before its partition.
    uint64_t ebr = logical[k].lba - 1;
    std::vector<std::string> e{mbr_entry(logical[k].type, 1, logical[k].sectors)};
    // This link counts from ext_lba, whereas the entry above counts from its own boot record. With
    // ext_lba 1000 and the next partition at 1101, it stores 100. The extra sector covers that
    // boot record.
    if (k + 1 < logical.size())
      e.push_back(mbr_entry(0x05, logical[k + 1].lba - 1 - ext_lba, logical[k + 1].sectors + 1));
    put_at(disk, ebr * 512, boot_record(e));
  }
  for (const Part& p : primary) put_at(disk, p.lba * 512, p.volume);
  for (const Part& p : logical) put_at(disk, p.lba * 512, p.volume);
  return disk;
}

std::string gpt_disk(uint64_t total, const std::vector<Part>& parts) {
  std::string disk(total * 512, '\0');
  put_at(disk, 0, boot_record({mbr_entry(0xEE, 1, total - 1)}));
  std::string entries(128 * 128, '\0');
  for (size_t k = 0; k < parts.size(); k++) {
    std::string e(128, '\0');
    e.replace(0, 16, parts[k].type == 0xEF ? kEsp : kLinux);
    e.replace(16, 16, std::string(16, static_cast<char>(k + 1)));
    e.replace(32, 8, le(parts[k].lba, 8));
    // The last sector is inclusive: 100 sectors from 2048 end at 2147.
    e.replace(40, 8, le(parts[k].lba + parts[k].sectors - 1, 8));
    entries.replace(k * 128, 128, e);
  }
  uint32_t ecrc = dos::detail::fat::crc32(entries.data(), entries.size());
  auto header = [&](uint64_t self, uint64_t other, uint64_t entries_lba) {
    std::string h(512, '\0');
    h.replace(0, 8, "EFI PART");
    h.replace(8, 4, le(0x00010000, 4));
    h.replace(12, 4, le(92, 4));
    h.replace(24, 8, le(self, 8));
    h.replace(32, 8, le(other, 8));
    // The 16384 bytes of entries fill sectors 2 to 33, so 34 is the first usable one.
    h.replace(40, 8, le(34, 8));
    h.replace(48, 8, le(total - 34, 8));
    h.replace(72, 8, le(entries_lba, 8));
    h.replace(80, 4, le(128, 4));
    h.replace(84, 4, le(128, 4));
    h.replace(88, 4, le(ecrc, 4));
    // The checksum comes last, taken while its own field is still zero.
    h.replace(16, 4, le(dos::detail::fat::crc32(h.data(), 92), 4));
    return h;
  };
  put_at(disk, 512, header(1, total - 1, 2));
  put_at(disk, 1024, entries);
  put_at(disk, (total - 33) * 512, entries);
  put_at(disk, (total - 1) * 512, header(total - 1, 1, total - 33));
  for (const Part& p : parts) put_at(disk, p.lba * 512, p.volume);
  return disk;
}

}  // namespace harness
