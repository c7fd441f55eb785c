// FAT image drives: a FAT12, FAT16 or FAT32 volume held in a host file, raw
// or as the first FAT partition of an MBR disk image, read and written by
// this code alone.
//
// Everything read from the image is checked before it is used. A run that
// only reads goes as far as the volume lets it and reports the first fault
// it meets. Before the first write of a run the whole volume is checked
// (every directory read, every chain followed once): a volume that does not
// hold together is reported through fatal() with nothing written. Each write
// also makes sure that no other program changed the image since this run
// last did (see may_write). Writes keep the volume consistent at every step
// as far as FAT allows: clusters are marked in the FAT before a directory
// entry points at them, and a directory entry is marked deleted before its
// clusters are freed, so an interrupted run leaves at most lost clusters.
// The FAT is read in blocks as they are needed and a bounded number of them
// is cached; changed FAT sectors are written to every copy together.
//
// Directory writes are gathered where those rules allow. A directory sector
// whose only changes since it was last written mark slots deleted waits in
// memory; every write of the FAT, and every other write of a directory slot,
// first writes all waiting sectors. Hence a freed cluster reaches the image
// (with the next write of the FAT) only after the deletion of the entry that
// held it; a cluster or a slot is used again on the image only after that
// deletion, as an allocation writes the FAT and a new entry is another slot
// write; and a directory with waiting sectors stays in memory, never read
// back from the image without its deletions. A run cut short leaves the
// deletions that were waiting undone, their clusters still allocated.
//
// Power loss is modelled as a disk that may reorder or drop any write issued
// after its last completed flush (fdatasync of the image). So a flush stands
// between every two writes whose order the rules above need, and nowhere
// else, so that long runs of deletions cost one flush (see FatDrive::flush):
// - the FAT sectors that link a cluster into a chain or free one are written
//   only after everything before them is flushed: the allocation of the
//   linked clusters, the deletion (or the rewritten entry) that gave up the
//   freed ones;
// - a directory slot other than a deletion mark is written only after
//   everything before it is flushed: the FAT that holds its clusters, the
//   data and the zeroed or "." and ".." clusters it points at; but for a
//   slot of a directory made in this run whose own entry is not yet
//   written: nothing on the medium reaches it, so a new path's directories
//   and their entries go together, and the entry of its top waits for one
//   flush (see link_dir_);
// - deletion marks are written only after every other write before them is
//   flushed, so a copy is whole on the medium before its original goes.
// The run ends with a flush, so what it reported done is on the medium,
// unless all that is left to flush is the FAT and FSInfo (the clusters that
// deletions freed, already flushed): those may be lost, the clusters with
// them. The one flush a long run of deletions waits for is that before the
// FAT frees their clusters; while the run goes on, a thread flushes the
// marks written so far (see Flusher), so that this flush finds little left
// to do. No write waits for those flushes and no order rests on them: the
// run's own flushes stand where they stood, so the model holds as it is.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/drive.h"
#include "platform/machine.h"
#include "platform/names.h"
#include "platform/partitions.h"

namespace dos::detail {

namespace {

constexpr uint32_t kSlot = 32;            // bytes of a directory slot
constexpr uint32_t kMaxDirSlots = 65536;  // the most slots a FAT directory may hold
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLongName = 0x0F;

// Little-endian numbers of the disk; on a little-endian host loaded as they
// lie, which lets a loop over many of them run over several at once.
uint16_t get16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

#ifdef BRANCHKIT_CRASH_AT_WRITE
// Test builds: BRANCHKIT_CRASH_AFTER=N ends the process with exit code 99
// right after the N-th successful write to an image, as a power cut would.
long writes_before_crash() {
  static long limit = [] {
    const char* s = getenv("BRANCHKIT_CRASH_AFTER");
    return s ? atol(s) : 0L;
  }();
  return limit;
}
#endif

#ifdef BRANCHKIT_CRASH_AT_WRITE
// Test builds: BRANCHKIT_WRITE_LOG=FILE records every write to an image and
// every flush of one, in order, for tests that rebuild the images a power
// cut could leave. A write is "W", its offset and length (8 bytes each,
// little-endian) and its bytes; a flush is "F".
void log_record(char kind, const void* buf, size_t n, uint64_t off) {
  static int fd = [] {
    const char* s = getenv("BRANCHKIT_WRITE_LOG");
    return s ? open(s, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  std::vector<char> rec(1 + (kind == 'W' ? 16 + n : 0));
  rec[0] = kind;
  if (kind == 'W') {
    for (int k = 0; k < 8; k++) {
      rec[1 + k] = static_cast<char>(off >> (8 * k));
      rec[9 + k] = static_cast<char>(uint64_t{n} >> (8 * k));
    }
    memcpy(rec.data() + 17, buf, n);
  }
  if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) _exit(98);
}
#endif

// Every write to an image goes through here, called by FatDrive::write_at
// alone: the gate that every change passes.
bool image_write(int fd, const void* buf, size_t n, uint64_t off) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  bool ok = true;
  while (done < n) {
    ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(r);
  }
#ifdef BRANCHKIT_CRASH_AT_WRITE
  if (ok) log_record('W', buf, n, off);
  static long count = 0;
  if (ok && writes_before_crash() > 0 && ++count == writes_before_crash()) _exit(99);
#endif
  return ok;
}

// Every flush of an image goes through here, called by FatDrive::flush alone.
bool image_sync(int fd) {
#ifdef BRANCHKIT_NO_FLUSH
  // Bench builds that measure what the flushes cost make none.
  (void)fd;
  return true;
#else
  bool ok = fdatasync(fd) == 0;
#ifdef BRANCHKIT_CRASH_AT_WRITE
  if (ok) log_record('F', nullptr, 0, 0);
#endif
  return ok;
#endif
}

bool image_read(int fd, void* buf, size_t n, uint64_t off) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Flushes of an image that no write waits for, made on a thread of their
// own while the run goes on: a long run of deletions has its marks on the
// medium piece by piece, so that the flush the FAT must wait for finds
// little left to do. The order of writes never rests on them; every flush
// it rests on is FatDrive::flush's own, on the run's own file. This one
// flushes through a file of its own, so a failed write that it meets is
// still reported to the run's next flush. Nothing when flushes are off.
class Flusher {
 public:
  ~Flusher() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  // Asks for a flush of every write to fd issued so far; one already asked
  // for and not yet begun covers it.
  void ask(int fd) {
#ifdef BRANCHKIT_NO_FLUSH
    (void)fd;
#else
    if (!thread_.joinable() && !begin(fd)) return;
    {
      std::lock_guard<std::mutex> l(m_);
      wanted_ = true;
    }
    cv_.notify_one();
#endif
  }

 private:
  bool begin(int fd) {
    if (failed_) return false;
    failed_ = true;
    std::string own = "/proc/self/fd/" + std::to_string(fd);
    fd_.fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_.fd < 0) return false;
    // The thread takes no signal: they stay with the run, which they end.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    failed_ = !thread_.joinable();
    return !failed_;
  }

  void run() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [this] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
      l.unlock();
      fdatasync(fd_.fd);
      l.lock();
    }
  }

  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  Fd fd_;
  bool failed_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  bool wanted_ = false, stop_ = false;
  std::thread thread_;
};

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
};

// Reads the boot sector at g.base (s holds its first bytes, have of them),
// of a volume that must lie before limit: the end of its partition, or of
// the image (in_partition false). Returns "" and fills g, or says what is
// wrong.
std::string parse_boot(const uint8_t* s, size_t have, uint64_t limit, Geometry& g,
                       bool in_partition = false) {
  uint64_t file_size = limit;
  const std::string not_fat = "not a FAT volume";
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
  if (g.data_off + uint64_t{g.nclusters} * g.csize > file_size) return "image is truncated";
  return "";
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
    if (!parse_boot(bpb, sizeof bpb, file_size, e).empty()) return false;
    g = e;
    return true;
  }
  return false;
}

// What an image that holds no FAT volume holds instead, where its first
// bytes tell: another file system, or a disk format that must be turned
// into a raw image first; else why as it stands.
std::string what_else(const uint8_t* s, size_t have, uint64_t file_size, const std::string& why) {
  const std::string reads = " (branchkit reads FAT12, FAT16 and FAT32)";
  const std::string convert = "; convert it to a raw image first (qemu-img convert -O raw)";
  if (file_size == 0) return "an empty file, no FAT volume" + reads;
  auto at = [&](size_t off, const char* text) {
    size_t n = strlen(text);
    return have >= off + n && memcmp(s + off, text, n) == 0;
  };
  if (at(3, "EXFAT   ")) return "exFAT volume" + reads;
  if (at(3, "NTFS    ")) return "NTFS volume" + reads;
  if (have >= 1024 + 58 && s[1024 + 56] == 0x53 && s[1024 + 57] == 0xEF)
    return "ext2/3/4 file system" + reads;
  if (at(0, "QFI\xfb")) return "qcow2 disk image" + convert;
  if (at(0, "conectix")) return "dynamic VHD disk image" + convert;
  if (at(0, "KDMV") || at(0, "# Disk DescriptorFile")) return "VMDK disk image" + convert;
  return why;
}

// The case flags of byte 12: the name, the extension in small letters.
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExt = 0x10;

// An 8.3 name with the parts its case flags mark in small letters.
std::string flagged_name(const char* name, uint8_t flags) {
  std::string s = name;
  size_t dot = s.find('.');
  for (size_t i = 0; i < s.size(); i++) {
    bool ext = dot != std::string::npos && i > dot;
    if ((ext ? flags & kLowerExt : flags & kLowerBase) && s[i] >= 'A' && s[i] <= 'Z')
      s[i] = static_cast<char>(s[i] - 'A' + 'a');
  }
  return s;
}

// The case flags a typed 8.3 name keeps: each part of it that has small
// letters and no capitals; 0 when a part mixes them (stored in capitals).
uint8_t case_flags(const char* typed) {
  uint8_t flags = 0;
  bool lower[2] = {}, capital[2] = {};
  int part = 0;
  for (const char* c = typed; *c != '\0'; c++) {
    if (*c == '.') part = 1;
    lower[part] = lower[part] || (*c >= 'a' && *c <= 'z');
    capital[part] = capital[part] || (*c >= 'A' && *c <= 'Z');
  }
  if ((lower[0] && capital[0]) || (lower[1] && capital[1])) return 0;
  if (lower[0]) flags |= kLowerBase;
  if (lower[1]) flags |= kLowerExt;
  return flags;
}

// True when a slot is a long-name slot in use.
bool live_long_slot(const uint8_t* p) {
  return p[0] != kDeleted && p[0] != 0 && (p[11] & 0x3F) == kLongName;
}

bool is_dot_name(const uint8_t* p) {
  return memcmp(p, ".          ", 11) == 0 || memcmp(p, "..         ", 11) == 0;
}

// The checksum of an 8.3 name that its long-name slots carry.
uint8_t name_checksum(const uint8_t* p) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; i++) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + p[i]);
  return sum;
}

