// The drive's interface (see drive.h) over its parts: opening the image,
// directories opened, made and removed, files opened, made and removed, the
// end of a run, and the free space.
#include <cerrno>
#include <cstring>

#include "platform/fat/slots.h"
#include "platform/fat/volume.h"
#include "platform/names.h"

namespace dos::detail::fat {

void Volume::open(int partition, int codepage_of_names, const std::string& mounted_at) {
  codepage = codepage_of_names;
  std::string why = m.open(image);
  Located where;
  if (why.empty()) why = locate_volume(m, partition, g, &where);
  if (!why.empty()) stop(why);
  std::string fsck = g.exfat ? "fsck.exfat" : "fsck.fat";
  if (where.in_partition) {
    const Partition& p = where.part;
    repair = fsck + " can repair the volume of partition " + std::to_string(p.number) +
             " on its own device (losetup -P --show -f " + image + ", then " + fsck + " on its p" +
             std::to_string(p.number) + "), not on the disk image as a whole";
    place = std::to_string(p.lba) + "+" + std::to_string(p.sectors) +
            (p.guid.empty() ? "" : "+" + p.guid);
    // A drive mounted on a partition by its number finds the partition it
    // was mounted on there, or none: after a table was changed the number
    // may name another.
    if (partition > 0 && !mounted_at.empty() && mounted_at != place)
      stop("partition " + std::to_string(partition) + " is no longer the partition this drive " +
           "was mounted on (then at " + mounted_at + ", now at " + place +
           ": first sector, sectors and GUID); branchkit unmount and mount it again to take "
           "the partition that number names now");
  } else {
    repair = fsck + " can repair the image";
  }
  hold = where.hold;
  ro = m.read_only();
  m.bound(g.base, g.end);
}

bool FatDrive::open() {
  note_ = v_.hold.empty() ? "" : v_.image + ": " + v_.hold;
  return guard(false, [&] {
    if (v_.g.fsinfo_off) {
      uint8_t fi[512];
      if (v_.m.read(fi, sizeof fi, v_.g.fsinfo_off) && get32(fi) == 0x41615252 &&
          get32(fi + 484) == 0x61417272) {
        uint32_t next = get32(fi + 492);
        table_.set_hint(next);
      } else {
        v_.g.fsinfo_off = 0;  // no valid FSInfo: nothing to keep true
      }
    }
    return true;
  });
}

// Whatever the run holds in memory is written when the drive goes, as at
// the end of a run; a fault then is kept, never thrown out of here.
FatDrive::~FatDrive() { finish(); }

void Volume::stop(const std::string& what) {
  stopped = true;
  throw Fault{image + ": " + what};
}

void Volume::changed_elsewhere() {
  stop("changed by another program while in use here; nothing more is written to it");
}

void FatDrive::finish() {
  guard(true, [&] { return order_.finish(); });
}

void FatDrive::get_dfree(dfree& d) {
  d = dfree{};
  if (!guard(false, [&] {
        table_.count_free();
        return true;
      }))
    return;
  d.df_avail = static_cast<uint32_t>(table_.free_clusters());
  d.df_total = v_.g.nclusters;
  d.df_bsec = static_cast<uint16_t>(v_.g.bps);
  d.df_sclus = static_cast<uint16_t>(v_.g.spc);
}

void FatDrive::get_fatinfo(fatinfo& f) {
  f.fi_sclus = static_cast<uint16_t>(v_.g.spc);
  f.fi_fatid = v_.g.media;
  f.fi_nclus = v_.g.nclusters;
  f.fi_bysec = static_cast<uint16_t>(v_.g.bps);
}

std::shared_ptr<Dir> FatDrive::open_root() {
  return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> { return dirs_.root(); });
}

std::shared_ptr<Dir> FatDrive::open_dir(Dir& parent, size_t i) {
  return guard(std::shared_ptr<Dir>(), [&]() -> std::shared_ptr<Dir> {
    return dirs_.open(static_cast<FatDir&>(parent), i);
  });
}

