// exFAT cards for the tests: images made by mkfs.exfat and filled, and read
// back, through the FUSE driver on a loop device where the machine allows
// (root, /dev/fuse, losetup and mount.exfat-fuse): a reader and writer that
// is not ours.
#pragma once

#include <map>
#include <string>

namespace harness {

// A card's files by path below its root ("DCIM/A.JPG"), and its
// directories ("DCIM/", contents "").
using Tree = std::map<std::string, std::string>;

// The FUSE driver mounted on a loop device over img at mnt (read only: it
// changes nothing, not even a time read); ok() says whether it is.
class FuseMount {
 public:
  FuseMount(const std::string& img, const std::string& mnt, bool read_only = false);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string mnt_, loop_;
  bool ok_ = false;
};

// Whether this machine can mount a card through the FUSE driver.
bool fuse_here();

// A fresh exFAT image of mib MiB holding tree, written through the FUSE
// driver (mnt: a folder for its mount); false where that cannot be done.
bool make_card(const std::string& img, const std::string& mnt, const Tree& tree, int mib = 64);

// Fills a card through the FUSE driver with FILL.DAT, which takes every
// free cluster but leave of them; false where it cannot.
bool fill_card(const std::string& img, const std::string& mnt, uint64_t leave);

// Every file and directory of a card, read through the FUSE driver.
Tree card_tree(const std::string& img, const std::string& mnt);

// Where the data of the file at rel begins in the image (its first
// cluster), 0 where it has none; the card's cluster size.
uint64_t card_offset(const std::string& img, const std::string& rel);
uint64_t card_cluster(const std::string& img);

// The modification date of the entry at rel, "YYYY-MM-DD" (UTC), through
// the FUSE driver; "" where it has none.
std::string card_date(const std::string& img, const std::string& mnt, const std::string& rel);

// What fsck.exfat -n says of the image; true where it finds it clean.
bool exfat_clean(const std::string& img, std::string* report = nullptr);

// The attributes of the entry at rel ("DIR/F.TXT", any case) of a card, as
// its file entry holds them; -1 where it has none. set_card_attrib sets
// ("+h") or clears ("-r") one in place, its set's checksum made anew: the
// FUSE driver has no means to.
int card_attrib(const std::string& img, const std::string& rel);
bool set_card_attrib(const std::string& img, const std::string& rel, const std::string& flag);

}  // namespace harness