// Long names: UTF-16 in the slots, UTF-8 in Entry::host.
constexpr uint32_t kLongChars = 13;  // UTF-16 units in one long-name slot
constexpr uint32_t kMaxLong = 255;   // UTF-16 units in a long name
constexpr int kLongAt[kLongChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf16_to_utf8(const std::vector<uint16_t>& u) {
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// UTF-8 as UTF-16; false for bytes that are not UTF-8.
bool utf8_to_utf16(const std::string& s, std::vector<uint16_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int more = b < 0x80             ? 0
               : (b & 0xE0) == 0xC0 ? 1
               : (b & 0xF0) == 0xE0 ? 2
               : (b & 0xF8) == 0xF0 ? 3
                                    : -1;
    if (more < 0 || s.size() - i <= static_cast<size_t>(more)) return false;
    uint32_t c = more == 0 ? b : b & (0x3F >> more);
    for (int k = 1; k <= more; k++) {
      auto t = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (c < least[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return false;
    if (c >= 0x10000) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c));
    }
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

// The long name that the slots first..last - 1 of raw give the 8.3 slot at
// last, or "" where they do not form one: the first carries 0x40 and the
// count of slots, each after it the number before less one, down to 1.
std::string long_name_of(const uint8_t* raw, uint32_t first, uint32_t last) {
  uint32_t n = last - first;
  if (n == 0 || raw[size_t{first} * kSlot] != (0x40 | n)) return "";
  std::vector<uint16_t> units;
  for (uint32_t k = 0; k < n; k++) {
    const uint8_t* q = raw + size_t{last - 1 - k} * kSlot;  // sequence number k + 1
    if ((q[0] & 0x3F) != k + 1) return "";
    for (int at : kLongAt) units.push_back(get16(q + at));
  }
  size_t end = std::find(units.begin(), units.end(), 0) - units.begin();
  units.resize(end);
  return units.empty() ? "" : utf16_to_utf8(units);
}

// The long-name slots of name for the 8.3 slot short_slot, in the order
// they stand before it: the last part of the name first, marked 0x40.
std::vector<uint8_t> long_slots(const std::vector<uint16_t>& name, const uint8_t* short_slot) {
  uint32_t n = static_cast<uint32_t>((name.size() + kLongChars - 1) / kLongChars);
  std::vector<uint8_t> out(size_t{n} * kSlot, 0);
  uint8_t sum = name_checksum(short_slot);
  for (uint32_t k = 0; k < n; k++) {
    uint8_t* q = &out[size_t{n - 1 - k} * kSlot];
    q[0] = static_cast<uint8_t>((k + 1) | (k + 1 == n ? 0x40 : 0));
    q[11] = kLongName;
    q[13] = sum;
    for (uint32_t j = 0; j < kLongChars; j++) {
      size_t i = size_t{k} * kLongChars + j;
      // The name, its terminator where there is room, then 0xFFFF.
      put16(q + kLongAt[j], i < name.size() ? name[i] : i == name.size() ? 0 : 0xFFFF);
    }
  }
  return out;
}

// An 8.3 name that holds bytes of the volume's code page (see names.h) as
// UTF-8, the letters its bytes stand for, so that a name typed on Linux
// ("ÉCOLE.TXT") names it; "" for a name of ASCII alone, which needs no
// other spelling.
std::string codepage_name(const char* name) {
  std::string out;
  bool high = false;
  for (const char* c = name; *c != '\0'; c++) {
    auto b = static_cast<unsigned char>(*c);
    high = high || b >= 0x80;
    if (b < 0x80)
      out += *c;
    else
      append_utf8(out, codepage_char(b));
  }
  return high ? out : "";
}

// The capital of a Latin-1 letter (U+00C0 to U+00FF) in the volume's code
// page (850 unless its drive names 437); '_' for any other character.
uint8_t codepage_capital(uint32_t c) {
  if (codepage() != 850) {
    // Another code page: the capital of the letter where the page holds it.
    if (c < 0xC0 || c > 0xFF || c == 0xD7 || c == 0xF7) return '_';
    uint32_t u = c >= 0xE0 && c != 0xFF ? c - 0x20 : c;
    for (int b = 0x80; b < 0x100; b++)
      if (codepage_char(static_cast<uint8_t>(b)) == u) return static_cast<uint8_t>(b);
    return '_';
  }
  // From U+00C0: the capitals, and the small letters as their capitals.
  static const uint8_t kCapitals[32] = {0xB7, 0xB5, 0xB6, 0xC7, 0x8E, 0x8F, 0x92, 0x80,
                                        0xD4, 0x90, 0xD2, 0xD3, 0xDE, 0xD6, 0xD7, 0xD8,
                                        0xD1, 0xA5, 0xE3, 0xE0, 0xE2, 0xE5, 0x99, 0x00,
                                        0x9D, 0xEB, 0xE9, 0xEA, 0x9A, 0xED, 0xE8, 0xE1};
  if (c < 0xC0 || c > 0xFF) return '_';
  uint32_t k = c - 0xC0;
  if (c >= 0xE0 && c != 0xF7 && c != 0xFF) k -= 0x20;  // small letters
  if (c == 0xDF) return 0xE1;                          // sharp s has no capital
  uint8_t v = c == 0xD7 || c == 0xF7 || c == 0xFF ? 0 : kCapitals[k];
  return v ? v : '_';
}

// The basis of the alias of a long name, as FAT's long-name tools make it:
// blanks and leading dots dropped, the name before the last dot without its
// dots and the extension after it, in capitals, what an 8.3 name cannot hold
// as '_'; base up to 8 and extension up to 3 characters. False when the
// basis loses some of the name (a blank, a dot, a character cut off or one
// of ASCII that an 8.3 name cannot hold): the alias then takes "~N".
bool alias_basis(const std::string& name, std::string& base, std::string& ext) {
  size_t start = name.find_first_not_of(". ");
  std::string s = start == std::string::npos ? "" : name.substr(start);
  bool whole = start == 0;
  size_t dot = s.rfind('.');
  auto keep = [&whole](const std::string& part, size_t most) {
    std::string out;
    for (size_t i = 0; i < part.size(); i++) {
      auto c = static_cast<unsigned char>(part[i]);
      if (out.size() == most || c == ' ' || c == '.') {
        whole = false;
        if (out.size() == most) break;
        continue;
      }
      if (c >= 0x80) {
        // One character of UTF-8 stands for one character of the alias:
        // a Latin-1 letter as its capital in the code page, any other '_'.
        uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0 && i + 1 < part.size()) cp = (c & 0x1Fu) << 6 | (part[i + 1] & 0x3F);
        while (i + 1 < part.size() && (static_cast<unsigned char>(part[i + 1]) & 0xC0) == 0x80) i++;
        out += static_cast<char>(codepage_capital(cp));
        continue;
      }
      char u = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      bool fits = valid83(std::string(1, u));
      whole = whole && fits;
      out += fits ? u : '_';
    }
    return out;
  };
  base = keep(dot == std::string::npos ? s : s.substr(0, dot), 8);
  ext = dot == std::string::npos ? "" : keep(s.substr(dot + 1), 3);
  if (dot != std::string::npos && ext.empty()) whole = false;
  if (base.empty()) base = "_", whole = false;
  return whole;
}

// A byte of an 8.3 slot's name as a DOS name shows it: upper case; bytes
// that cannot stand in a DOS name (controls, slashes) as '_'.
constexpr uint8_t shown_byte(uint8_t c) {
  if (c < 0x20 || c == '/' || c == '\\') return '_';
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  return c;
}

// shown_byte of every byte, for the check of the whole volume, which shows
// every name of the disk.
constexpr std::array<uint8_t, 256> kShown = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) t[static_cast<size_t>(c)] = shown_byte(static_cast<uint8_t>(c));
  return t;
}();

// The DOS name of an 8.3 slot: its bytes as shown, blanks trimmed, "NAME.EXT".
void slot_name(const uint8_t* p, char out[13]) {
  auto shown = [](uint8_t c) { return static_cast<char>(shown_byte(c)); };
  int n = 0;
  int base_len = 8;
  while (base_len > 0 && p[base_len - 1] == ' ') base_len--;
  for (int i = 0; i < base_len; i++) out[n++] = shown(i == 0 && p[0] == 0x05 ? kDeleted : p[i]);
  if (n == 0) out[n++] = '_';
  int ext_len = 3;
  while (ext_len > 0 && p[8 + ext_len - 1] == ' ') ext_len--;
  if (ext_len > 0) {
    out[n++] = '.';
    for (int i = 0; i < ext_len; i++) out[n++] = shown(p[8 + i]);
  }
  out[n] = '\0';
}

// A slot's name as slot_name shows it, as two numbers: two slots show one
// name when their keys are equal.
void name_key(const uint8_t* p, uint64_t key[2]) {
  uint8_t b[16] = {};
  b[0] = kShown[p[0] == 0x05 ? kDeleted : p[0]];
  for (int i = 1; i < 11; i++) b[i] = kShown[p[i]];
  if (memcmp(b, "        ", 8) == 0) b[0] = '_';
  memcpy(key, b, sizeof b);
}

// The 11 bytes of a slot's name from "NAME.EXT".
void pack_name(const char* name, uint8_t* p) {
  memset(p, ' ', 11);
  const char* dot = strchr(name, '.');
  size_t base = dot ? static_cast<size_t>(dot - name) : strlen(name);
  memcpy(p, name, std::min<size_t>(base, 8));
  if (dot) memcpy(p + 8, dot + 1, std::min<size_t>(strlen(dot + 1), 3));
  if (p[0] == kDeleted) p[0] = 0x05;
}

void now_stamp(uint16_t* date, uint16_t* time) {
  pack_time(static_cast<int64_t>(::time(nullptr)), date, time);
}

// A directory or file named in a report of a fault; the text is built only
// when there is something to report.
struct Named {
  const char* kind;            // "directory" or "file"
  const std::string& path;     // a directory's path, or the path of the file's directory
  const char* name = nullptr;  // a file's name in path
  std::string text() const {
    std::string where = name ? path + "\\" + name : path.empty() ? std::string("\\") : path;
    return std::string(kind) + " " + where;
  }
};

class FatDrive;

// State shared by the streams open on one file.
struct FileNode {
  std::vector<uint32_t> chain;  // the file's clusters
  bool entry_dirty = false;     // the directory slot lags behind the entry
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
  std::map<uint32_t, std::weak_ptr<FileNode>> files;  // by 8.3 slot: files open here

  uint32_t nslots() const { return static_cast<uint32_t>(raw.size() / kSlot); }
  uint8_t* slot(uint32_t s) { return &raw[size_t{s} * kSlot]; }
};

class FatStream;

// The byte offset of cluster c's entry in the FAT. A FAT12 entry spans two
// bytes; a FAT12 FAT is smaller than one block, so they lie in one block.
uint64_t fat_entry_off(int bits, uint32_t c) {
  return bits == 12 ? c + c / 2 : uint64_t{c} * static_cast<unsigned>(bits / 8);
}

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

class FatDrive final : public Drive {
 public:
  FatDrive(const std::string& image, int partition, int cp);
  ~FatDrive() override;

  std::shared_ptr<Dir> open_root() override;
  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override;
  int make_dir(Dir& parent, const char* name) override;
  int remove_dir(Dir& parent, size_t i) override;
  int remove_file(Dir& parent, size_t i) override;
  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override;
  std::unique_ptr<Stream> create_file(Dir& parent, const char* name) override;
  bool case_twins() const override { return false; }
  const char* system_kind() const override { return "a system file"; }
  void get_dfree(dfree& d) override;
  void get_fatinfo(fatinfo& f) override;
  void finish() override;

  // Used by the streams.
  const Geometry& geometry() const { return g_; }
  bool read_only() const { return ro_; }
  bool write_slot(FatDir& d, uint32_t s);
  bool entry_to_slot(FatDir& d, const Entry& e);
  bool link_first(const FatDir& d) { return !link_dir_ || unlinked(d) || flush(); }
  void set_first_cluster(uint8_t* slot, uint32_t cluster) const;
  Entry new_entry(const char* name, uint8_t attrib, uint8_t* slot) const;
  std::vector<uint32_t> file_chain(FatDir& d, const Entry& e);
  std::vector<uint32_t> allocate(uint32_t want);
  bool append_chain(std::vector<uint32_t>& chain, const std::vector<uint32_t>& more);
  bool free_chain(const std::vector<uint32_t>& chain);
  bool data_io(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n, bool write);
  bool zero_range(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n);
  bool flush();
  [[noreturn]] void corrupt(const std::string& what);
  bool may_write();
  std::shared_ptr<FileNode> node_for(FatDir& d, size_t i);
  void flush_nodes();
  bool write_waiting(const FatDir* writing = nullptr, uint32_t slot = 0, uint32_t count = 1);
  bool write_all() { return fat_as_left() && write_waiting() && fat_flush(); }

