// The drive's interface (see drive.h) over the layers below: opening the
// image, the end of a run, a fault that ends one, and the free space.
#include <cerrno>
#include <cstring>

#include "platform/fat/volume.h"
#include "platform/names.h"

namespace dos::detail::fat {

bool FatDrive::open(int partition, int codepage, const std::string& place) {
  return guard(false, [&] {
    v_.codepage = codepage;
    std::string why = v_.m.open(v_.image);
    Located where;
    if (why.empty()) why = locate_volume(v_.m, partition, v_.g, &where);
    if (!why.empty()) v_.stop(why);
    if (where.in_partition) {
      const Partition& p = where.part;
      v_.repair = "fsck.fat can repair the volume of partition " + std::to_string(p.number) +
                  " on its own device (losetup -P --show -f " + v_.image +
                  ", then fsck.fat on its p" + std::to_string(p.number) +
                  "), not on the disk image as a whole";
      v_.place = std::to_string(p.lba) + "+" + std::to_string(p.sectors) +
                 (p.guid.empty() ? "" : "+" + p.guid);
      // A drive mounted on a partition by its number finds the partition
      // it was mounted on there, or none: after a table was changed the
      // number may name another.
      if (partition > 0 && !place.empty() && place != v_.place)
        v_.stop("partition " + std::to_string(partition) +
                " is no longer the partition this drive " + "was mounted on (then at " + place +
                ", now at " + v_.place +
                ": first sector, sectors and GUID); branchkit unmount and mount it again to take "
                "the partition that number names now");
    }
    v_.hold = where.hold;
    note_ = v_.hold.empty() ? "" : v_.image + ": " + v_.hold;
    v_.ro = v_.m.read_only();
    v_.m.bound(v_.g.base, v_.g.end);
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

}  // namespace dos::detail::fat

namespace dos::detail {

std::unique_ptr<Drive> open_fat_drive(const std::string& image, int partition, int codepage,
                                      const std::string& trusted, const std::string& place) {
  auto d = std::make_unique<fat::FatDrive>(image, trusted);
  d->open(partition, codepage, place);  // a drive that cannot be opened carries its fault
  return d;
}

}  // namespace dos::detail
