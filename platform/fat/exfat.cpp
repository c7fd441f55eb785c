// An exFAT volume read: the boot region against its checksum, the FAT and
// files without a FAT chain, the allocation bitmap, the up-case table, and
// directories as entry sets (a file entry, its stream extension and its name
// entries) checked by their set checksum. What the drive's interface reads
// is here; what changes the volume is in exwrite.cpp (see exfat.h).
#include "platform/fat/exfat.h"
#include "platform/fat/slots.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/names.h"

namespace dos::detail::fat {

ExfatDrive::~ExfatDrive() { finish(); }

// The boot region checked and the root read: false, the fault kept, where
// the volume does not hold together.
bool ExfatDrive::open() {
  // Two FATs and two bitmaps (TexFAT) take a write order of their own.
  if (v_->g.nfats == 2 && v_->hold.empty())
    v_->hold = "an exFAT volume with two FATs (TexFAT): it is read, never written";
  note_ = v_->hold.empty() ? "" : v_->image + ": " + v_->hold;
  return guard(false, [&] {
    check_boot_region();
    root_ = std::static_pointer_cast<ExfatDir>(open_root());
    return root_ != nullptr;
  });
}

std::shared_ptr<Dir> ExfatDrive::open_root() {
  return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> {
    if (root_) return root_;
    Extent x{v_->g.root_cluster, 0, 0, false};
    return read_dir(x, true, "");
  });
}

std::shared_ptr<Dir> ExfatDrive::open_dir(Dir& parent, size_t i) {
  return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> {
    auto& p = static_cast<ExfatDir&>(parent);
    if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
    const Entry& e = p.entries[i];
    if (e.gone || !(e.attrib & FA_DIREC) || (e.attrib & FA_LABEL)) return nullptr;
    // One object a directory, while any holds it: what this run changed in
    // it stands in it.
    const Extent& x = p.places[i].x;
    if (auto it = dirs_.find(x.first); it != dirs_.end())
      if (std::shared_ptr<ExfatDir> open = it->second.lock()) return open;
    std::shared_ptr<ExfatDir> d = read_dir(x, false, p.where + "\\" + e.host);
    d->up = p.shared_from_this();
    d->up_index = i;
    dirs_[x.first] = d;
    return d;
  });
}

std::unique_ptr<Stream> ExfatDrive::open_file(Dir& parent, size_t i, OpenMode mode) {
  return guard(std::unique_ptr<Stream>(), [&]() -> std::unique_ptr<Stream> {
    auto& p = static_cast<ExfatDir&>(parent);
    if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
    const Entry& e = p.entries[i];
    if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL))) return nullptr;
    bool write = mode != OpenMode::read;
    if (write && (!writable(parent) || (e.attrib & FA_RDONLY) || !may_write())) return nullptr;
    uint32_t slot = p.places[i].slot;
    // A file to be written is the one its set on the medium still describes.
    if (write) set_as_left(p, slot, p.places[i].count + 1);
    std::shared_ptr<ExNode> node = p.files[slot].lock();
    if (!node) {
      node = std::make_shared<ExNode>();
      node->chain = chain_of(p.places[i].x, "file " + p.where + "\\" + e.host);
      p.files[slot] = node;
    }
    auto s = std::make_unique<ExfatStream>(*this, p.shared_from_this(), i, node, write);
    if (mode == OpenMode::truncate && s->cut_to(0) != 0) return nullptr;
    return s;
  });
}

