// The interface every kind of drive implements: host folders (host/)
// and FAT images (fat/). The services of dos.h are built on it in
// services/, which own paths, current directories, searches and streams; a
// drive only stores and fetches directories and file contents.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/dosdata.h"

namespace dos::detail {

// One entry of a directory as DOS sees it.
struct Entry {
  char name[13] = {};  // 8.3 name, upper case; "." and ".." included
  void set_name(const std::string& shown) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, shown.data(), std::min(shown.size(), sizeof name - 1));
  }
  uint8_t attrib = 0;
  uint16_t time = 0;
  uint16_t date = 0;
  uint64_t size = 0;
  bool gone = false;     // removed during this run; searches pass over it
  bool pending = false;  // attrib (but for the hidden bit), date, time and
                         // size not read yet: Dir::describe reads them

  // The entry's own long name: on a host drive the host entry's name; on a
  // FAT drive its VFAT long name, or where it has none an 8.3 name holding
  // bytes of the code page in UTF-8; empty for any other.
  std::string host;
  bool short_only = false;  // host is the 8.3 name itself, decoded: not an alias

  // Which file the entry was when its details were read, as the drive tells
  // files apart (a host entry's inode and type): a change that deletes,
  // overwrites or moves it acts only while it is still that file. 0 where
  // the drive keeps none.
  uint64_t identity = 0;
};

// An open directory. Its entries are read once, in the directory's own
// order; later changes made through the drive update them in place (a new
// entry is appended, a removed one marked gone), so an index into entries
// stays valid for the whole run. "." and ".." head every subdirectory.
class Dir {
 public:
  virtual ~Dir() = default;
  std::vector<Entry> entries;
  bool is_root = false;
  // False for a directory a start went down through without listing it
  // (Drive::open_passing): its entries are "." and ".." (but in a root)
  // and those of the directories the start went into. The machine lists
  // it whole (Drive::list_whole) before anything else reads it.
  bool whole = true;
  int codepage = 0;  // of its 8.3 names (an image's: 850 or 437); 0 where names are UTF-8

  // Reads the details of entries[i] where the drive defers them until an
  // entry is asked for (a host folder's entries are stat'ed only then, so a
  // search for a few names costs one directory read). Every use of an
  // entry's attributes, date, time or size comes after it.
  void describe(size_t i) {
    if (entries[i].pending) read_details(entries[i]);
  }

  // True where entries[i] is surely no directory, as the drive knows without
  // reading its details (a host listing's entry type); false where it
  // cannot tell.
  virtual bool surely_no_dir(size_t /*i*/) const { return false; }

  // Kept by the services for their look-ups (services/), of a type only they
  // know: no drive reads it.
  std::shared_ptr<struct Lookup> lookup;

  // Filled by the machine (machine/dirs.cpp): where the directory sits in its drive.
  std::shared_ptr<Dir> parent;  // null for the root
  size_t index = 0;             // its entry in parent->entries
  std::string path;             // DOS path below the root: "" or "\WORK\SRC"

 protected:
  // Fills in a pending entry, or marks it gone if it no longer exists.
  virtual void read_details(Entry& e) { e.pending = false; }
};

// The contents of one open file.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes moved, possibly fewer than n (end of file, full disk); -1 on error.
  virtual long read(uint64_t pos, void* buf, size_t n) = 0;
  virtual long write(uint64_t pos, const void* buf, size_t n) = 0;
  virtual uint64_t size() = 0;
  // The bytes the file holds on its medium: its size up to the end of the
  // cluster (an image) or file system block (a host file) it ends in, which
  // an overwrite reaches without taking any more room.
  virtual uint64_t held() { return size(); }
  // From now on a write past the size and within what the file holds
  // leaves the size as it is, where the drive can keep it so (an image; a
  // host file grows, for cut_to to cut back).
  virtual void keep_size() {}
  // Cuts the file back to size bytes, no more than it holds: 0 or -1.
  virtual int cut_to(uint64_t size) = 0;
  virtual int sync() = 0;  // commit what was written to the medium; 0 or -1
  // sync, and the file's data and entry on the medium before it returns,
  // where the drive would let the commit wait for a flush it shares with
  // other files (an image). 0 or -1.
  virtual int sync_now() { return sync(); }
  virtual int close() = 0;  // 0 or -1
  // The host permission bits of the file (rwx for owner, group, others);
  // -1 where the drive keeps none (a FAT image).
  virtual int permissions() { return -1; }
  virtual int set_permissions(int /*bits*/) { return 0; }  // 0 or -1
  // The host owner and group of the file; false where the drive keeps none.
  virtual bool owner(uint32_t* /*uid*/, uint32_t* /*gid*/) { return false; }
  // Gives the file that owner and group, or the group alone where the
  // owner cannot be given (as mv does for a user who is not root); where
  // neither can, it stays as it is.
  virtual void set_owner(uint32_t /*uid*/, uint32_t /*gid*/) {}
  // The file's modification time: as a host time and as DOS packs it.
  struct Time {
    int64_t sec = 0;
    int64_t nsec = 0;
    uint16_t date = 0;
    uint16_t time = 0;
  };
  virtual int mtime(Time* t) = 0;  // 0 or -1
  // Copies n bytes of src from src_pos to dst_pos of this file by the means
  // the two share (copy_file_range between host files, a reflink where the
  // file system has it): the bytes moved, -1 on error, -2 where the two
  // share none and the caller copies through a buffer.
  virtual long long copy_from(Stream& /*src*/, uint64_t /*src_pos*/, uint64_t /*dst_pos*/,
                              uint64_t /*n*/) {
    return -2;
  }
  // Sets it; a write after it stamps the file anew.
  virtual int set_mtime(const Time& t) = 0;  // 0 or -1
};