 private:
  // The FAT, read from the active copy in blocks of kFatBlock bytes as they
  // are needed; at most kFatBlocks of them stay in memory.
  static constexpr uint32_t kFatBlock = 65536;
  static constexpr size_t kFatBlocks = 32;
  struct FatBlock {
    ReadBuffer bytes;
    std::bitset<kFatBlock / 512> dirty;  // sectors changed since the last flush
    ReadBuffer image;                    // of the changed ones, the bytes as on the image
    uint64_t used = 0;                   // when last used, for eviction
  };
  // The block used last is at hand without a look-up: a chain mostly stays
  // in one block.
  FatBlock& fat_block(uint32_t k) { return k == last_k_ ? *last_ : load_fat_block(k); }
  FatBlock& load_fat_block(uint32_t k);
  uint64_t fat_copy(uint32_t k) const { return g_.fat_off + uint64_t{k} * g_.fat_sectors * g_.bps; }
  [[gnu::always_inline]] uint32_t fat_get(uint32_t c) {
    uint64_t off = fat_entry_off(g_.bits, c);
    const uint8_t* p = &fat_block(static_cast<uint32_t>(off / kFatBlock)).bytes[off % kFatBlock];
    if (g_.bits == 12) {
      uint32_t v = get16(p);
      return c & 1 ? v >> 4 : v & 0xFFF;
    }
    if (g_.bits == 16) return get16(p);
    return get32(p) & 0x0FFFFFFF;
  }
  void fat_set(uint32_t c, uint32_t v);
  bool fat_flush();
  bool fat_as_left();
  bool eoc(uint32_t v) const;
  const char* link_fault(uint32_t next) const;
  // The gate of every write, and what it checks. What a write holds decides
  // where flushes go (see the top of the file).
  enum class Kind { other, deletion, fat };
  bool write_at(const void* buf, size_t n, uint64_t off, Kind kind = Kind::other);
  bool unchanged() const;
  [[noreturn]] void changed_elsewhere();
  bool settle();
  // The check of the whole volume before the first write.
  struct Scan {
    std::string who;      // the file or directory at fault; in a search, the holder found
    std::string fault;    // what is wrong with it; "" when nothing is
    uint32_t shared = 0;  // a cluster that an earlier chain holds too
  };
  void check_volume();
  bool fat_copies_agree();
  Scan scan_volume(uint32_t target);
  bool in_range(uint32_t c) const { return c >= 2 && c <= g_.nclusters + 1; }
  uint32_t eoc_mark() const { return g_.bits == 12 ? 0xFFF : g_.bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
  uint64_t cluster_off(uint32_t c) const { return g_.data_off + uint64_t{c - 2} * g_.csize; }
  uint64_t slot_off(const FatDir& d, uint32_t s) const;
  uint64_t sector_off(const FatDir& d, uint32_t k) const {
    return slot_off(d, k * (g_.bps / kSlot));
  }
  std::vector<uint32_t> chain_of(uint32_t first, uint64_t max, const Named& what);
  std::shared_ptr<FatDir> read_dir(uint32_t first, bool root, const std::string& path);
  bool read_slots(const FatDir& d, uint8_t* out);
  bool as_read();
  void dir_as_left(const FatDir& d, size_t at, size_t len, int64_t skip, uint32_t count = 1);
  void parse_entries(FatDir& d);
  int free_run(FatDir& d, uint32_t n);
  bool put_slots(FatDir& d, uint32_t s, const uint8_t* bytes, uint32_t n, bool link = false);
  bool write_slots(FatDir& d, uint32_t from, uint32_t end);
  bool unlinked(const FatDir& d) const { return !d.is_root && unlinked_.count(d.first) != 0; }
  std::string alias_in(FatDir& d, const std::string& name);
  bool entry_slots(FatDir& d, const char* name, uint8_t attrib, Entry& e,
                   std::vector<uint8_t>& slots);
  bool grow_dir(FatDir& d);
  bool mark_deleted(FatDir& d, const Entry& e);
  void forget_waiting(FatDir& d);
  void count_free();
  std::string find_partition(uint64_t file_size, int wanted, Geometry& g);
  bool writable(const Dir& parent) const;

  // The image file, closed (and so unlocked) when the drive goes.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::string image_;
  Fd file_;
  int& fd_ = file_.fd;
  Flusher flusher_;  // see mark_deleted
  bool ro_ = false;
  uint32_t sector_unit_ = 512;  // the medium's logical sector: 512, or a device's own
  Geometry g_;
  std::unordered_map<uint32_t, FatBlock> fat_;  // cached blocks by number
  std::set<uint32_t> dirty_;                    // blocks with changed sectors
  uint32_t last_k_ = UINT32_MAX;                // the block used last, and where it is
  FatBlock* last_ = nullptr;
  uint64_t clock_ = 0;
  int64_t free_ = -1;            // free clusters; -1 until counted
  uint32_t hint_ = 2;            // where the search for a free cluster starts
  bool changed_ = false;         // the FAT changed during this run
  bool fsinfo_unknown_ = false;  // FSInfo's free count is marked unknown on the image
  bool checked_ = false;         // the whole volume was checked before this run's first write
  bool stopped_ = false;         // a fault ends the run: nothing more is written
  bool settling_ = false;        // settle is under way
  struct stat known_ {};         // the image as this run opened it or last wrote to it
  // Writes issued since the last flush; those of them that are not deletion
  // marks; those that are not the FAT or FSInfo; the FAT in memory links or
  // frees clusters (see the top of the file).
  bool unflushed_ = false, unflushed_other_ = false, unflushed_entries_ = false;
  bool fat_links_ = false;
  std::shared_ptr<FatDir> root_;
  std::map<uint32_t, std::weak_ptr<FatDir>> dirs_;  // open directories by first cluster
  size_t sweep_at_ = 64;                            // dirs_ is swept of closed ones at this size
  // The directories with waiting sectors, kept open so that a directory is
  // never read back from the image while its deletions wait.
  std::vector<std::shared_ptr<FatDir>> waiting_;
  // A new directory's entry in a directory the medium can reach waits here,
  // its slots from link_from_ to link_end_ of link_dir_ set in memory, until
  // the next flush: everything made below it until then (the directories of
  // a path, their entries, the FAT) goes to the medium without a flush of
  // its own, unreachable until that flush writes the entry and flushes
  // again. The first clusters of the directories made so, not yet reachable.
  std::shared_ptr<FatDir> link_dir_;
  uint32_t link_from_ = 0, link_end_ = 0;
  std::set<uint32_t> unlinked_;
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
  int sync() override;
  int close() override;
  int mtime(Time* t) override {
    if (lost()) return -1;
    t->date = entry().date;
    t->time = entry().time;
    t->sec = unpack_time(t->date, t->time);
    t->nsec = 0;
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
};

// ---------------------------------------------------------------------------
// Opening the image

FatDrive::FatDrive(const std::string& image, int partition, int cp) : image_(image) {
  set_codepage(cp);
  struct stat st;
  if (stat(image.c_str(), &st) != 0) corrupt(strerror(errno));
  bool device = S_ISBLK(st.st_mode);
  if (!S_ISREG(st.st_mode) && !device) corrupt("neither an image file nor a block device");
  // Two partitions of one disk may be two drives of one run: the image is
  // locked once, by the first of them.
  static std::set<std::pair<dev_t, ino_t>> locked;
  bool first = !locked.count({st.st_dev, st.st_ino});
  // A file without its owner's write bit is a write-protected disk, whoever
  // runs the tool. A block device (an SD card or USB stick in its reader)
  // is opened exclusively, which the kernel refuses while it has the
  // device mounted.
  int excl = device && first ? O_EXCL : 0;
  ro_ = (st.st_mode & S_IWUSR) == 0;
  if (!ro_) {
    fd_ = open(image.c_str(), O_RDWR | O_CLOEXEC | excl);
    if (fd_ < 0 && errno == EBUSY) corrupt("mounted by the system; unmount it first");
    if (fd_ < 0) ro_ = true;
  }
  if (fd_ < 0) fd_ = open(image.c_str(), O_RDONLY | O_CLOEXEC | excl);
  if (fd_ < 0 && errno == EBUSY) corrupt("mounted by the system; unmount it first");
  if (fd_ < 0) corrupt(strerror(errno));
  if (fstat(fd_, &st) != 0) corrupt(strerror(errno));
  uint64_t device_size = 0;
  if (device) {
    // A card with its lock switch on is a write-protected disk too.
    int locked_ro = 0;
    if (ioctl(fd_, BLKROGET, &locked_ro) == 0 && locked_ro) ro_ = true;
    if (ioctl(fd_, BLKGETSIZE64, &device_size) != 0) corrupt(strerror(errno));
    // A partition table counts in the device's logical sectors.
    int logical = 0;
    if (ioctl(fd_, BLKSSZGET, &logical) == 0 && logical >= 512 && logical <= 4096)
      sector_unit_ = static_cast<uint32_t>(logical);
  }
  if (first) {
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
      corrupt("in use by another program");
    locked.insert({st.st_dev, st.st_ino});
  }
  known_ = st;
  uint64_t file_size = device ? device_size : static_cast<uint64_t>(st.st_size);

  uint8_t s[4096] = {};
  size_t have = static_cast<size_t>(std::min<uint64_t>(file_size, sizeof s));
  if (!image_read(fd_, s, have, 0)) corrupt("cannot read the boot sector");
  // A partition chosen is looked for in the partition table alone; else the
  // image is a volume, or a disk whose first FAT partition is the drive.
  std::string why = partition > 0 ? "" : parse_boot(s, have, file_size, g_);
  if (partition > 0 || (!why.empty() && why != "image is truncated")) {
    Geometry pg;
    std::string pwhy = find_partition(file_size, partition, pg);
    if (pwhy.empty())
      g_ = pg, why = "";
    else if (partition > 0 || (why == "not a FAT volume" && pwhy != "no FAT partition"))
      why = pwhy;
  }
  if (!why.empty() && partition == 0 && early_dos(s, have, file_size, g_)) why = "";
  if (why == "not a FAT volume" || why == "no FAT partition")
    why = what_else(s, have, file_size, why);
  if (!why.empty()) corrupt(why);

  if (g_.fsinfo_off) {
    uint8_t fi[512];
    if (image_read(fd_, fi, sizeof fi, g_.fsinfo_off) && get32(fi) == 0x41615252 &&
        get32(fi + 484) == 0x61417272) {
      uint32_t next = get32(fi + 492);
      if (in_range(next)) hint_ = next;
    } else {
      g_.fsinfo_off = 0;  // no valid FSInfo: nothing to keep true
    }
  }
}

// The volume of partition wanted of the disk (0: the first FAT partition);
// "" or what is wrong. A volume lies within its partition and the image.
std::string FatDrive::find_partition(uint64_t file_size, int wanted, Geometry& g) {
  std::vector<Partition> parts;
  auto read = [this](void* buf, size_t n, uint64_t off) { return image_read(fd_, buf, n, off); };
  std::string why = read_partitions(read, file_size, &parts);
  if (!why.empty()) return why;
  if (parts.empty()) return wanted > 0 ? "no partition table" : "no FAT partition";
  std::string fault = "";
  for (const Partition& p : parts) {
    if (wanted > 0 ? p.number != wanted : !p.fat) continue;
    // An MBR counts in the disk's own sectors: 512 bytes on most images, as
    // large as the volume's sectors on others.
    std::string w = "not a FAT volume";
    uint32_t least = p.gpt ? p.unit : std::max(p.unit, sector_unit_);
    for (uint32_t unit = least; unit <= (p.gpt ? p.unit : 4096u); unit *= 2) {
      uint64_t base = p.lba * unit;
      if (p.lba > file_size / unit || base + 512 > file_size) break;
      uint64_t end = std::min(file_size, base + p.sectors * unit);
      uint8_t b[4096] = {};
      size_t n = static_cast<size_t>(std::min<uint64_t>(end - base, sizeof b));
      if (!image_read(fd_, b, n, base)) break;
      g = Geometry();
      g.base = base;
      std::string bw = parse_boot(b, n, end, g, true);
      if (bw.empty() && (unit == least || g.bps == unit)) return "";
      if (unit == least) w = bw;
    }
    // A basic-data partition of a GPT holds FAT or another file system;
    // without a partition chosen, the next one is tried.
    if (wanted == 0 && p.type == "basic data" && w == "not a FAT volume") continue;
    if (wanted > 0)
      return "partition " + std::to_string(wanted) + " (" + p.type + ") holds no FAT volume: " + w +
             "; the disk's partitions: " + list_partitions(parts);
    return "partition " + std::to_string(p.number) + ": " + w;
  }
  if (wanted > 0)
    return "the disk has no partition " + std::to_string(wanted) +
           "; its partitions: " + list_partitions(parts);
  return "no FAT partition among the disk's partitions: " + list_partitions(parts);
}

FatDrive::~FatDrive() { finish(); }

// A fault met during a run ends it. What the run changed until then is left
// consistent on the image: the deletions that wait, the FAT and FSInfo.
void FatDrive::corrupt(const std::string& what) {
  if (settle() && !ro_ && !stopped_) flush();
  stopped_ = true;
  fatal(image_ + ": " + what);
}

void FatDrive::finish() {
  // Where the last changes cannot be written the run must not end as if
  // they had been: the files stay whole on the image, and the run says so.
  if (!settle())
    fatal(image_ + ": the last changes could not be written to the image (" + strerror(errno) +
          "); files reported deleted at the end of this run may still be there");
  // What the run made or deleted is on the medium when it ends. A FAT
  // written last (the clusters that deletions freed) may lag: lost at worst.
  if (!ro_ && !stopped_ && unflushed_entries_ && !flush())
    fatal(image_ + ": the last changes could not be committed to the medium (" + strerror(errno) +
          ")");
}

// Writes what the run holds in memory: the entries of files written, the
// waiting deletions, then the clusters freed since the last write of the
// FAT; FSInfo, marked unknown at the first change, gets the true figures.
// False if some of it could not be written.
bool FatDrive::settle() {
  if (ro_ || stopped_ || settling_) return true;
  settling_ = true;
  flush_nodes();
  bool ok = write_all() && (!link_dir_ || flush());
  if (ok && changed_ && g_.fsinfo_off) {
    count_free();
    uint8_t v[8];
    put32(v, static_cast<uint32_t>(free_));
    put32(v + 4, hint_);
    if (write_at(v, sizeof v, g_.fsinfo_off + 488, Kind::fat)) fsinfo_unknown_ = false;
    changed_ = false;
  }
  settling_ = false;
  return ok;
}

// ---------------------------------------------------------------------------
// The gate of every change

// Every change of the image starts here, before anything in memory changes,
// and every write passes here again. The first one checks the whole volume
// (check_volume). Each write makes sure that no other program wrote to the
// image since this run opened it or last wrote to it: the lock keeps out
// the tools of this suite, but not those that take none (mtools). A write
// on what this run read before the other program's change could destroy
// what that program wrote; so the run ends there, writing nothing more.
bool FatDrive::may_write() {
  if (ro_ || stopped_) return false;
  if (!checked_) {
    if (!unchanged() || !as_read()) changed_elsewhere();
    checked_ = true;
    check_volume();
  }
  return true;
}

bool FatDrive::write_at(const void* buf, size_t n, uint64_t off, Kind kind) {
  if (!may_write()) return false;
  // The one bound every write is held to: the volume's own bytes.
  if (off < g_.base || n > g_.end - g_.base || off - g_.base > g_.end - g_.base - n) {
    stopped_ = true;
    fatal(image_ + ": a write outside the volume's bounds was refused; nothing more is written");
  }
  if (!unchanged()) changed_elsewhere();
  unflushed_ = true;
  if (kind != Kind::deletion) unflushed_other_ = true;
  if (kind != Kind::fat) unflushed_entries_ = true;
  bool ok = image_write(fd_, buf, n, off);
  fstat(fd_, &known_);
  return ok;
}

// Waits until every write issued so far is on the medium; a flush with
// nothing issued since the last one costs nothing.
bool FatDrive::flush() {
  if (unflushed_ && !image_sync(fd_)) return false;
  unflushed_ = unflushed_other_ = unflushed_entries_ = false;
  if (!link_dir_) return true;
  // What the waiting entry points at is on the medium: the entry goes, and
  // is flushed in its turn.
  std::shared_ptr<FatDir> d = std::move(link_dir_);
  link_dir_.reset();
  unlinked_.clear();
  return write_slots(*d, link_from_, link_end_) && flush();
}

// What this run read and keeps (the FAT blocks, the open directories) is
// what the image holds: the first write finds nothing changed yet.
bool FatDrive::as_read() {
  std::vector<uint8_t> now;
  for (const auto& [k, b] : fat_) {
    now.resize(b.bytes.size());
    uint64_t at = fat_copy(g_.active_fat) + uint64_t{k} * kFatBlock;
    if (!image_read(fd_, now.data(), now.size(), at) ||
        memcmp(now.data(), b.bytes.data(), now.size()) != 0)
      return false;
  }
  for (const auto& [first, w] : dirs_) {
    auto d = w.lock();
    if (!d) continue;
    now.resize(d->raw.size());
    if (!read_slots(*d, now.data()) || now != d->raw) return false;
  }
  return true;
}

// The image's size and modification time are those this run left, and its
// name still names the file this run opened: a file moved over it (a copy
// put back, a download) is another image, and what this run wrote to the
// one it holds would be lost without a word.
bool FatDrive::unchanged() const {
  struct stat st, named;
  if (fstat(fd_, &st) != 0 || stat(image_.c_str(), &named) != 0) return false;
  return named.st_dev == st.st_dev && named.st_ino == st.st_ino && st.st_size == known_.st_size &&
         st.st_mtim.tv_sec == known_.st_mtim.tv_sec && st.st_mtim.tv_nsec == known_.st_mtim.tv_nsec;
}

void FatDrive::changed_elsewhere() {
  stopped_ = true;
  fatal(image_ + ": changed by another program while in use here; nothing more is written to it");
}

// ---------------------------------------------------------------------------
// The check of the whole volume before the first write

// The faults that can make a write destroy data, looked for the way
// fsck.fat looks for them: a cluster in two chains (two files, a file and a
// directory, a chain that loops), a chain that runs into a free, bad or
// reserved cluster or past the end of the disk, a file longer than its
// chain, a directory without its "." and "..", two entries of one name in a
// directory. Any of them ends the run before anything is written. What is
// only untidy (lost clusters, a chain longer than its file needs, FAT copies
// that differ) does no harm here and is left to fsck.fat.
void FatDrive::check_volume() {
  // Copies of the FAT that differ (a damaged sector in one) would be made
  // equal by the first FAT write, the damage copied over the good one: the
  // run refuses first, as fsck.fat must choose.
  if (!fat_copies_agree()) {
    stopped_ = true;
    fatal(image_ + ": FAT copies differ; nothing was written (fsck.fat can repair the image)");
  }
  Scan r = scan_volume(0);
  if (r.fault.empty()) return;
  std::string what = r.who + " " + r.fault;
  if (r.shared != 0) {
    // The pass met a cluster already taken: the same pass, run again up to
    // that cluster's first holder, names it.
    std::string holder = scan_volume(r.shared).who;
    what = holder == r.who ? r.who + " has a cluster chain that loops"
                           : r.who + " is cross-linked with " + holder;
  }
  stopped_ = true;
  fatal(image_ + ": " + what + "; nothing was written (fsck.fat can repair the image)");
}

// True when every copy of the FAT holds what the copy read holds, over the
// sectors that map clusters; FAT32 with mirroring turned off keeps one copy
// alone, and so agrees.
bool FatDrive::fat_copies_agree() {
  if (g_.nfats < 2 || !g_.mirrored) return true;
  const size_t chunk = size_t{1} << 20;
  std::vector<uint8_t> a(chunk), b(chunk);
  for (uint64_t at = 0; at < g_.fat_bytes; at += chunk) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, g_.fat_bytes - at));
    if (!image_read(fd_, a.data(), n, fat_copy(0) + at)) corrupt("cannot read the FAT");
    for (uint32_t copy = 1; copy < g_.nfats; copy++) {
      if (!image_read(fd_, b.data(), n, fat_copy(copy) + at)) corrupt("cannot read the FAT");
      if (memcmp(a.data(), b.data(), n) != 0) return false;
    }
  }
  return true;
}

