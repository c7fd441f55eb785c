// An exFAT volume as a drive, read field by field as exFAT lays it out: the
// boot region and its checksum, the FAT and files without a FAT chain, the
// allocation bitmap for the free space, and directory entry sets (a file
// entry, its stream extension and its name entries) checked by their set
// checksum. It stands on the same ground as the FAT drive (ground.h: the
// medium, the partition table, the layout found by locate_volume). The
// volume is read, never written: every change fails with ENOTSUP, and the
// drive's note says why, so a tool that would change it changes nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/fat/volume.h"
#include "platform/names.h"

namespace dos::detail::fat {

namespace {

constexpr uint8_t kEndOfDir = 0x00;
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kBitmap = 0x81;
constexpr uint8_t kLabel = 0x83;
constexpr uint8_t kFile = 0x85;
constexpr uint8_t kStream = 0xC0;
constexpr uint8_t kName = 0xC1;
constexpr uint32_t kLastCluster = 0xFFFFFFFF;
constexpr size_t kMaxDirBytes = 256u << 20;  // the most an exFAT directory may hold

// What an entry's data is: its first cluster, its length and the length
// written (past it a file reads as zeros), and whether its clusters follow
// one another without a FAT chain.
struct Extent {
  uint32_t first = 0;
  uint64_t size = 0;
  uint64_t valid = 0;
  bool contiguous = false;
};

class ExfatDir final : public Dir {
 public:
  std::string where;            // its path, for messages
  std::vector<Extent> extents;  // beside entries
  void add(const Entry& e, const Extent& x) {
    entries.push_back(e);
    extents.push_back(x);
  }
};

// The checksums of the boot region and of an entry set: a rotate right by
// one and an add, over every byte but those that hold flags or the sum.
uint32_t boot_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + p[i];
  }
  return sum;
}

uint16_t set_checksum(const uint8_t* p, size_t n) {
  uint16_t sum = 0;
  for (size_t i = 0; i < n; i++) {
    if (i == 2 || i == 3) continue;
    sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + p[i]);
  }
  return sum;
}

// UTF-16 code units, little-endian, as UTF-8.
void append_utf16(std::string& out, const uint8_t* p, size_t units) {
  for (size_t k = 0; k < units; k++) {
    uint32_t c = get16(p + 2 * k);
    if (c >= 0xD800 && c < 0xDC00 && k + 1 < units) {
      uint32_t d = get16(p + 2 * (k + 1));
      if (d >= 0xDC00 && d < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        k++;
      }
    }
    append_utf8(out, c);
  }
}

class ExfatDrive;

class ExfatStream final : public Stream {
 public:
  ExfatStream(ExfatDrive& d, std::vector<uint32_t> chain, const Extent& x, const Entry& e)
      : d_(d), chain_(std::move(chain)), x_(x), date_(e.date), time_(e.time) {}
  long read(uint64_t pos, void* buf, size_t n) override;
  long write(uint64_t, const void*, size_t) override { return refuse(); }
  uint64_t size() override { return x_.size; }
  int cut_to(uint64_t) override { return refuse(); }
  int sync() override { return 0; }
  int close() override { return 0; }
  int mtime(Time* t) override {
    t->date = date_;
    t->time = time_;
    t->sec = unpack_time(date_, time_);
    t->nsec = 0;
    return 0;
  }
  int set_mtime(const Time&) override { return refuse(); }

 private:
  static int refuse() {
    errno = ENOTSUP;
    return -1;
  }
  ExfatDrive& d_;
  std::vector<uint32_t> chain_;
  Extent x_;
  uint16_t date_, time_;
};

class ExfatDrive final : public VolumeDrive {
 public:
  explicit ExfatDrive(std::unique_ptr<Volume> v) : v_(std::move(v)) {
    note_ = v_->image + ": an exFAT volume: it is read, never written (branchkit writes FAT12, " +
            "FAT16 and FAT32 volumes)";
  }

  // The boot region checked and the root read: false, the fault kept, where
  // the volume does not hold together.
  bool open() {
    return guard(false, [&] {
      check_boot_region();
      root_ = std::static_pointer_cast<ExfatDir>(open_root());
      return root_ != nullptr;
    });
  }

