// The drive's interface (see drive.h) over the layers below: opening the
// image, the end of a run, a fault that ends one, and the free space.
#include <cerrno>
#include <cstring>

#include "platform/fat/volume.h"
#include "platform/names.h"

namespace dos::detail::fat {

bool FatDrive::open(int partition, int codepage, const std::string& place) {
  return guard(false, [&] {
    codepage_ = codepage;
    std::string why = m_.open(image_);
    Located where;
    if (why.empty()) why = locate_volume(m_, partition, g_, &where);
    if (!why.empty()) stop(why);
    if (where.in_partition) {
      const Partition& p = where.part;
      repair_ = "fsck.fat can repair the volume of partition " + std::to_string(p.number) +
                " on its own device (losetup -P --show -f " + image_ + ", then fsck.fat on its p" +
                std::to_string(p.number) + "), not on the disk image as a whole";
      place_ = std::to_string(p.lba) + "+" + std::to_string(p.sectors) +
               (p.guid.empty() ? "" : "+" + p.guid);
      // A drive mounted on a partition by its number finds the partition
      // it was mounted on there, or none: after a table was changed the
      // number may name another.
      if (partition > 0 && !place.empty() && place != place_)
        stop("partition " + std::to_string(partition) + " is no longer the partition this drive " +
             "was mounted on (then at " + place + ", now at " + place_ +
             ": first sector, sectors and GUID); branchkit unmount and mount it again to take "
             "the partition that number names now");
    }
    hold_ = where.hold;
    note_ = hold_.empty() ? "" : image_ + ": " + hold_;
    ro_ = m_.read_only();
    m_.bound(g_.base, g_.end);
    if (g_.fsinfo_off) {
      uint8_t fi[512];
      if (m_.read(fi, sizeof fi, g_.fsinfo_off) && get32(fi) == 0x41615252 &&
          get32(fi + 484) == 0x61417272) {
        uint32_t next = get32(fi + 492);
        if (in_range(next)) hint_ = next;
      } else {
        g_.fsinfo_off = 0;  // no valid FSInfo: nothing to keep true
      }
    }
    return true;
  });
}

// Whatever the run holds in memory is written when the drive goes, as at
// the end of a run; a fault then is kept, never thrown out of here.
FatDrive::~FatDrive() { finish(); }

void FatDrive::stop(const std::string& what) {
  stopped_ = true;
  throw Fault{image_ + ": " + what};
}

// A fault met during a run ends it. What the run changed until then is left
// consistent on the image: the deletions that wait, the FAT and FSInfo.
void FatDrive::corrupt(const std::string& what) {
  if (settle() && !ro_ && !stopped_) flush();
  stop(what);
}

void FatDrive::finish() {
  guard(true, [&] {
    // What the run made or deleted is on the medium when it ends. A FAT
    // written last (the clusters that deletions freed) may lag: lost at worst.
    bool ok = write_error_ == 0 && settle() && (ro_ || stopped_ || !unflushed_entries_ || flush());
    if (ok && write_error_ == 0) return true;
    // Where a write failed, during the run or now, the run ends there: a
    // question is not asked, nothing more is begun, and what the run holds
    // is written as far as it puts the volume in order.
    if (write_error_ != 0) halt();
    stop(std::string("the last changes could not be written to the image (") + strerror(errno) +
         ")");
  });
}

// ---------------------------------------------------------------------------
// The gate of every change

// Every change of the image starts here, before anything in memory changes,
// and every write passes here again. The first one checks the whole volume
// (check_volume). Each write makes sure that no other program wrote to the

void FatDrive::get_dfree(dfree& d) {
  d = dfree{};
  if (!guard(false, [&] {
        count_free();
        return true;
      }))
    return;
  d.df_avail = static_cast<uint32_t>(free_ + not_freed_);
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

}  // namespace dos::detail::fat

namespace dos::detail {

std::unique_ptr<Drive> open_fat_drive(const std::string& image, int partition, int codepage,
                                      const std::string& trusted, const std::string& place) {
  auto d = std::make_unique<fat::FatDrive>(image, trusted);
  d->open(partition, codepage, place);  // a drive that cannot be opened carries its fault
  return d;
}

}  // namespace dos::detail
