// The drive table: read from its file (or the default), and changed by the
// companion's mount and unmount, written back whole.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine.h"
#include "platform/machine/checked.h"
#include "platform/machine/shared.h"

namespace dos::detail {

namespace {

// The table's text as it stands, the embedded default included.
std::string table_text(const Machine& m) {
  bool found = false;
  std::string text = read_text(m.home + "/drives", &found);
  if (!found)
    text =
        "# drive table: a drive letter, a colon, blanks, a host folder or image\nC: " + home_dir() +
        "\nZ: /\n";
  if (!text.empty() && text.back() != '\n') text += "\n";
  return text;
}

void write_table(const Machine& m, const std::string& text) {
  Machine check;  // the new table must read back
  parse_drive_table(check, text, m.home + "/drives");
  make_machine_dir(m.home);
  std::string file = m.home + "/drives";
  int err = write_atomically(file, text);
  if (err != 0) fatal("cannot write the drive table " + file + ": " + strerror(err));
}

// The absolute path a relative one names from the folder start, without
// "." and ".." parts: a folder as its physical path, a file as the physical
// path of its folder and its own name.
std::string absolute(const std::string& start, const std::string& rel) {
  std::string joined = start + "/" + rel;
  std::string whole = physical(joined);
  struct stat st;
  if (whole.empty() || ::stat(whole.c_str(), &st) != 0) return joined;
  if (S_ISDIR(st.st_mode)) return whole;
  size_t slash = joined.find_last_of('/');
  std::string dir = physical(joined.substr(0, slash));
  if (dir.empty()) return joined;
  return (dir == "/" ? "" : dir) + joined.substr(slash);
}

bool names_drive(const std::string& line, int d) {
  std::string t = trim(line);
  return t.size() >= 2 && t[1] == ':' && toupper(static_cast<unsigned char>(t[0])) == 'A' + d;
}

}  // namespace

void set_drive(Machine& m, int d, const std::string& host, const std::string& where) {
  struct stat st;
  DriveSlot& s = m.slots[d];
  if (stat(host.c_str(), &st) != 0) {
    s.present = true;
    s.host = host;
    s.resolved = true;
    s.missing = errno == ENOENT ? "no such file" : strerror(errno);
    return;
  }
  s.present = true;
  // A block device with no medium (a card reader without its card) is
  // absent, as a drive whose image is gone is.
  if (S_ISBLK(st.st_mode)) {
    int fd = ::open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    uint64_t bytes = 1;
    if ((fd < 0 && errno == ENOMEDIUM) ||
        (fd >= 0 && ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == 0)) {
      s.host = host;
      s.resolved = true;
      s.image = true;
      s.missing = "no medium";
    }
    if (fd >= 0) ::close(fd);
    if (!s.missing.empty()) return;
  }
  s.image = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (!s.image && !S_ISDIR(st.st_mode))
    fatal(where + ": drive " + std::string(1, static_cast<char>('A' + d)) + ": " + host +
          " is neither a folder, an image file nor a block device");
  s.host = host;
  s.resolved = s.image;
}

void parse_drive_table(Machine& m, const std::string& text, const std::string& file) {
  int n = 0;
  struct stat images[26] = {};  // the files of the image drives so far, by drive
  for (const std::string& line : lines_of(text)) {
    n++;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    std::string where = file + ":" + std::to_string(n);
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(t[0])));
    if (t.size() < 4 || letter < 'A' || letter > 'Z' || t[1] != ':' ||
        (t[2] != ' ' && t[2] != '\t'))
      fatal(where + ": expected a drive letter, a colon, blanks and a host path: " + t);
    std::string host = trim(t.substr(2));
    // Options before the path: "--partition N", a partition of a disk image;
    // "--at FIRST+SECTORS[+GUID]", where that partition lay when it was
    // mounted; "--whole-disk", the volume at the disk's first sector;
    // "--codepage N", the code page of an image's 8.3 names (850 or 437).
    int partition = 0, codepage = 850;
    std::string place;
    while (host.compare(0, 2, "--") == 0) {
      size_t sp = host.find_first_of(" \t");
      std::string option = host.substr(0, sp);
      if (option == "--whole-disk" && partition == 0) {
        partition = -1;
        host = sp == std::string::npos ? "" : trim(host.substr(sp));
        continue;
      }
      size_t at = sp == std::string::npos ? sp : host.find_first_not_of(" \t", sp);
      size_t end = at == std::string::npos ? at : host.find_first_of(" \t", at);
      std::string number = at == std::string::npos ? "" : host.substr(at, end - at);
      bool digits = !number.empty() && number.size() <= 3 &&
                    number.find_first_not_of("0123456789") == std::string::npos;
      int value = digits ? std::stoi(number) : 0;
      if (option == "--partition" && value > 0 && partition == 0)
        partition = value;
      else if (option == "--codepage" && (value == 850 || value == 437))
        codepage = value;
      else if (option == "--at" && !number.empty() && number.size() < 80 &&
               number.find_first_not_of("0123456789+-ABCDEF") == std::string::npos)
        place = number;
      else
        fatal(where + ": " + option + " takes " +
              (option == "--codepage" ? "850 or 437"
               : option == "--at"     ? "a partition's first sector, sectors and GUID"
                                      : "a partition number from 1 on") +
              ": " + t);
      host = end == std::string::npos ? "" : trim(host.substr(end));
    }
    if (host.empty() || host[0] != '/') fatal(where + ": the host path must be absolute: " + host);
    int d = letter - 'A';
    if (m.slots[d].present) fatal(where + ": drive " + std::string(1, letter) + ": is given twice");
    set_drive(m, d, host, where);
    m.slots[d].partition = partition;
    m.slots[d].codepage = codepage;
    m.slots[d].place = place;
    if (partition != 0 && m.slots[d].missing.empty() && !m.slots[d].image)
      fatal(where + ": drive " + std::string(1, letter) + ": --partition names a partition of " +
            "a disk image, and " + host + " is a folder");
    // One volume is one drive, however its path is spelt: two drives of one
    // image only on two partitions of it.
    if (m.slots[d].image && ::stat(host.c_str(), &images[d]) == 0) {
      for (int o = 0; o < 26; o++)
        if (o != d && m.slots[o].present && m.slots[o].image &&
            images[o].st_dev == images[d].st_dev && images[o].st_ino == images[d].st_ino &&
            (m.slots[o].partition == partition || m.slots[o].partition <= 0 || partition <= 0))
          fatal(where + ": drive " + std::string(1, letter) + ": " + host +
                (partition > 0 ? " partition " + std::to_string(partition) : std::string()) +
                " is the image of drive " + std::string(1, static_cast<char>('A' + o)) +
                ": already");
    }
  }
}