void ExfatDrive::get_dfree(dfree& d) {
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

void ExfatDrive::get_fatinfo(fatinfo& f) {
  const Geometry& g = v_->g;
  f.fi_sclus = static_cast<uint16_t>(std::min<uint32_t>(g.spc, 0xFFFE));
  f.fi_fatid = g.media;
  f.fi_nclus = g.nclusters;
  f.fi_bysec = static_cast<uint16_t>(g.bps);
}

// The data of a stream's clusters, read in runs of consecutive ones.
bool ExfatDrive::read_data(const std::vector<uint32_t>& chain, uint64_t pos, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  return cluster_runs(v_->g, chain, pos, n, [&](uint64_t off, size_t len, size_t done) {
    return v_->m.read(p + done, len, off);
  });
}

void ExfatDrive::damaged(const std::string& what) {
  v_->stop(what + "; nothing was written (" + v_->repair + ")");
}

// The main boot region (sectors 0 to 10) against its checksum sector (11):
// a boot sector that is not the one the volume was made with is damage.
void ExfatDrive::check_boot_region() {
  const Geometry& g = v_->g;
  std::vector<uint8_t> region(size_t{g.bps} * 12);
  if (!v_->m.read(region.data(), region.size(), g.base)) v_->stop("cannot read the boot region");
  uint32_t sum = boot_checksum(region.data(), size_t{g.bps} * 11);
  for (size_t at = size_t{g.bps} * 11; at < region.size(); at += 4)
    if (get32(&region[at]) != sum) damaged("the exFAT boot region does not match its checksum");
  boot_.assign(region.begin(), region.begin() + g.bps);
  boot_seen_ = boot_;
}

// FAT entry c of the active FAT, read in blocks as they are needed; a
// block this run changed stays until the run ends.
uint32_t ExfatDrive::fat_get(uint32_t c) {
  constexpr uint32_t kBlock = 65536;
  const Geometry& g = v_->g;
  uint64_t off = uint64_t{c} * 4;
  uint32_t k = static_cast<uint32_t>(off / kBlock);
  auto it = fat_.find(k);
  if (it == fat_.end()) {
    if (fat_.size() >= 32 && fat_changed_.empty()) {
      fat_.clear();
      fat_seen_.clear();
    }
    std::vector<uint8_t> b(
        static_cast<size_t>(std::min<uint64_t>(kBlock, g.fat_bytes - k * uint64_t{kBlock})));
    uint64_t at = g.fat_off + uint64_t{g.active_fat} * g.fat_sectors * g.bps + uint64_t{k} * kBlock;
    if (!v_->m.read(b.data(), b.size(), at)) v_->stop("cannot read the FAT");
    fat_seen_[k] = b;
    it = fat_.emplace(k, std::move(b)).first;
  }
  return get32(&it->second[off % kBlock]);
}

// The clusters of what x describes, checked against the volume: every
// one in range, a FAT chain that ends and holds the data.
std::vector<uint32_t> ExfatDrive::chain_of(const Extent& x, const std::string& what) {
  const Geometry& g = v_->g;
  std::vector<uint32_t> chain;
  if (x.first == 0) {
    if (x.size != 0) damaged(what + " has data but no cluster");
    return chain;
  }
  uint64_t need = (x.size + g.csize - 1) / g.csize;
  if (x.valid > x.size) damaged(what + " has more bytes written than it holds");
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
    if (next == kExLast) break;
    c = next;
  }
  if (x.size != 0 && chain.size() < need) damaged(what + " is longer than its cluster chain");
  return chain;
}

std::shared_ptr<ExfatDir> ExfatDrive::read_dir(const Extent& x, bool root, const std::string& where,
                                               bool shown) {
  const Geometry& g = v_->g;
  std::string what = root ? "the root directory" : "directory " + where;
  auto d = std::make_shared<ExfatDir>();
  d->chain = chain_of(x, what);
  if (d->chain.empty() || uint64_t{d->chain.size()} * g.csize > kExMaxDirBytes)
    damaged(what + " has no clusters or too many");
  d->raw.resize(d->chain.size() * g.csize);
  if (!read_data(d->chain, 0, d->raw.data(), d->raw.size())) v_->stop("cannot read " + what);
  d->disk = d->raw;
  d->is_root = root;
  d->where = where;
  d->self = x;
  if (root) d->self.size = d->self.valid = d->raw.size();
  if (!root) {
    // "." and "..": made up, as on a host drive.
    for (const char* dot : {".", ".."}) {
      Entry e;
      e.set_name(dot);
      e.attrib = FA_DIREC;
      d->add(e, ExfatDir::Place{});
    }
  }
  parse(*d, what, shown);
  return d;
}