int FatDrive::make_dir(Dir& parent, const char* name) {
  return guard(-1, [&]() -> int {
    if (!dirs_.writable(parent) || !order_.may_write()) return -1;
    auto& p = static_cast<FatDir&>(parent);
    Entry e;
    std::vector<uint8_t> slots;
    if (!dirs_.entry_slots(p, name, FA_DIREC, e, slots)) return -1;
    uint32_t n = static_cast<uint32_t>(slots.size() / kSlot);
    uint8_t* slot = &slots[slots.size() - kSlot];

    // Room in the parent first, so that a full parent costs no cluster.
    errno = 0;
    int s = dirs_.free_run(p, n);
    if (s < 0) {
      if (errno == 0) errno = EXFULL;
      return -1;
    }
    std::vector<uint32_t> c = table_.allocate(1);
    if (c.empty()) {
      if (errno == 0) errno = ENOSPC;
      return -1;
    }
    uint32_t cluster = c[0];

    // The new directory's cluster: "." and ".." and nothing else.
    std::vector<uint8_t> buf(v_.g.csize, 0);
    for (int k = 0; k < 2; k++) {
      uint8_t* q = &buf[k * kSlot];
      memcpy(q, k == 0 ? ".          " : "..         ", 11);
      q[11] = FA_DIREC;
      stamp_slot(q, e.date, e.time);
      dirs_.set_first_cluster(q, k == 0 ? cluster : p.is_root ? 0 : p.first);
    }
    if (!order_.write_at(buf.data(), buf.size(), v_.g.cluster_off(cluster))) {
      // Nothing points at the cluster: it is free again.
      table_.give_back(cluster);
      return -1;
    }

    // Now the parent's slot may point at it. In a directory the medium
    // reaches, the entry waits for the next flush (see links_), so that a
    // path of new directories, or many of them, costs two flushes, not two
    // each. Until then the medium does not reach it (the flush that writes
    // the entry says when it does).
    dirs_.set_first_cluster(slot, cluster);
    uint32_t link = order_.unlinked(p) ? 0 : cluster;
    order_.unreached(cluster);
    bool put = order_.put_slots(p, static_cast<uint32_t>(s), slots.data(), n, link);
    p.add(e, {static_cast<uint32_t>(s) + n - 1, static_cast<uint32_t>(s), cluster});
    if (!put) {
      // The entry may be on the medium in part: it goes again as deleted,
      // and its cluster with it.
      size_t i = p.entries.size() - 1;
      if (order_.mark_deleted(p, i)) table_.free_chain({cluster});
      p.entries[i].gone = true;
      return -1;
    }
    return 0;
  });
}

int FatDrive::remove_dir(Dir& parent, size_t i) {
  return guard(-1, [&]() -> int {
    FatDir* changed = dirs_.changeable(parent, i);
    if (!changed) return -1;
    FatDir& p = *changed;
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
    if (!order_.mark_deleted(p, i)) return -1;
    e.gone = true;
    child->removed = true;
    order_.forget_waiting(*child);
    dirs_.forget(child->first);
    return table_.free_chain(child->chain) ? 0 : -1;
  });
}

int FatDrive::remove_file(Dir& parent, size_t i) {
  return guard(-1, [&]() -> int {
    // A file open in a stream knows its chain; any other has it checked here.
    std::shared_ptr<FileNode> node;
    auto& fd = static_cast<FatDir&>(parent);
    auto open = i < fd.places.size() ? fd.files.find(fd.places[i].slot) : fd.files.end();
    if (open != fd.files.end()) node = open->second.lock();
    // A file this run made may go after a failed write: the copy that
    // could not be finished.
    bool made = i < fd.places.size() && fd.made.count(fd.places[i].slot) != 0;
    FatDir* changed = dirs_.changeable(parent, i, made);
    if (!changed) return -1;
    FatDir& p = *changed;
    Entry& e = p.entries[i];
    if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL)) || (e.attrib & FA_RDONLY)) return -1;
    std::vector<uint32_t> chain = node ? node->chain : dirs_.file_chain(p, i);
    if (!order_.mark_deleted(p, i)) return -1;
    e.gone = true;
    if (node) {
      node->chain.clear();
      node->entry_dirty = false;
    }
    if (open != p.files.end()) p.files.erase(open);  // a new file in this slot starts afresh
    return table_.free_chain(chain) ? 0 : -1;
  });
}