void mount_drive(int d, const std::string& host, int partition, int codepage) {
  Machine& m = machine();
  std::string drive = std::string(1, static_cast<char>('A' + d)) + ":";
  if (m.slots[d].present) {
    struct stat st;
    if (::stat((m.home + "/drives").c_str(), &st) != 0)
      fatal("drive " + drive +
            " is a default drive (there is no drive table yet); branchkit unmount " + drive +
            " frees it");
    fatal("drive " + drive + " is in the table already (" + resolve(m.slots[d]) + ")");
  }
  if (host.empty()) fatal("no host path given");
  char cwd[4096];
  if (host[0] != '/' && ::getcwd(cwd, sizeof cwd) == nullptr)
    fatal(host + ": a relative path needs the working directory, which cannot be read: " +
          strerror(errno));
  std::string where = host[0] == '/' ? host : absolute(cwd, host);
  // The table holds a path to the end of its line, without the blanks
  // around it: a path that would read back as another cannot be stored.
  if (where.find_first_of("\n\r") != std::string::npos || where != trim(where))
    fatal(host +
          ": a path with a line break or a blank at its end cannot stand in the drive table");
  struct stat st;
  if (::stat(where.c_str(), &st) != 0)
    fatal(
        host + ": " +
        (errno == ENOENT ? std::string("there is no such folder or image file") : strerror(errno)));
  bool image = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
  if (!S_ISDIR(st.st_mode) && !image)
    fatal(host + " is neither a folder, an image file nor a block device");
  if (partition != 0 && !image)
    fatal(host + " is a folder; --partition and --whole-disk name volumes of a disk image");
  // One volume is one drive: two drives on one volume would each cache its
  // FAT and directories and overwrite what the other wrote. Two partitions
  // of one disk are two volumes.
  for (int o = 0; o < 26; o++) {
    struct stat ost;
    const DriveSlot& other = m.slots[o];
    if (image && other.present && other.image && ::stat(other.host.c_str(), &ost) == 0 &&
        ost.st_dev == st.st_dev && ost.st_ino == st.st_ino &&
        (other.partition == partition || other.partition <= 0 || partition <= 0))
      fatal(host + " is drive " + std::string(1, static_cast<char>('A' + o)) + ": already; " +
            (partition <= 0 && other.partition <= 0
                 ? "an image can be one drive only"
                 : "a volume can be one drive only (name each partition of a disk with "
                   "--partition N)"));
  }
  auto line = [&](const std::string& place) {
    return drive + " " + (partition > 0 ? "--partition " + std::to_string(partition) + " " : "") +
           (place.empty() ? "" : "--at " + place + " ") + (partition < 0 ? "--whole-disk " : "") +
           (codepage != 850 ? "--codepage " + std::to_string(codepage) + " " : "") + where + "\n";
  };
  std::string text = table_text(m) + line("");
  Machine check;
  parse_drive_table(check, text, m.home + "/drives");
  // An image must be a FAT volume that can be read. A partition named by
  // its number is kept with where it lies, so that a later table that
  // gives the number to another partition is found out.
  if (check.slots[d].image) {
    std::unique_ptr<Drive> opened = checked(
        open_fat_drive(check.slots[d].host, check.slots[d].partition, check.slots[d].codepage));
    opened->open_root();
    if (partition > 0) text = table_text(m) + line(opened->place());
  }
  write_table(m, text);
  // A folder mounted around the one this run started in, nearer to it than
  // every other drive's root, is the drive that folder lies in from now on:
  // the next run from there picks its drive and directory afresh instead of
  // going on from the state this run found.
  std::string root = S_ISDIR(st.st_mode) ? physical(where) : "";
  bool nearest = !root.empty() && holds(root, m.start);
  for (int o = 0; nearest && o < 26; o++)
    if (m.slots[o].present && !m.slots[o].image) {
      const std::string& other = resolve(m.slots[o]);
      nearest = other.size() < root.size() || !holds(other, m.start);
    }
  if (nearest) m.start.clear();
}

void unmount_drive(int d) {
  Machine& m = machine();
  if (!m.slots[d].present)
    fatal("drive " + std::string(1, static_cast<char>('A' + d)) + ": is not in the table");
  std::string text;
  for (const std::string& line : lines_of(table_text(m)))
    if (!names_drive(line, d)) text += line + "\n";
  write_table(m, text);
}

}  // namespace dos::detail
