// libFuzzer target for FAT image drives: the input becomes an image file,
// which is opened, walked (every directory listed, every file read) and
// written to (directories and files made, grown, truncated and removed).
// The first write checks the whole volume first; with flag bit 5 the
// writes come before the walk, so that the check meets damage the walk
// would have met first. A damaged image must end in fatal(), never in a
// crash or a hang; here fatal() throws so that the run goes on with the
// next input.
//
// Input: one byte of flags, then the image. When the low five bits of the
// flags give 2^k bytes more than the image has, the file is extended with
// zeros (sparse) to that size, so a small seed can stand for a large
// FAT16 or FAT32 volume whose data area is mostly empty.
//
// FAT_FUZZ_VERBOSE=1 in the environment tells how each input ended.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/drive.h"

using namespace dos::detail;

namespace {

std::string image_path() {
  static std::string path = [] {
    const char* dir = getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/fat_fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) abort();
    close(fd);
    std::string p = buf.data();
    static std::string for_exit = p;
    atexit([] { unlink(for_exit.c_str()); });
    return p;
  }();
  return path;
}

bool write_image(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  bool ok = true;
  if (size > 0) {
    uint8_t flags = data[0];
    data++;
    size--;
    ok = write(fd, data, size) == static_cast<ssize_t>(size);
    unsigned k = flags & 31;
    if (ok && k >= 10 && k <= 28 && (uint64_t{1} << k) > size)
      ok = ftruncate(fd, static_cast<off_t>(uint64_t{1} << k)) == 0;
  }
  close(fd);
  return ok;
}

std::string read_all(Stream& s, size_t limit) {
  std::string r;
  char buf[1000];
  long n;
  while (r.size() < limit && (n = s.read(r.size(), buf, sizeof buf)) > 0)
    r.append(buf, static_cast<size_t>(n));
  return r;
}

// Lists every directory (up to a bound) and reads the head of every file.
void walk(Drive& drive, std::shared_ptr<Dir> root) {
  std::vector<std::shared_ptr<Dir>> todo{root};
  int dirs = 0;
  while (!todo.empty() && dirs++ < 300) {
    auto d = todo.back();
    todo.pop_back();
    for (size_t i = 0; i < d->entries.size(); i++) {
      const Entry& e = d->entries[i];
      if (e.attrib & 0x08) continue;
      if (e.attrib & 0x10) {
        if (auto s = drive.open_dir(*d, i)) {
          s->path = d->path + "\\" + e.name;
          todo.push_back(s);
        }
      } else if (auto f = drive.open_file(*d, i, OpenMode::read)) {
        read_all(*f, 64 * 1024);
        f->close();
      }
    }
  }
}

// The first plain file of a directory, or -1.
long first_file(const Dir& d) {
  for (size_t i = 0; i < d.entries.size(); i++)
    if (!d.entries[i].gone && !(d.entries[i].attrib & 0x18)) return static_cast<long>(i);
  return -1;
}

long find(const Dir& d, const char* name) {
  for (size_t i = 0; i < d.entries.size(); i++)
    if (!d.entries[i].gone && std::string(d.entries[i].name) == name) return static_cast<long>(i);
  return -1;
}

void writes(Drive& drive, std::shared_ptr<Dir> root) {
  static const std::string data(9000, 'z');
  // A file that exists: overwritten, grown, then cut back.
  long f = first_file(*root);
  if (f >= 0) {
    if (auto s = drive.open_file(*root, static_cast<size_t>(f), OpenMode::update)) {
      s->write(10, data.data(), 100);
      s->write(s->size() + 700, data.data(), 3000);
      s->sync();
      s->close();
    }
    if (auto s = drive.open_file(*root, static_cast<size_t>(f), OpenMode::truncate)) {
      s->write(0, data.data(), 5);
      s->close();
    }
  }
  // A new directory with enough files to grow it, then all of it removed.
  if (drive.make_dir(*root, "FUZZDIR") == 0) {
    long di = find(*root, "FUZZDIR");
    if (di >= 0) {
      if (auto d = drive.open_dir(*root, static_cast<size_t>(di))) {
        d->path = "\\FUZZDIR";
        for (int k = 0; k < 20; k++) {
          std::string name = "F" + std::to_string(k) + ".BIN";
          if (auto s = drive.create_file(*d, name.c_str())) {
            s->write(0, data.data(), static_cast<size_t>(k) * 450);
            s->close();
          }
        }
        for (size_t i = 2; i < d->entries.size(); i++) drive.remove_file(*d, i);
        drive.remove_dir(*root, static_cast<size_t>(di));
      }
    }
  }
  if (auto s = drive.create_file(*root, "NEW.TXT")) {
    s->write(0, data.data(), data.size());
    s->close();
  }
  f = first_file(*root);
  if (f >= 0) drive.remove_file(*root, static_cast<size_t>(f));
  dos::dfree df;
  drive.get_dfree(df);
  dos::fatinfo fi;
  drive.get_fatinfo(fi);
  drive.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = image_path();
  if (!write_image(path, data, size)) return 0;
  bool writes_first = size > 0 && (data[0] & 0x20);
  auto drive = open_fat_drive(path);
  if (auto root = drive->open_root()) {
    if (writes_first) writes(*drive, root);
    walk(*drive, root);
    if (!writes_first) writes(*drive, root);
  }
  drive->finish();
  if (!drive->fault().empty()) {
    // A damaged image, reported: what it should come to.
    if (getenv("FAT_FUZZ_VERBOSE")) fprintf(stderr, "fault: %s\n", drive->fault().c_str());
    return 0;
  }
  if (getenv("FAT_FUZZ_VERBOSE")) fprintf(stderr, "walked and written\n");
  return 0;
}