std::unique_ptr<Stream> FatDrive::open_file(Dir& parent, size_t i, OpenMode mode) {
  return guard(std::unique_ptr<Stream>(), [&]() -> std::unique_ptr<Stream> {
    auto& p = static_cast<FatDir&>(parent);
    if (i >= p.entries.size() || (!p.is_root && i < 2)) return nullptr;
    Entry& e = p.entries[i];
    if (e.gone || (e.attrib & (FA_DIREC | FA_LABEL))) return nullptr;
    bool write = mode != OpenMode::read;
    if (write && (!dirs_.writable(parent) || (e.attrib & FA_RDONLY) || !order_.may_write()))
      return nullptr;
    auto node = files_.node_for(p, i);
    if (mode == OpenMode::truncate && (p.places[i].cluster != 0 || e.size != 0)) {
      std::vector<uint32_t> chain = node->chain;
      p.places[i].cluster = 0;
      e.size = 0;
      e.attrib |= FA_ARCH;
      now_stamp(&e.date, &e.time);
      if (!dirs_.entry_to_slot(p, i) || !order_.write_slot(p, p.places[i].slot)) return nullptr;
      node->chain.clear();
      if (!table_.free_chain(chain)) return nullptr;
    }
    return std::make_unique<FatStream>(*this, p.shared_from_this(), i, node, write);
  });
}

std::unique_ptr<Stream> FatDrive::create_file(Dir& parent, const char* name) {
  return guard(std::unique_ptr<Stream>(), [&]() -> std::unique_ptr<Stream> {
    if (!dirs_.writable(parent) || !order_.may_write()) return nullptr;
    auto& p = static_cast<FatDir&>(parent);
    Entry e;
    std::vector<uint8_t> slots;
    if (!dirs_.entry_slots(p, name, FA_ARCH, e, slots)) return nullptr;
    uint32_t n = static_cast<uint32_t>(slots.size() / kSlot);
    errno = 0;
    int s = dirs_.free_run(p, n);
    if (s < 0) {
      if (errno == 0) errno = EXFULL;
      return nullptr;
    }
    bool put = order_.put_slots(p, static_cast<uint32_t>(s), slots.data(), n);
    uint32_t slot = static_cast<uint32_t>(s) + n - 1;
    p.add(e, {slot, static_cast<uint32_t>(s), 0});
    if (!put) {
      // The entry may be on the medium in part: it goes again as deleted,
      // so that no empty copy is left behind.
      size_t i = p.entries.size() - 1;
      order_.mark_deleted(p, i);
      p.entries[i].gone = true;
      return nullptr;
    }
    size_t i = p.entries.size() - 1;
    auto node = std::make_shared<FileNode>();
    p.files[slot] = node;
    p.made.insert(slot);
    return std::make_unique<FatStream>(*this, p.shared_from_this(), i, node, true);
  });
}

// The record of the volume as this run leaves it (see VolumeCheck::seal).
std::string FatDrive::seal() {
  return guard(std::string(), [&]() -> std::string { return check_.seal(order_.checked()); });
}

}  // namespace dos::detail::fat

namespace dos::detail {

std::unique_ptr<Drive> open_fat_drive(const std::string& image, int partition, int codepage,
                                      const std::string& trusted, const std::string& place) {
  auto v = std::make_unique<fat::Volume>(image, trusted);
  std::string fault;
  try {
    v->open(partition, codepage, place);
  } catch (const fat::Fault& f) {
    fault = f.what;  // a drive that cannot be opened carries its fault
  }
  if (fault.empty() && v->g.exfat) return fat::open_exfat_drive(std::move(v));
  auto d = std::make_unique<fat::FatDrive>(std::move(v), fault);
  if (fault.empty()) d->open();
  return d;
}

std::string volume_kind(const std::string& image, int partition) {
  fat::Medium m;
  fat::Geometry g;
  fat::Located where;
  if (!m.open(image, true).empty() || !fat::locate_volume(m, partition, g, &where).empty())
    return "";
  return g.exfat ? "exFAT" : "FAT" + std::to_string(g.bits);
}

}  // namespace dos::detail
