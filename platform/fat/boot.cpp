// The boot sector: a volume's geometry from its BPB, the classic geometries
// of DOS 1.x floppies that have none, what an image holds when it is no FAT
// volume, and the volume of a partitioned disk.

#include "platform/fat/boot.h"

#include <algorithm>
#include <cstring>

#include "platform/fat/bytes.h"
#include "platform/fat/partitions.h"

namespace dos::detail::fat {

namespace {

// What a look at a boot sector found: a FAT volume; none (the sector is
// no FAT boot sector, or names another file system: other); one the image
// or partition cuts short; or one whose boot sector is damaged. why says it
// in words, for the messages.
struct Boot {
  enum Kind { volume, none, other, truncated, damaged } kind = volume;
  std::string why;
  Boot() = default;
  Boot(Kind k, std::string w) : kind(k), why(std::move(w)) {}
  // A damaged volume, in the words given.
  Boot(const char* w) : kind(damaged), why(w) {}  // NOLINT: the common case reads as its words
  bool ok() const { return kind == volume; }
};

const Boot kNotFat(Boot::none, "not a FAT volume");

// The boot sector of an exFAT volume at g.base (s holds its first bytes),
// field by field; the checksum of the boot region is
// checked when the volume is opened (exfat.cpp), which reads it whole.
Boot parse_exfat(const uint8_t* s, size_t have, uint64_t limit, Geometry& g, bool in_partition) {
  if (have < 512) return kNotFat;
  for (size_t k = 11; k < 64; k++)
    if (s[k] != 0) return "exFAT boot sector with bytes where none may be";
  uint32_t bps_shift = s[108], spc_shift = s[109];
  if (bps_shift < 9 || bps_shift > 12 || spc_shift > 25 - bps_shift)
    return "exFAT boot sector gives no sector or cluster size it may";
  uint64_t bps = uint64_t{1} << bps_shift;
  uint64_t length = get32(s + 72) | uint64_t{get32(s + 76)} << 32;  // sectors
  uint32_t fat_offset = get32(s + 80), fat_length = get32(s + 84);
  uint32_t heap = get32(s + 88), count = get32(s + 92), root = get32(s + 96);
  uint32_t nfats = s[110];
  if (nfats != 1 && nfats != 2) return "exFAT boot sector gives a number of FATs it may not";
  if (fat_offset < 24 || fat_length == 0 || heap < fat_offset + uint64_t{fat_length} * nfats ||
      count == 0 || count > 0xFFFFFFF5 || heap + (uint64_t{count} << spc_shift) > length ||
      uint64_t{fat_length} * bps < (uint64_t{count} + 2) * 4)
    return "exFAT boot sector sizes do not fit the volume";
  if (root < 2 || root > count + 1) return "bad root directory cluster";
  if (in_partition && g.base + length * bps > limit)
    return "the exFAT volume is larger than its partition; nothing was written";
  if (g.base + (heap + (uint64_t{count} << spc_shift)) * bps > limit)
    return Boot(Boot::truncated, "image is truncated");
  g.end = limit;
  g.exfat = true;
  g.bps = static_cast<uint32_t>(bps);
  g.spc = 1u << spc_shift;
  g.csize = static_cast<uint32_t>(bps << spc_shift);
  g.nfats = nfats;
  g.fat_sectors = fat_length;
  g.bits = 32;
  g.nclusters = count;
  g.fat_bytes = ((uint64_t{count} + 2) * 4 + bps - 1) / bps * bps;
  g.fat_off = g.base + uint64_t{fat_offset} * bps;
  g.data_off = g.base + uint64_t{heap} * bps;
  g.root_cluster = root;
  g.active_fat = nfats == 2 ? (get16(s + 106) & 1) : 0;
  g.mirrored = false;
  g.media = 0xF8;
  return Boot();
}

// Reads the boot sector at g.base (s holds its first bytes, have of them),
// of a volume that must lie before limit: the end of its partition, or of
// the image (in_partition false). Fills g where it finds a volume.
Boot parse_boot(const uint8_t* s, size_t have, uint64_t limit, Geometry& g,
                bool in_partition = false) {
  uint64_t file_size = limit;
  const Boot& not_fat = kNotFat;
  if (have >= 11 && memcmp(s + 3, "EXFAT   ", 8) == 0)
    return parse_exfat(s, have, limit, g, in_partition);
  // A coherent BPB is a volume whatever its signature and jump bytes, as
  // fsck.fat and mtools take it: early DOS and Atari floppies lack them.
  if (have < 512) return not_fat;
  uint32_t bps = get16(s + 11);
  uint32_t spc = s[13];
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return not_fat;
  if (spc == 0 || (spc & (spc - 1)) != 0) return not_fat;
  uint32_t reserved = get16(s + 14);
  uint32_t nfats = s[16];
  uint32_t root_entries = get16(s + 17);
  uint32_t total = get16(s + 19) ? get16(s + 19) : get32(s + 32);
  uint8_t media = s[21];
  uint32_t fat16 = get16(s + 22);
  uint32_t fatsz = fat16 ? fat16 : get32(s + 36);
  if (reserved == 0 || nfats == 0 || total == 0 || fatsz == 0) return not_fat;
  if (media != 0xF0 && media < 0xF8) return not_fat;
  bool fat32 = fat16 == 0;
  if (fat32 && (root_entries != 0 || get16(s + 42) != 0)) return "unsupported FAT32 version";
  if (!fat32 && root_entries == 0) return "boot sector gives no root directory";

  // A volume never reaches past its partition: what lies behind is another's.
  if (in_partition && g.base + uint64_t{total} * bps > limit)
    return "the FAT volume is larger than its partition; nothing was written";
  g.end = limit;
  uint64_t root_sectors = (uint64_t{root_entries} * kSlot + bps - 1) / bps;
  uint64_t first_data = reserved + uint64_t{nfats} * fatsz + root_sectors;
  if (first_data >= total) return "boot sector sizes do not fit the volume";
  uint64_t nclus = (total - first_data) / spc;
  if (nclus == 0) return "volume has no data clusters";

  g.bps = bps;
  g.spc = spc;
  g.csize = bps * spc;
  g.nfats = nfats;
  g.fat_sectors = fatsz;
  g.media = media;
  g.bits = fat32 ? 32 : nclus < 4085 ? 12 : 16;
  // The FAT must be able to map every cluster; clusters beyond it or beyond
  // the largest number the FAT kind allows are not used.
  uint64_t entries = uint64_t{fatsz} * bps * 8 / static_cast<unsigned>(g.bits);
  if (entries < 3) return "FAT too small";
  uint64_t max_clusters = g.bits == 12 ? 0xFF4 : g.bits == 16 ? 0xFFF4 : 0x0FFFFFF4;
  // No formatter makes a FAT larger than the most clusters of its kind can
  // use; a boot sector that claims one is damaged.
  uint64_t most = (max_clusters + 2) * static_cast<unsigned>(g.bits) / 8;
  if (uint64_t{fatsz} * bps > most + most / 16 + 65536) return "FAT larger than any volume can use";
  nclus = std::min({nclus, entries - 2, max_clusters});
  g.nclusters = static_cast<uint32_t>(nclus);
  // Only the part of the FAT that maps clusters is ever read.
  uint64_t map = ((nclus + 2) * static_cast<unsigned>(g.bits) + 7) / 8;
  g.fat_bytes = (map + bps - 1) / bps * bps;
  g.fat_off = g.base + uint64_t{reserved} * bps;
  g.root_off = g.fat_off + uint64_t{nfats} * fatsz * bps;
  g.root_slots = root_entries;
  g.data_off = g.base + first_data * bps;
  if (fat32) {
    g.root_cluster = get32(s + 44);
    if (g.root_cluster < 2 || g.root_cluster > g.nclusters + 1) return "bad root directory cluster";
    uint32_t flags = get16(s + 40);
    if (flags & 0x80) {
      g.mirrored = false;
      g.active_fat = flags & 0x0F;
      if (g.active_fat >= nfats) return "bad active FAT number";
    }
    uint32_t fsinfo = get16(s + 48);
    if (fsinfo != 0 && fsinfo != 0xFFFF && fsinfo < reserved)
      g.fsinfo_off = g.base + uint64_t{fsinfo} * bps;
  }
  if (g.data_off + uint64_t{g.nclusters} * g.csize > file_size)
    return Boot(Boot::truncated, "image is truncated");
  return Boot();
}

// A DOS 1.x floppy, whose boot sector holds no BPB: its size and the media
// byte at the head of its FAT give one of the classic geometries, which a
// BPB made here describes. True and g filled when it is one.
bool early_dos(const uint8_t* s, size_t have, uint64_t file_size, Geometry& g) {
  struct Classic {
    uint64_t bytes;
    uint8_t media, spc, root, fat;
  } const classics[] = {
      {163840, 0xFE, 1, 64, 1},   // 160K: one side, 8 sectors a track
      {184320, 0xFC, 1, 64, 2},   // 180K: one side, 9 sectors a track
      {327680, 0xFF, 2, 112, 1},  // 320K: two sides, 8 sectors a track
      {368640, 0xFD, 2, 112, 2},  // 360K: two sides, 9 sectors a track
  };
  if (have < 515) return false;
  for (const Classic& c : classics) {
    if (file_size != c.bytes || s[512] != c.media || s[513] != 0xFF || s[514] != 0xFF) continue;
    uint8_t bpb[512] = {};
    bpb[0] = 0xEB;
    put16(bpb + 11, 512);
    bpb[13] = c.spc;
    put16(bpb + 14, 1);
    bpb[16] = 2;
    put16(bpb + 17, c.root);
    put16(bpb + 19, static_cast<uint16_t>(c.bytes / 512));
    bpb[21] = c.media;
    put16(bpb + 22, c.fat);
    Geometry e;
    if (!parse_boot(bpb, sizeof bpb, file_size, e).ok()) return false;
    g = e;
    return true;
  }
  return false;
}

// The file system whose signature the first bytes of a disk or partition
// (s, have of them) hold, as a message names it; "" where none is known.
std::string signature(const uint8_t* s, size_t have) {
  auto at = [&](size_t off, const char* text, size_t n) {
    return have >= off + n && memcmp(s + off, text, n) == 0;
  };
  if (at(3, "EXFAT   ", 8)) return "exFAT volume";
  if (at(3, "NTFS    ", 8)) return "NTFS volume";
  if (at(0, "LUKS\xba\xbe", 6)) return "LUKS encrypted volume";
  if (have >= 1024 + 58 && s[1024 + 56] == 0x53 && s[1024 + 57] == 0xEF)
    return "ext2/3/4 file system";
  if (at(4096 - 10, "SWAPSPACE2", 10) || at(4096 - 10, "SWAP-SPACE", 10)) return "Linux swap area";
  return "";
}

const std::string kReads = " (branchkit reads FAT12, FAT16, FAT32 and exFAT)";

// What an image that holds no FAT volume holds instead, where its first
// bytes tell: another file system, or a disk format that must be turned
// into a raw image first; else why as it stands.
std::string what_else(const uint8_t* s, size_t have, uint64_t file_size, const std::string& why) {
  const std::string convert = "; convert it to a raw image first (qemu-img convert -O raw)";
  if (file_size == 0) return "an empty file, no FAT volume" + kReads;
  auto at = [&](size_t off, const char* text) {
    size_t n = strlen(text);
    return have >= off + n && memcmp(s + off, text, n) == 0;
  };
  std::string other = signature(s, have);
  if (!other.empty()) return other + kReads;
  if (at(0, "QFI\xfb")) return "qcow2 disk image" + convert;
  if (at(0, "conectix")) return "dynamic VHD disk image" + convert;
  if (at(0, "KDMV") || at(0, "# Disk DescriptorFile")) return "VMDK disk image" + convert;
  return why;
}

// The FAT volume at the start of partition p, in the table's own sectors
// and within the partition and the disk: g filled, or why not (naming what
// the partition holds instead where its first bytes tell: kind other).
Boot partition_volume(const Medium& m, const Partition& p, Geometry& g) {
  uint64_t file_size = m.size();
  uint64_t base = p.lba * p.unit;
  if (p.lba > file_size / p.unit || base + 512 > file_size) return "it lies beyond the disk's end";
  uint64_t end = std::min(file_size, base + p.sectors * p.unit);
  uint8_t b[4096] = {};
  size_t n = static_cast<size_t>(std::min<uint64_t>(end - base, sizeof b));
  if (!m.read(b, n, base)) return "cannot read its first sector";
  g = Geometry();
  g.base = base;
  Boot found = parse_boot(b, n, end, g, true);
  if (found.kind == Boot::none) {
    std::string other = signature(b, n);
    bool an = other[0] == 'e' || other.rfind("NTFS", 0) == 0;
    if (!other.empty()) return Boot(Boot::other, (an ? "an " : "a ") + other);
  }
  return found;
}

// True where every partition lies within the disk: a table that is one.
bool coherent(const std::vector<Partition>& parts, uint64_t file_size) {
  for (const Partition& p : parts)
    if (p.lba == 0 || p.sectors == 0 || p.lba + p.sectors > file_size / p.unit + 1) return false;
  return true;
}

// What a partition's listing adds of what it holds: " (an NTFS volume)".
std::string held(const Medium& m, const Partition& p) {
  Geometry g;
  Boot found = partition_volume(m, p, g);
  if (found.ok()) return " (a FAT volume)";
  if (found.kind == Boot::other) return " (" + found.why + ")";
  return "";
}

std::string listing(const Medium& m, const std::vector<Partition>& parts) {
  std::string s;
  for (const Partition& p : parts) {
    std::vector<Partition> one{p};
    if (!s.empty()) s += ", ";
    s += list_partitions(one) + (p.container ? "" : held(m, p));
  }
  return s.empty() ? "no partitions" : s;
}

}  // namespace

std::string locate_volume(const Medium& m, int partition, Geometry& g, Located* where) {
  *where = Located();
  uint64_t file_size = m.size();
  uint8_t s[4096] = {};
  size_t have = static_cast<size_t>(std::min<uint64_t>(file_size, sizeof s));
  if (!m.read(s, have, 0)) return "cannot read the boot sector";
  // The volume of the whole disk, named so: its first sector.
  if (partition == kWholeDisk) {
    Boot found = parse_boot(s, have, file_size, g);
    if (found.ok() || early_dos(s, have, file_size, g)) return "";
    if (found.kind == Boot::none) return what_else(s, have, file_size, found.why);
    return found.why;
  }
  std::vector<Partition> parts;
  auto read = [&m](void* buf, size_t n, uint64_t off) { return m.read(buf, n, off); };
  std::string table = read_partitions(read, file_size, &parts, m.sector_unit());
  const Partition* chosen = nullptr;
  if (partition > 0) {
    if (!table.empty()) return table;
    if (parts.empty()) return "no partition table";
    for (const Partition& p : parts)
      if (p.number == partition) chosen = &p;
    if (chosen == nullptr)
      return "the disk has no partition " + std::to_string(partition) +
             "; its partitions: " + listing(m, parts);
    Boot found = chosen->container ? Boot("an extended partition holds only other partitions")
                                   : partition_volume(m, *chosen, g);
    std::string why = found.kind == Boot::other ? "it holds " + found.why : found.why;
    if (!found.ok())
      return "partition " + std::to_string(partition) + " (" + chosen->type +
             ") holds no FAT volume: " + why + "; the disk's partitions: " + listing(m, parts);
  } else {
    // A partition table that holds a FAT volume wins over a boot sector at
    // the disk's first sector, as the kernel reads the disk: that is a
    // volume of the whole disk the table was written over, and writing it
    // would destroy the partitions.
    Geometry whole;
    Boot whole_found = parse_boot(s, have, file_size, whole);
    // A partition of a FAT type whose volume is damaged is named with it.
    std::string damaged;
    for (const Partition& p : parts) {
      if (p.container) continue;
      Geometry pg;
      Boot found = partition_volume(m, p, pg);
      if (found.ok()) {
        chosen = &p;
        g = pg;
        break;
      }
      if (damaged.empty() && p.fat && found.kind != Boot::none && found.kind != Boot::other)
        damaged = "partition " + std::to_string(p.number) + ": " + found.why;
    }
    if (chosen == nullptr) {
      bool table_meant = (!parts.empty() && coherent(parts, file_size)) || !table.empty();
      if (whole_found.ok() && table_meant) {
        // Which of the two is meant cannot be told: the volume is read,
        // never written.
        g = whole;
        where->hold =
            "the disk holds a partition table (" + (table.empty() ? listing(m, parts) : table) +
            ") and a FAT volume of the whole disk at its first sector, and which is meant "
            "cannot be told: it is read but never written (branchkit mount with --partition N "
            "names a partition, with --whole-disk the volume at the first sector)";
        return "";
      }
      if (whole_found.ok()) {
        g = whole;
        return "";
      }
      if (!table.empty()) return table;
      if (!damaged.empty()) return damaged;
      if (!parts.empty())
        return whole_found.kind == Boot::truncated
                   ? whole_found.why
                   : "no FAT partition among the disk's partitions: " + listing(m, parts);
      if (early_dos(s, have, file_size, g)) return "";
      if (whole_found.kind == Boot::none) return what_else(s, have, file_size, whole_found.why);
      return whole_found.why;
    }
  }
  where->in_partition = true;
  where->part = *chosen;
  if (int other = overlapping(parts, *chosen); other != 0)
    where->hold = "partition " + std::to_string(chosen->number) + " overlaps partition " +
                  std::to_string(other) +
                  " in the disk's partition table: it is read but never written (a write could "
                  "land in the other; sfdisk -V tells more)";
  return "";
}

}  // namespace dos::detail::fat