// One pass over the volume: every directory read once from the image into
// one buffer (not kept: a walk that reads a directory again finds it in the
// page cache, for less than holding copies costs), every chain followed
// once, each of its clusters marked in a bitmap of the disk's clusters.
// Returns the first fault, with who is at fault. With a target cluster, the
// pass stops where a chain first reaches it instead, and who holds that
// chain.
FatDrive::Scan FatDrive::scan_volume(uint32_t target) {
  Scan r;
  std::vector<uint64_t> seen(static_cast<size_t>((uint64_t{g_.nclusters} + 2 + 63) / 64), 0);
  // The directories met, for their paths: a directory's first cluster, the
  // directory holding it, its name.
  struct Node {
    uint32_t first;
    uint32_t up;
    char name[13];
  };
  std::vector<Node> nodes;
  auto path = [&](uint32_t i) {
    std::string p;
    for (; i != 0; i = nodes[i].up) p = "\\" + std::string(nodes[i].name) + p;
    return p;
  };
  auto dir_name = [&](uint32_t i) { return "directory " + (i == 0 ? std::string("\\") : path(i)); };
  enum Found { kWhole, kFault, kTarget };
  // Follows the chain from first, at most max clusters long; its length.
  auto follow = [&](uint32_t first, uint64_t max, uint64_t* length) -> Found {
    uint64_t n = 0;
    uint32_t c = first;
    if (!in_range(c)) {
      r.fault = "has a bad cluster number";
      return kFault;
    }
    for (;;) {
      if (c == target) return kTarget;
      uint64_t bit = uint64_t{1} << (c % 64);
      if (seen[c / 64] & bit) {
        r.fault = "shares clusters";
        r.shared = c;
        return kFault;
      }
      seen[c / 64] |= bit;
      if (++n > max) {
        r.fault = "has more clusters than a directory may hold";
        return kFault;
      }
      uint32_t next = fat_get(c);
      if (eoc(next)) break;
      if (const char* why = link_fault(next)) {
        r.fault = why;
        return kFault;
      }
      c = next;
    }
    if (length) *length = n;
    return kWhole;
  };
  uint64_t max_dir = std::max<uint64_t>(1, uint64_t{kMaxDirSlots} * kSlot / g_.csize);

  nodes.push_back({g_.bits == 32 ? g_.root_cluster : 0, 0, ""});
  if (g_.bits == 32 && follow(g_.root_cluster, max_dir, nullptr) != kWhole) {
    r.who = dir_name(0);
    return r;
  }
  struct Item {
    uint64_t key[2];      // its name as name_key gives it
    const uint8_t* slot;  // in raw
    uint8_t attrib;
    uint32_t cluster;
    uint32_t size;
  };
  struct Key {
    uint64_t k0, k1;      // an entry's key
    const uint8_t* slot;  // its slot
  };
  std::vector<uint32_t> todo{0}, chain;
  std::vector<Key> keys;
  std::vector<uint8_t> raw;
  std::vector<Item> items;
  while (!todo.empty()) {
    uint32_t i = todo.back();
    todo.pop_back();
    bool root = i == 0;
    // The directory's slots, as read_dir reads them.
    if (nodes[i].first == 0) {
      raw.resize(size_t{g_.root_slots} * kSlot);
      if (!image_read(fd_, raw.data(), raw.size(), g_.root_off))
        corrupt("cannot read the root directory");
    } else {
      chain.clear();
      for (uint32_t c = nodes[i].first; chain.push_back(c), !eoc(fat_get(c));) c = fat_get(c);
      raw.resize(chain.size() * g_.csize);
      for (size_t k = 0, run; k < chain.size(); k += run) {
        for (run = 1; k + run < chain.size() && chain[k + run] == chain[k + run - 1] + 1;) run++;
        if (!image_read(fd_, &raw[k * g_.csize], run * g_.csize, cluster_off(chain[k])))
          corrupt("cannot read " + dir_name(i));
      }
    }
    size_t nslots = raw.size() / kSlot;
    const uint8_t* slots = raw.data();
    if (!root && (nslots < 2 || memcmp(slots, ".          ", 11) != 0 ||
                  memcmp(slots + kSlot, "..         ", 11) != 0 || !(slots[11] & FA_DIREC) ||
                  !(slots[kSlot + 11] & FA_DIREC))) {
      r.who = dir_name(i);
      r.fault = "lacks its . and .. entries";
      return r;
    }
    // Its entries as parse_entries shows them.
    items.clear();
    for (size_t s = root ? 0 : 2; s < nslots; s++) {
      const uint8_t* p = slots + s * kSlot;
      if (p[0] == 0x00) break;
      if (p[0] == kDeleted || (p[11] & 0x3F) == kLongName || (p[11] & FA_LABEL) || is_dot_name(p))
        continue;
      Item it;
      name_key(p, it.key);
      it.slot = p;
      it.attrib = p[11];
      it.cluster = get16(p + 26) | (g_.bits == 32 ? uint32_t{get16(p + 20)} << 16 : 0);
      it.size = get32(p + 28);
      items.push_back(it);
    }
    // Two entries of one name: a search shows both, a name finds only one.
    // The keys are sorted as they are, beside their slots; two entries need
    // no sort to be told apart.
    keys.resize(items.size());
    for (size_t k = 0; k < items.size(); k++)
      keys[k] = {items[k].key[0], items[k].key[1], items[k].slot};
    auto before = [](const Key& a, const Key& b) {
      return a.k0 < b.k0 || (a.k0 == b.k0 && a.k1 < b.k1);
    };
    if (keys.size() > 2) std::sort(keys.begin(), keys.end(), before);
    char name[13];
    for (size_t k = 1; k < keys.size(); k++)
      if (keys[k - 1].k0 == keys[k].k0 && keys[k - 1].k1 == keys[k].k1) {
        slot_name(keys[k].slot, name);
        r.who = dir_name(i);
        r.fault = std::string("holds two entries named ") + name;
        return r;
      }
    for (const Item& it : items) {
      bool dir = it.attrib & FA_DIREC;
      uint64_t length = 0;
      Found f = kWhole;
      if (dir) {
        f = follow(it.cluster, max_dir, nullptr);
      } else if (it.cluster != 0) {
        f = follow(it.cluster, UINT64_MAX, &length);
        if (f == kWhole && it.size > length * g_.csize) {
          r.fault = "is longer than its clusters";
          f = kFault;
        }
      } else if (it.size != 0) {
        r.fault = "has data but no clusters";
        f = kFault;
      }
      if (f != kWhole || dir) slot_name(it.slot, name);
      if (f != kWhole) {
        r.who = std::string(dir ? "directory " : "file ") + path(i) + "\\" + name;
        return r;
      }
      if (dir) {
        Node n{it.cluster, i, {}};
        memcpy(n.name, name, sizeof n.name);
        nodes.push_back(n);
        todo.push_back(static_cast<uint32_t>(nodes.size() - 1));
      }
    }
  }
  return r;
}

