// The partition tables of a disk image, MBR and GPT, read and checked (see
// partitions.h).
#include "platform/fat/partitions.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <set>

namespace dos::detail::fat {
namespace {

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters. Each
// byte is widened first, as a shift by 24 could otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint64_t le64(const uint8_t* p) { return uint64_t{le32(p)} | uint64_t{le32(p + 4)} << 32; }

bool extended_type(uint8_t t) { return t == 0x05 || t == 0x0F || t == 0x85; }

// The MBR types of a FAT volume, the hidden forms and the EFI system
// partition among them, and what a listing calls each type.
bool fat_type(uint8_t t) {
  switch (t) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0B:
    case 0x0C:
    case 0x0E:
    case 0xEF:
    case 0x11:
    case 0x14:
    case 0x16:
    case 0x1B:
    case 0x1C:
    case 0x1E:
      return true;
    default:
      return false;
  }
}

std::string mbr_type_name(uint8_t t) {
  switch (t) {
    case 0x01:
      return "FAT12";
    case 0x04:
      return "FAT16 <32M";
    case 0x06:
      return "FAT16";
    case 0x07:
      return "NTFS/exFAT";
    case 0x0B:
      return "FAT32";
    case 0x0C:
      return "FAT32 LBA";
    case 0x0E:
      return "FAT16 LBA";
    case 0x11:
      return "Hidden FAT12";
    case 0x14:
      return "Hidden FAT16 <32M";
    case 0x16:
      return "Hidden FAT16";
    case 0x1B:
      return "Hidden FAT32";
    case 0x1C:
      return "Hidden FAT32 LBA";
    case 0x1E:
      return "Hidden FAT16 LBA";
    case 0x82:
      return "Linux swap";
    case 0x83:
      return "Linux";
    case 0xEF:
      return "EFI system";
    default: {
      char text[16];
      snprintf(text, sizeof text, "type 0x%02x", t);
      return text;
    }
  }
}

// GPT partition type GUIDs as they lie on the disk.
constexpr std::array<uint8_t, 16> kEsp = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                          0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr std::array<uint8_t, 16> kBasicData = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::array<uint8_t, 16> kLinux = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                            0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

bool same_guid(const uint8_t* p, const std::array<uint8_t, 16>& g) {
  return std::memcmp(p, g.data(), 16) == 0;
}

// The most GPT entries read: the 128 of every formatter, and room beyond.
constexpr uint64_t kMaxEntryBytes = 4u << 20;

// The partitions of the GPT whose header lies at header_lba in sectors of
// unit bytes; false where the header or its entries do not check.
bool read_gpt(const ReadAt& read, uint32_t unit, uint64_t header_lba, std::vector<Partition>* out) {
  std::vector<uint8_t> h(unit);
  if (!read(h.data(), unit, header_lba * unit)) return false;
  if (std::memcmp(h.data(), "EFI PART", 8) != 0) return false;
  uint32_t size = le32(&h[12]);
  if (size < 92 || size > unit) return false;
  uint32_t crc = le32(&h[16]);
  std::memset(&h[16], 0, 4);
  if (crc32(h.data(), size) != crc) return false;
  if (le64(&h[24]) != header_lba) return false;
  uint64_t entries_lba = le64(&h[72]);
  uint32_t count = le32(&h[80]);
  uint32_t entry_size = le32(&h[84]);
  uint32_t entries_crc = le32(&h[88]);
  if (entry_size < 128 || entry_size % 8 != 0 || uint64_t{count} * entry_size > kMaxEntryBytes)
    return false;
  std::vector<uint8_t> e(size_t{count} * entry_size);
  if (!e.empty() && !read(e.data(), e.size(), entries_lba * unit)) return false;
  if (crc32(e.data(), e.size()) != entries_crc) return false;
  out->clear();
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* p = &e[size_t{i} * entry_size];
    static const uint8_t zero[16] = {};
    if (std::memcmp(p, zero, 16) == 0) continue;
    uint64_t first = le64(p + 32), last = le64(p + 40);
    if (first == 0 || last < first) continue;
    Partition part;
    part.number = static_cast<int>(i + 1);
    part.lba = first;
    part.sectors = last - first + 1;
    part.unit = unit;
    part.gpt = true;
    char guid[40];
    // The mixed-endian text form: the first three fields little-endian.
    const uint8_t* u = p + 16;
    snprintf(guid, sizeof guid,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[3], u[2],
             u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
             u[15]);
    part.guid = guid;
    if (same_guid(p, kEsp)) {
      part.type = "EFI system";
      part.fat = true;
    } else if (same_guid(p, kBasicData)) {
      part.type = "basic data";
      part.fat = true;  // FAT, or NTFS or exFAT: the boot sector tells
    } else if (same_guid(p, kLinux)) {
      part.type = "Linux filesystem";
    } else {
      part.type = "other";
    }
    out->push_back(part);
  }
  return true;
}