  std::shared_ptr<Dir> open_root() override {
    return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> {
      if (root_) return root_;
      Extent x{v_->g.root_cluster, 0, 0, false};
      return read_dir(x, true, "");
    });
  }

  std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) override {
    return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> {
      auto& p = static_cast<ExfatDir&>(parent);
      if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
      const Entry& e = p.entries[i];
      if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return nullptr;
      return read_dir(p.extents[i], false, p.where + "\\" + e.host);
    });
  }

  int make_dir(Dir&, const char*) override { return refuse(); }
  int remove_dir(Dir&, size_t) override { return refuse(); }
  int remove_file(Dir&, size_t) override { return refuse(); }
  std::unique_ptr<Stream> create_file(Dir&, const char*) override {
    refuse();
    return nullptr;
  }

  std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) override {
    return guard(std::unique_ptr<Stream>(), [&]() -> std::unique_ptr<Stream> {
      auto& p = static_cast<ExfatDir&>(parent);
      if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
      const Entry& e = p.entries[i];
      if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL))) return nullptr;
      if (mode != OpenMode::read) {
        refuse();
        return nullptr;
      }
      const Extent& x = p.extents[i];
      return std::make_unique<ExfatStream>(*this, chain_of(x, "file " + p.where + "\\" + e.host), x,
                                           e);
    });
  }

  bool case_twins() const override { return false; }
  const char* system_kind() const override { return "a system file"; }

  void get_dfree(dfree& d) override {
    d = dfree{};
    const Geometry& g = v_->g;
    uint64_t used = 0;
    if (!guard(false, [&] {
          used = used_clusters();
          return true;
        }))
      return;
    d.df_avail = static_cast<uint32_t>(g.nclusters - std::min<uint64_t>(used, g.nclusters));
    d.df_total = g.nclusters;
    d.df_bsec = static_cast<uint16_t>(g.bps);
    // Sectors per cluster as DOS holds them, 16 bits: a larger cluster
    // counts as its bytes in sectors of 512 where it must.
    d.df_sclus = static_cast<uint16_t>(std::min<uint32_t>(g.spc, 0xFFFE));
  }

  void get_fatinfo(fatinfo& f) override {
    const Geometry& g = v_->g;
    f.fi_sclus = static_cast<uint16_t>(std::min<uint32_t>(g.spc, 0xFFFE));
    f.fi_fatid = g.media;
    f.fi_nclus = g.nclusters;
    f.fi_bysec = static_cast<uint16_t>(g.bps);
  }

  std::string place() const override { return v_->place; }

  // The data of a stream's clusters, read in runs of consecutive ones.
  bool read_data(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    return cluster_runs(v_->g, chain, pos, n, [&](uint64_t off, size_t len, size_t done) {
      return v_->m.read(p + done, len, off);
    });
  }

 private:
  // Every change: the volume is read, never written.
  static int refuse() {
    errno = ENOTSUP;
    return -1;
  }
  [[noreturn]] void damaged(const std::string& what) {
    v_->stop(what + "; nothing was written (" + v_->repair + ")");
  }
  bool in_range(uint32_t c) const { return c >= 2 && c <= v_->g.nclusters + 1; }

  // The main boot region (sectors 0 to 10) against its checksum sector (11):
  // a boot sector that is not the one the volume was made with is damage.
  void check_boot_region() {
    const Geometry& g = v_->g;
    std::vector<uint8_t> region(size_t{g.bps} * 12);
    if (!v_->m.read(region.data(), region.size(), g.base)) v_->stop("cannot read the boot region");
    uint32_t sum = boot_checksum(region.data(), size_t{g.bps} * 11);
    for (size_t at = size_t{g.bps} * 11; at < region.size(); at += 4)
      if (get32(&region[at]) != sum) damaged("the exFAT boot region does not match its checksum");
  }

  // FAT entry c of the active FAT, read in blocks as they are needed.
  uint32_t fat_get(uint32_t c) {
    constexpr uint32_t kBlock = 65536;
    const Geometry& g = v_->g;
    uint64_t off = uint64_t{c} * 4;
    uint32_t k = static_cast<uint32_t>(off / kBlock);
    auto it = fat_.find(k);
    if (it == fat_.end()) {
      if (fat_.size() >= 32) fat_.clear();
      std::vector<uint8_t> b(
          static_cast<size_t>(std::min<uint64_t>(kBlock, g.fat_bytes - k * uint64_t{kBlock})));
      uint64_t at =
          g.fat_off + uint64_t{g.active_fat} * g.fat_sectors * g.bps + uint64_t{k} * kBlock;
      if (!v_->m.read(b.data(), b.size(), at)) v_->stop("cannot read the FAT");
      it = fat_.emplace(k, std::move(b)).first;
    }
    return get32(&it->second[off % kBlock]);
  }

  // The clusters of what x describes, checked against the volume: every
  // one in range, a FAT chain that ends and holds the data.
  std::vector<uint32_t> chain_of(const Extent& x, const std::string& what) {
    const Geometry& g = v_->g;
    std::vector<uint32_t> chain;
    if (x.first == 0) {
      if (x.size != 0) damaged(what + " has data but no cluster");
      return chain;
    }
    uint64_t need = (x.size + g.csize - 1) / g.csize;
    if (x.contiguous) {
      if (!in_range(x.first) || x.first + need - 1 > g.nclusters + 1)
        damaged(what + " runs past the end of the disk");
      for (uint64_t k = 0; k < need; k++) chain.push_back(static_cast<uint32_t>(x.first + k));
      return chain;
    }
    uint32_t c = x.first;
    for (;;) {
      if (!in_range(c)) damaged(what + " has a bad cluster number");
      if (chain.size() > g.nclusters) damaged(what + " has a cluster chain that loops");
      chain.push_back(c);
      uint32_t next = fat_get(c);
      if (next == kLastCluster) break;
      c = next;
    }
    if (x.size != 0 && chain.size() < need) damaged(what + " is longer than its cluster chain");
    return chain;
  }

  std::shared_ptr<ExfatDir> read_dir(const Extent& x, bool root, const std::string& where) {
    const Geometry& g = v_->g;
    std::string what = root ? "the root directory" : "directory " + where;
    std::vector<uint32_t> chain = chain_of(x, what);
    if (chain.empty() || uint64_t{chain.size()} * g.csize > kMaxDirBytes)
      damaged(what + " has no clusters or too many");
    std::vector<uint8_t> raw(chain.size() * g.csize);
    if (!read_data(chain, 0, raw.data(), raw.size())) v_->stop("cannot read " + what);
    auto d = std::make_shared<ExfatDir>();
    d->is_root = root;
    d->where = where;
    if (!root) {
      // "." and "..": made up, as on a host drive.
      for (const char* dot : {".", ".."}) {
        Entry e;
        e.set_name(dot);
        e.attrib = FA_DIREC;
        d->add(e, Extent{});
      }
    }
    parse(*d, raw, what);
    return d;
  }

  // The entry sets of a directory's bytes: files and directories with their
  // long names, shown by 8.3 names as the host drives show long names; in
  // the root the label, and where the allocation bitmap lies.
  void parse(ExfatDir& d, const std::vector<uint8_t>& raw, const std::string& what) {
    std::vector<Entry> found;
    std::vector<Extent> extents;
    std::vector<std::string> names;
    size_t n = raw.size() / 32;
    for (size_t i = 0; i < n; i++) {
      const uint8_t* p = &raw[i * 32];
      uint8_t type = p[0];
      if (type == kEndOfDir) break;
      if (!(type & kInUse)) continue;
      if (d.is_root && type == kBitmap && (p[1] & 1) == 0) {
        bitmap_ = Extent{get32(p + 20), get64(p + 24), get64(p + 24), false};
        continue;
      }
      if (d.is_root && type == kLabel) {
        std::string label;
        append_utf16(label, p + 2, std::min<size_t>(p[1], 11));
        Entry e;
        std::string shown = upper(label);
        if (shown.size() > 8) shown = shown.substr(0, 8) + "." + shown.substr(8, 3);
        e.set_name(shown);
        e.attrib = FA_LABEL;
        e.host = label;
        found.push_back(e);
        extents.push_back(Extent{});
        names.push_back(label);
        continue;
      }
      if (type != kFile) continue;
      size_t count = p[1];
      if (count < 2 || i + count >= n) damaged(what + " has an entry set cut short");
      if (set_checksum(p, (count + 1) * 32) != get16(p + 2))
        damaged(what + " has an entry set that does not match its checksum");
      const uint8_t* s = p + 32;
      if (s[0] != kStream) damaged(what + " has a file entry without its stream extension");
      size_t length = s[3];
      std::string name;
      for (size_t k = 2; k <= count; k++) {
        const uint8_t* q = p + k * 32;
        if (q[0] != kName) break;
        size_t done = 15 * (k - 2);
        if (done >= length) break;
        append_utf16(name, q + 2, std::min<size_t>(15, length - done));
      }
      if (name.empty()) damaged(what + " has a file entry without a name");
      Entry e;
      e.attrib = static_cast<uint8_t>(get16(p + 4) & 0x37);
      uint32_t modified = get32(p + 12);
      e.date = static_cast<uint16_t>(modified >> 16);
      e.time = static_cast<uint16_t>(modified & 0xFFFF);
      Extent x{get32(s + 20), get64(s + 24), get64(s + 8), (s[1] & 2) != 0};
      e.size = (e.attrib & FA_DIREC) ? 0 : x.size;
      e.host = name;
      found.push_back(e);
      extents.push_back(x);
      names.push_back(name);
      i += count;
    }
    // The 8.3 names, by the one rule of long names: those that came first
    // in the directory keep a name others want.
    std::vector<std::string> shown = short_names(names, [](size_t k) {
      return Arrival{0, static_cast<uint64_t>(k)};
    });
    for (size_t k = 0; k < found.size(); k++) {
      if (!(found[k].attrib & FA_LABEL)) found[k].set_name(shown[k]);
      d.add(found[k], extents[k]);
    }
  }

  uint64_t used_clusters() {
    if (used_ >= 0) return static_cast<uint64_t>(used_);
    const Geometry& g = v_->g;
    if (bitmap_.first == 0) damaged("the exFAT volume has no allocation bitmap");
    std::vector<uint32_t> chain = chain_of(bitmap_, "the allocation bitmap");
    uint64_t bytes = (uint64_t{g.nclusters} + 7) / 8;
    if (bitmap_.size < bytes) damaged("the allocation bitmap is shorter than the volume");
    std::vector<uint8_t> bits(static_cast<size_t>(bytes));
    if (!read_data(chain, 0, bits.data(), bits.size()))
      v_->stop("cannot read the allocation bitmap");
    // The bits past the last cluster are no clusters.
    if (g.nclusters % 8 != 0) bits.back() &= static_cast<uint8_t>((1u << (g.nclusters % 8)) - 1);
    uint64_t used = 0;
    for (uint8_t b : bits) used += static_cast<uint64_t>(__builtin_popcount(b));
    used_ = static_cast<int64_t>(used);
    return used;
  }

  std::unique_ptr<Volume> v_;
  std::shared_ptr<ExfatDir> root_;
  std::unordered_map<uint32_t, std::vector<uint8_t>> fat_;
  Extent bitmap_;
  int64_t used_ = -1;
};

long ExfatStream::read(uint64_t pos, void* buf, size_t n) {
  return d_.guard(-1L, [&]() -> long {
    if (pos >= x_.size) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, x_.size - pos));
    // Past the length written a file reads as zeros.
    size_t from_disk =
        pos >= x_.valid ? 0 : static_cast<size_t>(std::min<uint64_t>(n, x_.valid - pos));
    if (from_disk > 0 && !d_.read_data(chain_, pos, buf, from_disk)) return -1;
    std::memset(static_cast<char*>(buf) + from_disk, 0, n - from_disk);
    return static_cast<long>(n);
  });
}

}  // namespace

std::unique_ptr<Drive> open_exfat_drive(std::unique_ptr<Volume> v) {
  auto d = std::make_unique<ExfatDrive>(std::move(v));
  d->open();  // a drive that cannot be opened carries its fault
  return d;
}

}  // namespace dos::detail::fat