enum class OpenMode { read, update, truncate };

class Drive {
 public:
  virtual ~Drive() = default;

  // The root directory; null, with the drive's fault, where it cannot be read.
  virtual std::shared_ptr<Dir> open_root() = 0;
  // The subdirectory of parent described by parent.entries[i]; null if it
  // cannot be entered (not a directory, a link, gone).
  virtual std::shared_ptr<Dir> open_dir(Dir& parent, size_t i) = 0;

  // Each of these returns 0 or -1 and keeps parent.entries true. One that
  // finds another file at the entry's name than the one it was shown as
  // (Entry::identity) changes nothing and fails with errno ESTALE, as does
  // open_file. The name
  // is as the user spelled it: a valid 8.3 name, upper case, or a long name
  // (not shaped as 8.3) holding no character a name cannot hold; it is
  // present in parent neither as an 8.3 name nor as a long name in any case
  // (the services check). A long name is kept as the entry's long name, and the
  // entry is shown by an alias.
  virtual int make_dir(Dir& parent, const char* name) = 0;
  virtual int remove_dir(Dir& parent, size_t i) = 0;   // fails unless empty
  virtual int remove_file(Dir& parent, size_t i) = 0;  // a plain file
  // An existing file; null where it cannot be opened so.
  virtual std::unique_ptr<Stream> open_file(Dir& parent, size_t i, OpenMode mode) = 0;
  // A new, empty file appended to parent; null on failure.
  virtual std::unique_ptr<Stream> create_file(Dir& parent, const char* name) = 0;

  // True where two names that differ only in case are two entries (a host
  // folder), false where they are one name (a FAT volume).
  virtual bool case_twins() const = 0;
  // What an entry with the system bit is on this drive, as a reason reads.
  virtual const char* system_kind() const = 0;

  virtual void get_dfree(dfree& d) = 0;
  virtual void get_fatinfo(fatinfo& f) = 0;

  // A walk is about to enter the subdirectories of d, in their order: a
  // drive may read them ahead (a host folder does, on threads of its own),
  // with the details of the files in them where files says the walk shows
  // or tests files (else those of their subdirectories alone). enters,
  // where not empty, is the FCB pattern of the search by which the walk
  // finds the subdirectories it enters ("*." enters only those without an
  // extension): from then on only those are read ahead. What the walk then
  // opens is what it would have read itself.
  virtual void read_ahead(Dir& /*d*/, bool /*files*/, const std::string& /*enters*/) {}

  // What a walk would count of the branch below parent.entries[i], as
  // count_branch counts it at once: every entry but "." of each directory
  // in it, the subdirectory's own directory included, an entry of s bytes
  // as s / q.cluster + 1 clusters; a subdirectory entered where its
  // attribute byte is FA_DIREC exactly. True, with c filled, where the
  // drive counted the branch whole (a host folder does, on threads of its
  // own); false, with c untouched, where it leaves the count to a walk: a
  // drive that cannot, a directory the walk could not enter, one deeper
  // than q.deepest, a path longer than q.longest, a read that failed, or
  // q.tick asking it to stop. Directories are counted in no order, so
  // nothing that a walk shows as it goes may be left out here.
  struct BranchQuery {
    unsigned deepest = 0;  // the deepest level entered; the subdirectory is level 1
    uint64_t cluster = 1;  // bytes a cluster
    size_t path = 0;       // the length of the subdirectory's DOS path
    size_t longest = 0;    // the longest DOS path a walk may enter
    // Called now and then on the caller's thread with what was counted so
    // far; false stops the count.
    bool (*tick)(void* arg, uint64_t dirs, uint64_t entries) = nullptr;
    void* arg = nullptr;
  };
  struct BranchCount {
    uint64_t bytes = 0;
    uint64_t clusters = 0;
    uint64_t dirs = 0;     // directories read
    uint64_t entries = 0;  // entries counted
  };
  virtual bool count_branch(Dir& /*parent*/, size_t /*i*/, const BranchQuery& /*q*/,
                            BranchCount* /*c*/) {
    return false;
  }