// The GPT of a disk: the primary copy at sector 1, else the backup at the
// disk's last sector, in sectors of 512 or 4096 bytes.
std::string gpt_partitions(const ReadAt& read, uint64_t disk_size, std::vector<Partition>* out) {
  // The sector size is not passed in, so both are tried. For a disk of 1 MiB the backup is looked
  // for at sector 2047, then at sector 255.
  for (uint32_t unit : {512u, 4096u}) {
    if (disk_size < 2 * uint64_t{unit}) continue;
    if (read_gpt(read, unit, 1, out)) return "";
    if (read_gpt(read, unit, disk_size / unit - 1, out)) return "";
  }
  out->clear();
  return "the GPT is damaged: neither its table nor its backup checks";
}

}  // namespace

// The common reflected CRC-32, a byte at a time through a table built on the first call. No bytes
// at all give 0, as the start value and the final inversion cancel out.
uint32_t crc32(const void* data, size_t n) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string read_partitions(const ReadAt& read, uint64_t disk_size, std::vector<Partition>* out,
                            uint32_t unit) {
  out->clear();
  uint8_t mbr[512];
  if (disk_size < 512 || !read(mbr, sizeof mbr, 0)) return "";
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return "";
  // A boot flag other than 0x00 or 0x80 makes the sector no partition
  // table (the boot sector of a volume of the whole disk, say), as the
  // kernel reads it.
  for (int k = 0; k < 4; k++)
    if (mbr[446 + 16 * k] != 0x00 && mbr[446 + 16 * k] != 0x80) return "";
  for (int k = 0; k < 4; k++)
    if (mbr[446 + 16 * k + 4] == 0xEE) return gpt_partitions(read, disk_size, out);
  uint64_t extended = 0;
  for (int k = 0; k < 4; k++) {
    const uint8_t* e = mbr + 446 + 16 * k;
    if (e[4] == 0) continue;
    Partition p;
    p.number = k + 1;
    p.lba = le32(e + 8);
    p.sectors = le32(e + 12);
    p.unit = unit;
    p.fat = fat_type(e[4]);
    p.container = extended_type(e[4]);
    p.type = p.container ? "Extended" : mbr_type_name(e[4]);
    if (p.lba == 0) continue;
    if (p.container && extended == 0) extended = p.lba;
    out->push_back(p);
  }
  // The logical partitions: a chain of boot records inside the extended
  // partition, each holding one partition (its start relative to that
  // record) and the link to the next (relative to the extended partition).
  std::set<uint64_t> seen;
  int number = 5;
  for (uint64_t ebr = extended; ebr != 0 && seen.insert(ebr).second && number < 5 + 128;) {
    uint8_t b[512];
    if (!read(b, sizeof b, ebr * unit) || b[510] != 0x55 || b[511] != 0xAA) break;
    const uint8_t* e = b + 446;
    if (e[4] != 0 && le32(e + 8) != 0) {
      Partition p;
      p.number = number++;
      p.lba = ebr + le32(e + 8);
      p.sectors = le32(e + 12);
      p.unit = unit;
      p.fat = fat_type(e[4]);
      p.type = mbr_type_name(e[4]);
      out->push_back(p);
    }
    const uint8_t* next = b + 446 + 16;
    ebr = extended_type(next[4]) && le32(next + 8) != 0 ? extended + le32(next + 8) : 0;
  }
  return "";
}

int overlapping(const std::vector<Partition>& parts, const Partition& p) {
  for (const Partition& o : parts) {
    if (o.number == p.number || o.container || p.container) continue;
    if (o.lba < p.lba + p.sectors && p.lba < o.lba + o.sectors) return o.number;
  }
  return 0;
}

std::string list_partitions(const std::vector<Partition>& parts) {
  if (parts.empty()) return "no partitions";
  std::string s;
  for (const Partition& p : parts) {
    // A unit is used only from 10 of it upwards, since the shifts round down: 9 GiB shows as 9216
    // MiB, and little is lost.
    uint64_t bytes = p.sectors * p.unit;
    char size[32];
    if (bytes >= (uint64_t{10} << 30))
      snprintf(size, sizeof size, "%llu GiB", static_cast<unsigned long long>(bytes >> 30));
    else if (bytes >= (uint64_t{10} << 20))
      snprintf(size, sizeof size, "%llu MiB", static_cast<unsigned long long>(bytes >> 20));
    else
      snprintf(size, sizeof size, "%llu KiB", static_cast<unsigned long long>(bytes >> 10));
    if (!s.empty()) s += ", ";
    s += std::to_string(p.number) + " " + p.type + " " + size;
  }
  return s;
}

}  // namespace dos::detail::fat