// The entry sets of a directory's bytes: files and directories with their
// long names, shown by 8.3 names as the host drives show long names; in
// the root the label, and where the allocation bitmap and the up-case table
// lie.
void ExfatDrive::parse(ExfatDir& d, const std::string& what, bool shown) {
  std::vector<Entry> found;
  std::vector<ExfatDir::Place> places;
  std::vector<std::string> names;
  std::vector<Arrival> arrivals;
  const std::vector<uint8_t>& raw = d.raw;
  size_t n = raw.size() / kSlot;
  for (size_t i = 0; i < n; i++) {
    const uint8_t* p = &raw[i * kSlot];
    uint8_t type = p[0];
    if (type == kExEnd) break;
    if (!(type & kExInUse)) continue;
    if (d.is_root && type == kExBitmap && (p[1] & 1) == 0) {
      bitmap_ = Extent{get32(p + 20), get64(p + 24), get64(p + 24), false};
      continue;
    }
    if (d.is_root && type == kExUpcase) {
      upcase_ = Extent{get32(p + 20), get64(p + 24), get64(p + 24), false};
      upcase_sum_ = get32(p + 4);
      continue;
    }
    if (d.is_root && type == kExLabel) {
      std::vector<uint16_t> units;
      for (size_t k = 0; k < std::min<size_t>(p[1], 11); k++) units.push_back(get16(p + 2 + 2 * k));
      std::string label = utf16_to_utf8(units);
      Entry e;
      std::string as83 = upper(label);
      if (as83.size() > 8) as83 = as83.substr(0, 8) + "." + as83.substr(8, 3);
      e.set_name(as83);
      e.attrib = FA_LABEL;
      e.host = label;
      found.push_back(e);
      places.push_back({static_cast<uint32_t>(i), 0, Extent{}, 0});
      names.push_back(label);
      arrivals.push_back({0, i});
      continue;
    }
    if (type != kExFile) continue;
    size_t count = p[1];
    if (count < 2 || i + count >= n) damaged(what + " has an entry set cut short");
    if (set_checksum(p, (count + 1) * kSlot) != get16(p + 2))
      damaged(what + " has an entry set that does not match its checksum");
    const uint8_t* s = p + kSlot;
    if (s[0] != kExStream) damaged(what + " has a file entry without its stream extension");
    size_t length = s[3];
    std::vector<uint16_t> units;
    for (size_t k = 2; k <= count && units.size() < length; k++) {
      const uint8_t* q = p + k * kSlot;
      if (q[0] != kExName) damaged(what + " has an entry set with a broken name");
      for (size_t u = 0; u < 15 && units.size() < length; u++)
        units.push_back(get16(q + 2 + 2 * u));
    }
    std::string name = utf16_to_utf8(units);
    if (name.empty()) damaged(what + " has a file entry without a name");
    Entry e;
    e.attrib = static_cast<uint8_t>(get16(p + 4) & 0x37);
    if (shown) shown_time(get32(p + 12), p[23], &e.date, &e.time);
    Extent x{get32(s + 20), get64(s + 24), get64(s + 8), (s[1] & kExNoChain) != 0};
    e.size = (e.attrib & FA_DIREC) ? 0 : x.size;
    e.host = name;
    // It came into the directory when it was made (its creation stamp, to
    // 10 ms); then by its place.
    arrivals.push_back({stamp_key(get32(p + 8), p[20], p[22]), i});
    found.push_back(e);
    places.push_back(
        {static_cast<uint32_t>(i), static_cast<uint32_t>(count), x, arrivals.back().first});
    names.push_back(name);
    i += count;
  }
  // The 8.3 names, by the one rule of long names: those that came first
  // keep a name others want.
  std::vector<std::string> aliases;
  if (shown) aliases = short_names(names, [&](size_t k) { return arrivals[k]; });
  for (size_t k = 0; k < found.size(); k++) {
    if (shown && !(found[k].attrib & FA_LABEL)) found[k].set_name(aliases[k]);
    d.add(found[k], places[k]);
  }
}