// ---------------------------------------------------------------------------
// The FAT

// Block k of the FAT, read from the image on first use. A full cache gives
// up the block used least recently among those without changes; when every
// block holds changes, they are written first.
FatDrive::FatBlock& FatDrive::load_fat_block(uint32_t k) {
  auto it = fat_.find(k);
  if (it == fat_.end()) {
    if (fat_.size() >= kFatBlocks) {
      if (dirty_.size() == fat_.size()) fat_flush();
      auto old = fat_.end();
      for (auto i = fat_.begin(); i != fat_.end(); ++i)
        if (i->second.dirty.none() && (old == fat_.end() || i->second.used < old->second.used))
          old = i;
      if (old != fat_.end()) {
        if (&old->second == last_) last_k_ = UINT32_MAX, last_ = nullptr;
        fat_.erase(old);
      }
    }
    uint64_t at = uint64_t{k} * kFatBlock;
    FatBlock b;
    b.bytes.size_to(static_cast<size_t>(std::min<uint64_t>(kFatBlock, g_.fat_bytes - at)));
    if (!image_read(fd_, b.bytes.data(), b.bytes.size(), fat_copy(g_.active_fat) + at))
      corrupt("cannot read the FAT");
    it = fat_.emplace(k, std::move(b)).first;
  }
  it->second.used = ++clock_;
  last_k_ = k;
  last_ = &it->second;
  return it->second;
}

void FatDrive::fat_set(uint32_t c, uint32_t v) {
  uint64_t off = fat_entry_off(g_.bits, c);
  uint32_t k = static_cast<uint32_t>(off / kFatBlock);
  FatBlock& b = fat_block(k);
  size_t in = static_cast<size_t>(off % kFatBlock);
  uint8_t* p = &b.bytes[in];
  size_t len = g_.bits == 32 ? 4 : 2;
  if (b.dirty.none()) dirty_.insert(k);
  // A sector changed first since the last flush keeps its bytes as on the image.
  b.image.size_to(b.bytes.size());
  for (size_t sec = in / g_.bps; sec <= (in + len - 1) / g_.bps; sec++) {
    if (!b.dirty[sec]) memcpy(&b.image[sec * g_.bps], &b.bytes[sec * g_.bps], g_.bps);
    b.dirty.set(sec);
  }
  if (g_.bits == 12) {
    uint32_t old = get16(p);
    put16(p, c & 1 ? (old & 0x000F) | (v << 4) : (old & 0xF000) | (v & 0xFFF));
  } else if (g_.bits == 16) {
    put16(p, v);
  } else {
    put32(p, (get32(p) & 0xF0000000) | (v & 0x0FFFFFFF));
  }
}

// The FAT sectors this run is about to write hold on the image what this
// run last saw there; where they do not, another program wrote them, and the
// run ends before it writes anything more. False if they cannot be read.
bool FatDrive::fat_as_left() {
  if (stopped_ || ro_) return true;
  std::vector<uint8_t> now;
  for (uint32_t k : dirty_) {
    const FatBlock& b = fat_.at(k);
    size_t n = b.bytes.size() / g_.bps;
    for (size_t sec = 0; sec < n; sec++) {
      if (!b.dirty[sec]) continue;
      size_t end = sec;
      while (end + 1 < n && b.dirty[end + 1]) end++;
      size_t off = sec * g_.bps, len = (end - sec + 1) * g_.bps;
      now.resize(len);
      uint64_t at = fat_copy(g_.active_fat) + uint64_t{k} * kFatBlock + off;
      if (!image_read(fd_, now.data(), len, at)) return false;
      if (memcmp(now.data(), &b.image[off], len) != 0) changed_elsewhere();
      sec = end;
    }
  }
  return true;
}

// Writes the changed FAT sectors to every copy, the first copy first.
bool FatDrive::fat_flush() {
  if (dirty_.empty()) return true;
  // Until the deletions are on the image, the FAT stays as it is there; a
  // FAT that links or frees clusters waits for them on the medium.
  if (!fat_as_left() || !write_waiting()) return false;
  if (fat_links_ && !flush()) return false;
  fat_links_ = false;
  if (!changed_) {
    changed_ = true;
    // Until the run ends, the free count on the image is not kept up.
    if (g_.fsinfo_off && !fsinfo_unknown_) {
      uint8_t v[4];
      put32(v, 0xFFFFFFFF);
      if (!write_at(v, sizeof v, g_.fsinfo_off + 488, Kind::fat)) return false;
      fsinfo_unknown_ = true;
    }
  }
  bool ok = true;
  uint32_t per = kFatBlock / g_.bps;
  for (uint32_t copy = 0; copy < g_.nfats; copy++) {
    for (uint32_t k : dirty_) {
      FatBlock& b = fat_.at(k);
      uint32_t n = static_cast<uint32_t>(b.bytes.size() / g_.bps);
      for (uint32_t s = 0; s < n && s < per; s++) {
        if (!b.dirty[s]) continue;
        uint32_t e = s;
        while (e + 1 < n && b.dirty[e + 1]) e++;
        size_t off = size_t{s} * g_.bps;
        uint64_t at = fat_copy(copy) + uint64_t{k} * kFatBlock + off;
        if (!write_at(&b.bytes[off], size_t{e - s + 1} * g_.bps, at, Kind::fat)) ok = false;
        s = e;
      }
    }
  }
  for (uint32_t k : dirty_) fat_.at(k).dirty.reset();
  dirty_.clear();
  return ok;
}

bool FatDrive::eoc(uint32_t v) const {
  return v >= (g_.bits == 12 ? 0xFF8u : g_.bits == 16 ? 0xFFF8u : 0x0FFFFFF8u);
}

// What is wrong with a link to next inside a chain, or null if nothing is
// (next is a cluster of the disk or the chain's end).
const char* FatDrive::link_fault(uint32_t next) const {
  uint32_t reserved = g_.bits == 12 ? 0xFF0u : g_.bits == 16 ? 0xFFF0u : 0x0FFFFFF0u;
  if (next == 0) return "has a cluster chain that runs into a free cluster";
  if (in_range(next) || eoc(next)) return nullptr;
  if (next == reserved + 7) return "has a cluster chain that runs into a bad cluster";
  if (next == 1 || next >= reserved) return "has a cluster chain that runs into a reserved cluster";
  return "has a cluster chain that runs past the end of the disk";
}

// The clusters of a chain, checked: every cluster in range, no free or bad
// cluster inside, at most max clusters (so a loop ends).
std::vector<uint32_t> FatDrive::chain_of(uint32_t first, uint64_t max, const Named& what) {
  std::vector<uint32_t> chain;
  uint32_t c = first;
  for (;;) {
    if (!in_range(c)) corrupt(what.text() + " has a bad cluster number");
    if (chain.size() >= max)
      corrupt(what.text() + " has a cluster chain that loops or is too long");
    chain.push_back(c);
    uint32_t next = fat_get(c);
    if (eoc(next)) break;
    if (const char* why = link_fault(next)) corrupt(what.text() + " " + why);
    c = next;
  }
  return chain;
}