  // A start goes down from the root to the folder it starts in and needs,
  // of each directory on the way, only the entry of the next. Where the
  // drive can tell that entry's 8.3 name without listing its directory (a
  // host folder), a start costs the depth of its folder, not the sizes of
  // the folders above it:
  //
  // open_passing opens the root (parent null) or the subdirectory
  // parent->entries[i] without listing it (Dir::whole false); a drive that
  // cannot opens it listed. pass appends to such a directory the entry of
  // its subdirectory named name (the host's name) where the 8.3 name it
  // is shown by is the one a listing would give, whatever else the
  // directory holds: its index, or -1 where the drive cannot be sure
  // without the listing (or name is not there), and the caller lists the
  // directory whole. list_whole lists such a directory in place; the
  // entries the start passed keep their 8.3 names and (*moved)[i] is the
  // new index of what was entries[i]. False, with the drive's fault,
  // where it cannot be listed, or an entry passed is no longer shown as
  // it was.
  virtual std::shared_ptr<Dir> open_passing(Dir* parent, size_t i) {
    return parent ? open_dir(*parent, i) : open_root();
  }
  virtual long pass(Dir& /*parent*/, const std::string& /*name*/) { return -1; }
  virtual bool list_whole(Dir& /*d*/, std::vector<size_t>* /*moved*/) { return true; }

  // Everything the drive holds in memory reaches its file: called before a
  // key is read and when the run ends, as often as a run needs.
  virtual void finish() {}

  // A record of the volume as this run leaves it, for the next run to pass
  // to the drive (trusted): a volume found so needs no check before its
  // first write. "" where the drive keeps none.
  virtual std::string seal() { return ""; }

  // Where on its disk the volume lies, where the drive is a partition of
  // one: "first+sectors", and "+GUID" on a GPT. A drive mounted on a
  // partition by its number is given it again (open_fat_drive's place) and
  // refuses to open where the number names another partition now.
  virtual std::string place() const { return ""; }

  // What the user must know of how the drive was opened (a volume that is
  // read but never written, and why), said once when it is; "" if nothing.
  const std::string& note() const { return note_; }

  // A fault that ends the run: "" until an operation met one (a damaged or
  // changed volume, a medium or folder that cannot be read or written as
  // it must). That operation failed, as does every one after it, and
  // nothing more is written; the message names the image or folder. The
  // layer above reports it (machine.cpp).
  const std::string& fault() const { return fault_; }

 protected:
  std::string fault_;
  std::string note_;
};

// The drive kinds. A drive that cannot be opened (an image in use, not FAT)
// comes back with its fault, and every operation on it fails.
std::unique_ptr<Drive> open_host_drive(const std::string& root);
// partition: the number of the partition of a disk image that holds the
// volume, as fdisk numbers it; 0 for the image itself, or else its first
// FAT partition. codepage: the code page of its 8.3 names, 850 or 437.
// trusted: the record the last run left of the volume (Drive::seal).
// place: where the partition lay when the drive was mounted (Drive::place).
// partition -1 names the volume at the disk's first sector, whatever its
// partition table holds.
std::unique_ptr<Drive> open_fat_drive(const std::string& image, int partition = 0,
                                      int codepage = 850, const std::string& trusted = "",
                                      const std::string& place = "");

// What volume the image (its partition, as open_fat_drive takes it) holds,
// as a look at it tells without opening it as a drive: "FAT12", "FAT16",
// "FAT32" or "exFAT"; "" where it cannot be told.
std::string volume_kind(const std::string& image, int partition = 0);

// Time helpers shared by the drives: local time packed as DOS packs it,
// clamped to the range DOS can hold.
void pack_time(int64_t unix_seconds, uint16_t* date, uint16_t* time);
// The host time of a packed local DOS date and time.
int64_t unpack_time(uint16_t date, uint16_t time);

}  // namespace dos::detail