// The allocation bitmap, read whole the first time it is needed.
const std::vector<uint8_t>& ExfatDrive::bits() {
  if (bits_read_) return bits_;
  const Geometry& g = v_->g;
  if (bitmap_.first == 0) damaged("the exFAT volume has no allocation bitmap");
  bitmap_chain_ = chain_of(bitmap_, "the allocation bitmap");
  uint64_t bytes = (uint64_t{g.nclusters} + 7) / 8;
  if (bitmap_.size < bytes) damaged("the allocation bitmap is shorter than the volume");
  bits_.resize(static_cast<size_t>(bytes));
  if (!read_data(bitmap_chain_, 0, bits_.data(), bits_.size()))
    v_->stop("cannot read the allocation bitmap");
  bits_seen_ = bits_;
  bits_read_ = true;
  return bits_;
}

uint64_t ExfatDrive::used_clusters() {
  if (used_ >= 0) return static_cast<uint64_t>(used_);
  const Geometry& g = v_->g;
  std::vector<uint8_t> b = bits();
  // The bits past the last cluster are no clusters.
  if (!b.empty() && g.nclusters % 8 != 0)
    b.back() &= static_cast<uint8_t>((1u << (g.nclusters % 8)) - 1);
  uint64_t used = 0;
  for (uint8_t x : b) used += static_cast<uint64_t>(__builtin_popcount(x));
  used_ = static_cast<int64_t>(used);
  return used;
}

// The up-case table, read and checked against its checksum the first time
// it is needed, and unpacked: a run of 0xFFFF and a count stands for that
// many characters that are their own upper case.
const std::vector<uint16_t>& ExfatDrive::upcase() {
  if (!up_.empty()) return up_;
  if (upcase_.first == 0) damaged("the exFAT volume has no up-case table");
  Extent x = upcase_;
  uint32_t sum = upcase_sum_;
  std::vector<uint32_t> chain = chain_of(x, "the up-case table");
  if (x.size > 2 * 65536 * 2) damaged("the up-case table is too long");
  std::vector<uint8_t> raw(static_cast<size_t>(x.size));
  if (!read_data(chain, 0, raw.data(), raw.size())) v_->stop("cannot read the up-case table");
  if (table_checksum(raw.data(), raw.size()) != sum)
    damaged("the up-case table does not match its checksum");
  up_.resize(65536);
  for (uint32_t c = 0; c < 65536; c++) up_[c] = static_cast<uint16_t>(c);
  uint32_t at = 0;
  for (size_t k = 0; k + 1 < raw.size() && at < 65536; k += 2) {
    uint16_t v = get16(&raw[k]);
    if (v == 0xFFFF && k + 3 < raw.size()) {
      at += get16(&raw[k + 2]);
      k += 2;
      continue;
    }
    up_[at++] = v;
  }
  return up_;
}

// A name as the volume compares names: its UTF-16 units through the
// up-case table.
std::vector<uint16_t> ExfatDrive::key_of(std::vector<uint16_t> units) {
  const std::vector<uint16_t>& up = upcase();
  for (uint16_t& c : units) c = up[c];
  return units;
}

std::unique_ptr<Drive> open_exfat_drive(std::unique_ptr<Volume> v) {
  auto d = std::make_unique<ExfatDrive>(std::move(v));
  d->open();  // a drive that cannot be opened carries its fault
  return d;
}

}  // namespace dos::detail::fat