void FatDrive::count_free() {
  if (free_ >= 0) return;
  int64_t n = 0;
  uint32_t last = g_.nclusters + 1;
  if (g_.bits == 12) {
    for (uint32_t c = 2; c <= last; c++)
      if (fat_get(c) == 0) n++;
  } else {
    // Block by block: the entries of a block are counted where they lie.
    uint32_t width = static_cast<uint32_t>(g_.bits / 8);
    uint32_t per = kFatBlock / width;
    for (uint32_t c = 2; c <= last;) {
      const FatBlock& b = fat_block(c / per);
      uint32_t end =
          static_cast<uint32_t>(std::min<uint64_t>(last, uint64_t{c / per} * per + per - 1));
      const uint8_t* p = &b.bytes[size_t{c % per} * width];
      uint32_t k = end - c + 1;
      // One loop per width, which the compiler can run over many entries at
      // once.
      uint32_t zeros = 0;
      if (width == 2) {
        for (uint32_t j = 0; j < k; j++) zeros += get16(p + 2 * j) == 0;
      } else {
        for (uint32_t j = 0; j < k; j++) zeros += (get32(p + 4 * j) & 0x0FFFFFFF) == 0;
      }
      n += zeros;
      c = end + 1;
    }
  }
  free_ = n;
}

// Finds and marks up to want free clusters as one chain ending the file;
// fewer when the disk is full. The FAT is on the image when this returns a
// non-empty chain.
std::vector<uint32_t> FatDrive::allocate(uint32_t want) {
  count_free();
  std::vector<uint32_t> got;
  uint32_t n = static_cast<uint32_t>(std::min<int64_t>(want, free_));
  if (n == 0) return got;
  got.reserve(n);
  uint32_t c = in_range(hint_) ? hint_ : 2;
  for (uint32_t tried = 0; tried < g_.nclusters && got.size() < n; tried++) {
    if (fat_get(c) == 0) got.push_back(c);
    c = c == g_.nclusters + 1 ? 2 : c + 1;
  }
  for (size_t k = 0; k < got.size(); k++)
    fat_set(got[k], k + 1 < got.size() ? got[k + 1] : eoc_mark());
  free_ -= static_cast<int64_t>(got.size());
  if (!got.empty()) hint_ = got.back() == g_.nclusters + 1 ? 2 : got.back() + 1;
  if (!fat_flush()) {
    // The marks may be on the image or not: leave the clusters marked in
    // memory so they are never handed out twice; at worst they are lost.
    got.clear();
  }
  return got;
}

// Links the chain more (already marked) behind chain.
bool FatDrive::append_chain(std::vector<uint32_t>& chain, const std::vector<uint32_t>& more) {
  if (more.empty()) return true;
  if (!chain.empty()) {
    fat_set(chain.back(), more.front());
    fat_links_ = true;
    if (!fat_flush()) return false;
  }
  chain.insert(chain.end(), more.begin(), more.end());
  return true;
}

// The freed clusters reach the image with the next write of the FAT (an
// allocation, or the end of the run), not one write per chain: that write
// puts the deletion of the entry that held them on the image first, so
// until then a cut run can only leave them lost, never doubly owned.
bool FatDrive::free_chain(const std::vector<uint32_t>& chain) {
  count_free();  // before the chain's clusters count as free
  for (uint32_t c : chain) fat_set(c, 0);
  if (!chain.empty()) fat_links_ = true;
  free_ += static_cast<int64_t>(chain.size());
  return true;
}

// Reads or writes n bytes at pos of the file whose clusters are chain, one
// transfer per run of consecutive clusters. The range lies within chain.
bool FatDrive::data_io(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n,
                       bool write) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    size_t k = static_cast<size_t>(pos / g_.csize);
    uint32_t in = static_cast<uint32_t>(pos % g_.csize);
    size_t run = 1;
    while (k + run < chain.size() && chain[k + run] == chain[k + run - 1] + 1 &&
           uint64_t{run} * g_.csize - in < n)
      run++;
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, uint64_t{run} * g_.csize - in));
    uint64_t off = cluster_off(chain[k]) + in;
    bool ok = write ? write_at(p, len, off) : image_read(fd_, p, len, off);
    if (!ok) return false;
    p += len;
    pos += len;
    n -= len;
  }
  return true;
}

bool FatDrive::zero_range(const std::vector<uint32_t>& chain, uint64_t pos, uint64_t n) {
  static const std::vector<char> zeros(65536, 0);
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
    if (!data_io(chain, pos, const_cast<char*>(zeros.data()), len, true)) return false;
    pos += len;
    n -= len;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Directories

uint64_t FatDrive::slot_off(const FatDir& d, uint32_t s) const {
  uint64_t byte = uint64_t{s} * kSlot;
  if (d.chain.empty()) return g_.root_off + byte;
  return cluster_off(d.chain[static_cast<size_t>(byte / g_.csize)]) + byte % g_.csize;
}

// Every write of a slot but a deletion: what it points at is flushed
// first, then the waiting sectors go.
bool FatDrive::write_slot(FatDir& d, uint32_t s) {
  if ((!unlinked(d) && !flush()) || !write_waiting(&d, s)) return false;
  size_t per = g_.bps / kSlot;
  size_t sector = s / per * per * kSlot;
  dir_as_left(d, sector, std::min<size_t>(g_.bps, d.raw.size() - sector), s);
  return write_at(d.slot(s), kSlot, slot_off(d, s));
}

// The bytes of d from at, len of them in one sector or a run of sectors
// that lie together, hold on the image what d holds but for what this run
// changed there and has not written: the count slots from skip, and the
// first byte of slots marked deleted. Where they do not, another program wrote them and
// the run ends. (A slot this run deleted that another program changed
// shows as changed too.)
void FatDrive::dir_as_left(const FatDir& d, size_t at, size_t len, int64_t skip, uint32_t count) {
  if (stopped_ || ro_) return;
  std::vector<uint8_t> now(len);
  uint64_t off = slot_off(d, static_cast<uint32_t>(at / kSlot));
  if (!image_read(fd_, now.data(), len, off)) return;  // the write says what is wrong
  for (size_t k = 0; k < len; k += kSlot) {
    auto s = static_cast<int64_t>((at + k) / kSlot);
    if (s >= skip && s < skip + count) continue;
    const uint8_t* mine = &d.raw[at + k];
    size_t from = mine[0] == kDeleted ? 1 : 0;
    if (memcmp(mine + from, &now[k + from], std::min<size_t>(kSlot, len - k) - from) != 0)
      changed_elsewhere();
  }
}

// Writes every waiting sector, one write for each run of them that lies
// together on the image, in order, so a long name goes before its 8.3 slot.
// False if one could not be written; it goes on waiting. A write of count
// slots from slot of writing comes next: those may have changed already.
bool FatDrive::write_waiting(const FatDir* writing, uint32_t slot, uint32_t count) {
  if (waiting_.empty()) return true;
  // A deletion follows every other change before it on the medium.
  if (unflushed_other_ && !flush()) return false;
  bool ok = true;
  std::vector<std::shared_ptr<FatDir>> left;
  for (const auto& d : waiting_) {
    auto it = d->waiting.begin();
    while (it != d->waiting.end()) {
      uint32_t k = *it;
      uint64_t off = sector_off(*d, k);
      auto next = std::next(it);
      uint32_t n = 1;
      while (next != d->waiting.end() && *next == k + n &&
             sector_off(*d, k + n) == off + uint64_t{n} * g_.bps) {
        ++next;
        n++;
      }
      // A FAT12/16 root may end inside its last sector.
      size_t at = size_t{k} * g_.bps;
      size_t len = std::min(size_t{n} * g_.bps, d->raw.size() - at);
      dir_as_left(*d, at, len, d.get() == writing ? int64_t{slot} : -1, count);
      if (write_at(&d->raw[at], len, off, Kind::deletion)) {
        it = d->waiting.erase(it, next);
      } else {
        ok = false;
        it = next;
      }
    }
    if (!d->waiting.empty()) left.push_back(d);
  }
  waiting_.swap(left);
  // Start sending them to the disk now, while the run goes on, so that the
  // flush that must follow them before the FAT finds little left to wait for.
  sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  return ok;
}

// Sets e's slot in d for a write_slot to follow; false if the entry that
// waits for a flush (see link_dir_) could not go first, as it must before
// another slot of a directory the medium reaches changes in memory.
bool FatDrive::entry_to_slot(FatDir& d, const Entry& e) {
  if (!link_first(d)) return false;
  uint8_t* p = d.slot(e.slot);
  p[11] = e.attrib;
  put16(p + 22, e.time);
  put16(p + 24, e.date);
  set_first_cluster(p, e.cluster);
  put32(p + 28, static_cast<uint32_t>(e.size));
  return true;
}

void FatDrive::set_first_cluster(uint8_t* slot, uint32_t cluster) const {
  put16(slot + 26, cluster & 0xFFFF);
  put16(slot + 20, g_.bits == 32 ? cluster >> 16 : 0);
}

// A new entry made now, and its 8.3 slot: name, attributes, the times of
// creation, access and writing, no cluster and no size yet.
Entry FatDrive::new_entry(const char* name, uint8_t attrib, uint8_t* slot) const {
  Entry e;
  snprintf(e.name, sizeof e.name, "%s", name);
  e.attrib = attrib;
  now_stamp(&e.date, &e.time);
  memset(slot, 0, kSlot);
  pack_name(name, slot);
  slot[11] = attrib;
  put16(slot + 14, e.time);
  put16(slot + 16, e.date);
  put16(slot + 18, e.date);
  put16(slot + 22, e.time);
  put16(slot + 24, e.date);
  return e;
}

// Reads the slots of d (its chain known) from the image into out.
bool FatDrive::read_slots(const FatDir& d, uint8_t* out) {
  if (d.chain.empty()) return image_read(fd_, out, size_t{g_.root_slots} * kSlot, g_.root_off);
  for (size_t k = 0, run; k < d.chain.size(); k += run) {
    for (run = 1; k + run < d.chain.size() && d.chain[k + run] == d.chain[k + run - 1] + 1;) run++;
    if (!image_read(fd_, out + k * g_.csize, run * g_.csize, cluster_off(d.chain[k]))) return false;
  }
  return true;
}

std::shared_ptr<FatDir> FatDrive::read_dir(uint32_t first, bool root, const std::string& path) {
  auto d = std::make_shared<FatDir>();
  d->first = first;
  d->path = path;
  Named what{"directory", path};
  if (first == 0) {
    d->raw.resize(size_t{g_.root_slots} * kSlot);
    if (!read_slots(*d, d->raw.data())) corrupt("cannot read the root directory");
  } else {
    uint64_t max = std::max<uint64_t>(1, uint64_t{kMaxDirSlots} * kSlot / g_.csize);
    d->chain = chain_of(first, max, what);
    d->raw.resize(d->chain.size() * g_.csize);
    if (!read_slots(*d, d->raw.data())) corrupt("cannot read " + what.text());
  }
  d->is_root = root;
  if (!d->is_root) {
    if (d->nslots() < 2 || memcmp(d->slot(0), ".          ", 11) != 0 ||
        memcmp(d->slot(1), "..         ", 11) != 0 || !(d->slot(0)[11] & FA_DIREC) ||
        !(d->slot(1)[11] & FA_DIREC))
      corrupt(what.text() + " lacks its . and .. entries");
  }
  parse_entries(*d);
  dirs_[first] = d;
  // The directories a walk has left are forgotten as it goes on: the map
  // follows the directories open, not all those read.
  if (dirs_.size() >= sweep_at_) {
    std::erase_if(dirs_, [](const auto& kv) { return kv.second.expired(); });
    sweep_at_ = std::max<size_t>(64, 2 * dirs_.size());
  }
  return d;
}

// The entries of a directory from its slots, in slot order.
void FatDrive::parse_entries(FatDir& d) {
  uint32_t n = d.nslots();
  for (uint32_t s = 0; s < n; s++) {
    const uint8_t* p = d.slot(s);
    if (p[0] == 0x00) break;
    if (p[0] == kDeleted || (p[11] & 0x3F) == kLongName) continue;
    bool dot = is_dot_name(p);
    if (dot != (!d.is_root && s < 2)) continue;  // stray dot entries are not shown
    Entry e;
    slot_name(p, e.name);
    e.attrib = p[11];
    e.time = get16(p + 22);
    e.date = get16(p + 24);
    e.size = get32(p + 28);
    e.cluster = get16(p + 26) | (g_.bits == 32 ? uint32_t{get16(p + 20)} << 16 : 0);
    e.slot = s;
    // The long name belongs to the entry when its slots come right before it
    // and carry the checksum of its 8.3 name.
    e.first_slot = s;
    uint8_t sum = name_checksum(p);
    while (e.first_slot > 0 && s - e.first_slot < 20) {
      const uint8_t* q = d.slot(e.first_slot - 1);
      if (q[0] == kDeleted || q[0] == 0 || (q[11] & 0x3F) != kLongName || q[13] != sum) break;
      e.first_slot--;
    }
    if (!dot && e.first_slot < s)
      e.host = long_name_of(d.raw.data(), e.first_slot, s);
    else if (!dot) {
      e.host = codepage_name(e.name);
      // Windows and mtools keep a name typed in small letters as its 8.3
      // name with case flags (byte 12): its own name is in small letters.
      if (e.host.empty() && (p[12] & (kLowerBase | kLowerExt)))
        e.host = flagged_name(e.name, p[12]);
      e.short_only = true;
    }
    d.entries.push_back(e);
  }
}

std::shared_ptr<Dir> FatDrive::open_root() {
  if (!root_) {
    if (g_.bits == 32)
      root_ = read_dir(g_.root_cluster, true, "");
    else
      root_ = read_dir(0, true, "");
  }
  return root_;
}

std::shared_ptr<Dir> FatDrive::open_dir(Dir& parent, size_t i) {
  auto& p = static_cast<FatDir&>(parent);
  if (i >= p.entries.size()) return nullptr;
  const Entry& e = p.entries[i];
  if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return nullptr;
  if (!p.is_root && i < 2) return nullptr;  // "." and "..": the caller knows where they lead
  std::string path = p.path + "\\" + e.name;
  if (!in_range(e.cluster)) corrupt("directory " + path + " has a bad cluster number");
  auto it = dirs_.find(e.cluster);
  if (it != dirs_.end()) {
    if (auto d = it->second.lock()) {
      if (d->up.get() != &p || d->up_slot != e.slot)
        corrupt("directory " + path + " is cross-linked with another directory");
      return d;
    }
  }
  auto d = read_dir(e.cluster, false, path);
  d->up = p.shared_from_this();
  d->up_slot = e.slot;
  return d;
}

bool FatDrive::writable(const Dir& parent) const {
  if (ro_) errno = EROFS;
  return !ro_ && !static_cast<const FatDir&>(parent).removed;
}

// Adds a directory to the image by one more cluster, zeroed before it is
// linked in so that no stale slot ever shows.
bool FatDrive::grow_dir(FatDir& d) {
  if (d.chain.empty()) return false;  // a FAT12/16 root has a fixed size
  if (uint64_t{d.nslots()} + g_.csize / kSlot > kMaxDirSlots) return false;
  std::vector<uint32_t> c = allocate(1);
  if (c.empty()) return false;
  std::vector<uint8_t> zeros(g_.csize, 0);
  if (!write_at(zeros.data(), zeros.size(), cluster_off(c[0]))) return false;
  if (!append_chain(d.chain, c)) return false;
  d.raw.resize(d.raw.size() + g_.csize, 0);
  return true;
}

// The first free slot of d, after growing d if it is full; -1 if there is none.
// The first of n free slots of d in a row, after growing d where it has no
// such run; -1 if there is none. Slots past the end mark are free. A run
// that fits one cluster is taken where it lies together on the image, so
// that one write puts the whole entry there.
int FatDrive::free_run(FatDir& d, uint32_t n) {
  bool together = n <= g_.csize / kSlot;
  for (;;) {
    uint32_t s = std::max(d.free_from, d.is_root ? 0u : 2u);
    while (s < d.nslots() && d.slot(s)[0] != kDeleted && d.slot(s)[0] != 0) s++;
    d.free_from = s;
    bool past_end = false;
    uint32_t run = 0;
    for (uint32_t t = s; t < d.nslots(); t++) {
      past_end = past_end || d.slot(t)[0] == 0;
      bool free = past_end || d.slot(t)[0] == kDeleted;
      // A run never starts right behind a long-name slot that is in use:
      // an orphan there would seem to belong to the new entry.
      if (free && run == 0 && t > 0 && live_long_slot(d.slot(t - 1))) continue;
      if (free && run > 0 && together &&
          slot_off(d, t) != slot_off(d, t - run) + uint64_t{run} * kSlot)
        run = 0;  // the run would be cut between clusters apart
      run = free ? run + 1 : 0;
      if (run == n) return static_cast<int>(t + 1 - n);
    }
    if (!grow_dir(d)) return -1;
  }
}

// Writes the n slots of a new entry into the free slots from s of d, with
// as few writes as the clusters allow, the 8.3 slot in the last.
bool FatDrive::put_slots(FatDir& d, uint32_t s, const uint8_t* bytes, uint32_t n, bool link) {
  if (!link_first(d)) return false;
  uint32_t end = s + n;
  bool at_end = false;
  for (uint32_t t = s; t < end; t++) at_end = at_end || d.slot(t)[0] == 0;
  if (at_end && end < d.nslots() && d.slot(end)[0] != 0) {
    // The end of the directory moves on: make sure the slot after says so.
    memset(d.slot(end), 0, kSlot);
    if (!write_slot(d, end)) return false;
  }
  // A run that starts past the end mark (where a run would have been cut
  // between clusters) leaves no end mark before it: those slots are free.
  uint32_t from = s;
  while (from > 0 && d.slot(from - 1)[0] == 0) d.slot(--from)[0] = kDeleted;
  memcpy(d.slot(s), bytes, size_t{n} * kSlot);
  if (d.free_from == s) d.free_from = end;
  if (link) {
    link_dir_ = d.shared_from_this();
    link_from_ = from;
    link_end_ = end;
    return true;
  }
  return write_slots(d, from, end);
}

// Writes slots from to end of d, as put_slots set them; in a directory the
// medium can reach, after what they point at is flushed.
bool FatDrive::write_slots(FatDir& d, uint32_t from, uint32_t end) {
  if ((!unlinked(d) && !flush()) || !write_waiting(&d, from, end - from)) return false;
  size_t per = g_.bps / kSlot;
  for (uint32_t t = from; t < end;) {
    uint32_t k = 1;
    while (t + k < end && slot_off(d, t + k) == slot_off(d, t) + uint64_t{k} * kSlot) k++;
    // The sectors written hold what this run left there, but for these slots.
    size_t first = t / per * per * kSlot, last = (t + k + per - 1) / per * per * kSlot;
    for (size_t at = first; at < last && at < d.raw.size(); at += g_.bps)
      dir_as_left(d, at, std::min<size_t>(g_.bps, d.raw.size() - at), from, end - from);
    if (!write_at(d.slot(t), size_t{k} * kSlot, slot_off(d, t))) return false;
    t += k;
  }
  return true;
}

// A directory that is removed needs none of its own deletions on the
// image: once its entry is marked deleted no one reads its slots, and until
// then its files stand whole, their clusters still allocated. Its waiting
// sectors are dropped, so that removing a tree writes the deletion of its
// top alone.
void FatDrive::forget_waiting(FatDir& d) {
  if (d.waiting.empty()) return;
  d.waiting.clear();
  std::erase_if(waiting_, [&](const std::shared_ptr<FatDir>& w) { return w.get() == &d; });
}

// Marks an entry and its long-name slots deleted. Their sectors wait (see
// the top of this file); a run that leaves many directories waiting writes
// them, so that what waits stays small.
bool FatDrive::mark_deleted(FatDir& d, const Entry& e) {
  // Long-name slots right before the entry that are not its own (their
  // checksum is wrong: orphans) go with it, so that no later entry made
  // there seems to own them.
  uint32_t first = e.first_slot;
  while (first > (d.is_root ? 0u : 2u) && e.slot - first < 64 && live_long_slot(d.slot(first - 1)))
    first--;
  d.free_from = std::min(d.free_from, first);
  for (uint32_t s = first; s <= e.slot; s++) d.slot(s)[0] = kDeleted;
  if (d.waiting.empty()) waiting_.push_back(d.shared_from_this());
  uint32_t per = g_.bps / kSlot;
  for (uint32_t k = first / per; k <= e.slot / per; k++) d.waiting.insert(k);
  constexpr size_t kMaxWaiting = 64;  // directories
  if (waiting_.size() > kMaxWaiting && write_waiting()) {
    // Nothing needs these marks on the medium before the run's next flush;
    // one made now, beside the run, leaves that flush less to wait for.
    flusher_.ask(fd_);
  }
  return true;
}

// True when name has the shape of an 8.3 name (a base of 1 to 8 and an
// extension of up to 3 characters, one dot at most) and no blank or
// lower-case letter.
bool codepage83(const char* name) {
  const char* dot = strchr(name, '.');
  size_t len = strlen(name);
  for (const char* c = name; *c; c++)
    if (*c == ' ' || (*c >= 'a' && *c <= 'z')) return false;
  if (dot == nullptr) return len >= 1 && len <= 8;
  return dot > name && dot - name <= 8 && len - static_cast<size_t>(dot - name) - 1 <= 3 &&
         strchr(dot + 1, '.') == nullptr;
}

// The alias of a long name in d: its basis where that keeps the whole name
// and no entry of d has it; else the basis, cut to leave room for "~N", and
// the first N from 1 whose name no entry of d has.
std::string FatDrive::alias_in(FatDir& d, const std::string& name) {
  std::string base, ext;
  bool whole = alias_basis(name, base, ext);
  std::set<std::string> taken;
  for (const Entry& e : d.entries)
    if (!e.gone) taken.insert(e.name);
  std::string plain = ext.empty() ? base : base + "." + ext;
  if (whole && !taken.count(plain)) return plain;
  for (uint32_t n = 1; n < 1000000; n++) {
    std::string tail = "~" + std::to_string(n);
    std::string alias = base.substr(0, 8 - std::min<size_t>(8, tail.size())) + tail;
    if (!ext.empty()) alias += "." + ext;
    if (!taken.count(alias)) return alias;
  }
  return "";
}

// The entry to be made in d under name, and its slots: the long-name slots
// (none for a name that fits 8.3 as it is) and the 8.3 slot last. False
// where the name cannot be made so.
bool FatDrive::entry_slots(FatDir& d, const char* typed, uint8_t attrib, Entry& e,
                           std::vector<uint8_t>& slots) {
  uint8_t slot[kSlot];
  // A volume's names are told apart without case: an 8.3 name typed in any
  // case is stored in capitals, as DOS stores it.
  std::string caps = upper(typed);
  const char* name = valid83(caps) ? caps.c_str() : typed;
  // An 8.3 name typed in small letters (its name, its extension or both)
  // keeps them as Windows keeps them: the 8.3 name with case flags.
  uint8_t flags = valid83(caps) ? case_flags(typed) : 0;
  // A name that fits 8.3 as it is, in capitals, gets its 8.3 slot alone;
  // so does one of the shape of 8.3 in bytes of the disk's code page (no
  // UTF-8), as DOS names are stored.
  std::vector<uint16_t> units;
  bool utf8 = utf8_to_utf16(name, units);
  if (valid83(name) || (!utf8 && codepage83(name))) {
    e = new_entry(name, attrib, slot);
    slot[12] = flags;
    if (flags != 0) e.host = flagged_name(e.name, flags), e.short_only = true;
    slots.assign(slot, slot + kSlot);
    return true;
  }
  if (!utf8 || units.empty() || units.size() > kMaxLong) return false;
  std::string alias = alias_in(d, name);
  if (alias.empty()) return false;
  e = new_entry(alias.c_str(), attrib, slot);
  e.host = name;
  // A name of capitals that the code page holds whole ("ÉCOLE") is its own
  // 8.3 name in that code page, stored so as DOS and mtools store it.
  if (codepage_name(alias.c_str()) == name) {
    e.short_only = true;
    slots.assign(slot, slot + kSlot);
    return true;
  }
  slots = long_slots(units, slot);
  slots.insert(slots.end(), slot, slot + kSlot);
  return true;
}

int FatDrive::make_dir(Dir& parent, const char* name) {
  if (!writable(parent) || !may_write()) return -1;
  auto& p = static_cast<FatDir&>(parent);
  // One entry waits at a time: one made before goes first.
  if (!link_first(p)) return -1;
  Entry e;
  std::vector<uint8_t> slots;
  if (!entry_slots(p, name, FA_DIREC, e, slots)) return -1;
  uint32_t n = static_cast<uint32_t>(slots.size() / kSlot);
  uint8_t* slot = &slots[slots.size() - kSlot];

  // Room in the parent first, so that a full parent costs no cluster.
  int s = free_run(p, n);
  if (s < 0) return -1;
  std::vector<uint32_t> c = allocate(1);
  if (c.empty()) return -1;
  e.cluster = c[0];

  // The new directory's cluster: "." and ".." and nothing else.
  std::vector<uint8_t> buf(g_.csize, 0);
  for (int k = 0; k < 2; k++) {
    uint8_t* q = &buf[k * kSlot];
    memcpy(q, k == 0 ? ".          " : "..         ", 11);
    q[11] = FA_DIREC;
    put16(q + 14, e.time);
    put16(q + 16, e.date);
    put16(q + 18, e.date);
    put16(q + 22, e.time);
    put16(q + 24, e.date);
    set_first_cluster(q, k == 0 ? e.cluster : p.is_root ? 0 : p.first);
  }
  if (!write_at(buf.data(), buf.size(), cluster_off(e.cluster))) return -1;

  // Now the parent's slot may point at it. In a directory the medium
  // reaches, the entry waits for the next flush (see link_dir_), so that a
  // path of new directories costs two flushes, not one a level.
  set_first_cluster(slot, e.cluster);
  if (!put_slots(p, static_cast<uint32_t>(s), slots.data(), n, !unlinked(p))) return -1;
  unlinked_.insert(e.cluster);
  e.first_slot = static_cast<uint32_t>(s);
  e.slot = e.first_slot + n - 1;
  p.entries.push_back(e);
  return 0;
}

int FatDrive::remove_dir(Dir& parent, size_t i) {
  if (!writable(parent) || !may_write()) return -1;
  auto& p = static_cast<FatDir&>(parent);
  if (i >= p.entries.size() || (!p.is_root && i < 2)) return -1;
  Entry& e = p.entries[i];
  if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return -1;
  auto child = std::static_pointer_cast<FatDir>(open_dir(p, i));
  if (!child) return -1;
  for (uint32_t s = 2; s < child->nslots(); s++) {
    const uint8_t* q = child->slot(s);
    if (q[0] == 0) break;
    if (q[0] != kDeleted && (q[11] & 0x3F) != kLongName) {
      errno = ENOTEMPTY;
      return -1;
    }
  }
  if (!mark_deleted(p, e)) return -1;
  e.gone = true;
  child->removed = true;
  forget_waiting(*child);
  dirs_.erase(child->first);
  return free_chain(child->chain) ? 0 : -1;
}

std::vector<uint32_t> FatDrive::file_chain(FatDir& d, const Entry& e) {
  Named what{"file", d.path, e.name};
  if (e.cluster == 0) {
    if (e.size != 0) corrupt(what.text() + " has data but no clusters");
    return {};
  }
  std::vector<uint32_t> chain = chain_of(e.cluster, g_.nclusters, what);
  if (e.size > uint64_t{chain.size()} * g_.csize)
    corrupt(what.text() + " is longer than its clusters");
  return chain;
}

int FatDrive::remove_file(Dir& parent, size_t i) {
  if (!writable(parent) || !may_write()) return -1;
  auto& p = static_cast<FatDir&>(parent);
  if (i >= p.entries.size() || (!p.is_root && i < 2)) return -1;
  Entry& e = p.entries[i];
  if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL)) || (e.attrib & FA_RDONLY)) return -1;
  // A file open in a stream knows its chain; any other has it checked here.
  std::shared_ptr<FileNode> node;
  auto open = p.files.find(e.slot);
  if (open != p.files.end()) node = open->second.lock();
  std::vector<uint32_t> chain = node ? node->chain : file_chain(p, e);
  if (!mark_deleted(p, e)) return -1;
  e.gone = true;
  if (node) {
    node->chain.clear();
    node->entry_dirty = false;
  }
  if (open != p.files.end()) p.files.erase(open);  // a new file in this slot starts afresh
  return free_chain(chain) ? 0 : -1;
}

// The shared state of the file of d.entries[i], its chain checked.
std::shared_ptr<FileNode> FatDrive::node_for(FatDir& d, size_t i) {
  const Entry& e = d.entries[i];
  if (auto n = d.files[e.slot].lock()) return n;
  auto n = std::make_shared<FileNode>();
  n->chain = file_chain(d, e);
  d.files[e.slot] = n;
  return n;
}

std::unique_ptr<Stream> FatDrive::open_file(Dir& parent, size_t i, OpenMode mode) {
  auto& p = static_cast<FatDir&>(parent);
  if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
  Entry& e = p.entries[i];
  if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL))) return nullptr;
  bool write = mode != OpenMode::read;
  if (write && (!writable(parent) || (e.attrib & FA_RDONLY) || !may_write())) return nullptr;
  auto node = node_for(p, i);
  if (mode == OpenMode::truncate && (e.cluster != 0 || e.size != 0)) {
    std::vector<uint32_t> chain = node->chain;
    e.cluster = 0;
    e.size = 0;
    e.attrib |= FA_ARCH;
    now_stamp(&e.date, &e.time);
    if (!entry_to_slot(p, e) || !write_slot(p, e.slot)) return nullptr;
    node->chain.clear();
    if (!free_chain(chain)) return nullptr;
  }
  return std::make_unique<FatStream>(*this, p.shared_from_this(), i, node, write);
}

std::unique_ptr<Stream> FatDrive::create_file(Dir& parent, const char* name) {
  if (!writable(parent) || !may_write()) return nullptr;
  auto& p = static_cast<FatDir&>(parent);
  Entry e;
  std::vector<uint8_t> slots;
  if (!entry_slots(p, name, FA_ARCH, e, slots)) return nullptr;
  uint32_t n = static_cast<uint32_t>(slots.size() / kSlot);
  int s = free_run(p, n);
  if (s < 0 || !put_slots(p, static_cast<uint32_t>(s), slots.data(), n)) return nullptr;
  e.first_slot = static_cast<uint32_t>(s);
  e.slot = e.first_slot + n - 1;
  p.entries.push_back(e);
  size_t i = p.entries.size() - 1;
  auto node = std::make_shared<FileNode>();
  p.files[e.slot] = node;
  return std::make_unique<FatStream>(*this, p.shared_from_this(), i, node, true);
}

void FatDrive::flush_nodes() {
  // Directory slots of files whose streams wrote without growing them.
  for (auto& [first, w] : dirs_) {
    auto d = w.lock();
    if (!d || d->removed) continue;
    for (auto& [slot, wn] : d->files) {
      auto n = wn.lock();
      if (!n || !n->entry_dirty) continue;
      for (const Entry& e : d->entries)
        if (e.slot == slot && !e.gone) {
          if (entry_to_slot(*d, e) && write_slot(*d, slot)) n->entry_dirty = false;
        }
    }
  }
}

void FatDrive::get_dfree(dfree& d) {
  count_free();
  d.df_avail = static_cast<uint32_t>(free_);
  d.df_total = g_.nclusters;
  d.df_bsec = static_cast<uint16_t>(g_.bps);
  d.df_sclus = static_cast<uint16_t>(g_.spc);
}

void FatDrive::get_fatinfo(fatinfo& f) {
  f.fi_sclus = static_cast<uint16_t>(g_.spc);
  f.fi_fatid = g_.media;
  f.fi_nclus = g_.nclusters;
  f.fi_bysec = static_cast<uint16_t>(g_.bps);
}

// ---------------------------------------------------------------------------
// Streams

long FatStream::read(uint64_t pos, void* buf, size_t n) {
  if (lost()) return -1;
  uint64_t size = entry().size;
  if (pos >= size || n == 0) return 0;
  size_t len = static_cast<size_t>(std::min<uint64_t>(n, size - pos));
  if (!d_.data_io(node_->chain, pos, buf, len, false)) return -1;
  return static_cast<long>(len);
}

long FatStream::write(uint64_t pos, const void* buf, size_t n) {
  if (!writable_ || lost() || d_.read_only()) return -1;
  if (n == 0) return 0;
  Entry& e = entry();
  const Geometry& g = d_.geometry();
  uint64_t end = std::min<uint64_t>(pos + n, kMaxFileSize);
  if (pos >= end) return 0;
  uint64_t old = e.size;
  std::vector<uint32_t>& chain = node_->chain;
  uint64_t need = (end + g.csize - 1) / g.csize;
  bool grew = false;
  if (need > chain.size()) {
    uint64_t want = std::min<uint64_t>(need - chain.size(), UINT32_MAX);
    std::vector<uint32_t> more = d_.allocate(static_cast<uint32_t>(want));
    bool had = !chain.empty();
    if (!d_.append_chain(chain, more)) {
      failed_ = true;
      return -1;
    }
    if (!more.empty() && !had) {
      e.cluster = chain.front();
      grew = true;
    }
    end = std::min<uint64_t>(end, uint64_t{chain.size()} * g.csize);
  }
  // A write past the end fills the gap with zeros.
  if (pos > old && end > old && !d_.zero_range(chain, old, std::min(pos, end) - old)) {
    failed_ = true;
    return -1;
  }
  long done = 0;
  if (end > pos) {
    if (!d_.data_io(chain, pos, const_cast<void*>(buf), static_cast<size_t>(end - pos), true)) {
      failed_ = true;
      return -1;
    }
    done = static_cast<long>(end - pos);
  }
  if (end > old) {
    e.size = end;
    grew = true;
  }
  if (done > 0 || grew) {
    e.attrib |= FA_ARCH;
    now_stamp(&e.date, &e.time);
    node_->entry_dirty = true;
  }
  // The entry takes its new size and first cluster when the stream is
  // committed or closed, after its data: until then a cut run leaves the
  // file as it was, its new clusters lost at worst.
  return done;
}

int FatStream::flush_entry() {
  if (!node_->entry_dirty || lost()) return 0;
  if (!d_.entry_to_slot(*dir_, entry()) || !d_.write_slot(*dir_, entry().slot)) {
    failed_ = true;
    return -1;
  }
  node_->entry_dirty = false;
  return 0;
}

int FatStream::sync() {
  if (closed_) return -1;
  if (!writable_) return 0;
  int r = flush_entry();
  // What waits for the end of the run is committed with the file.
  if (!d_.write_all()) r = -1;
  if (!d_.flush()) r = -1;
  return r;
}

int FatStream::close() {
  if (closed_) return failed_ ? -1 : 0;
  int r = writable_ ? flush_entry() : 0;
  closed_ = true;
  return r != 0 || failed_ ? -1 : 0;
}

}  // namespace

std::unique_ptr<Drive> open_fat_drive(const std::string& image, int partition, int codepage) {
  return std::make_unique<FatDrive>(image, partition, codepage);
}

}  // namespace dos::detail
