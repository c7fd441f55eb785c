// What the image fuzz targets do with a drive (fat_fuzz.cpp, exfat_fuzz.cpp):
// the input written as an image file, every directory walked and every file
// read, and the volume written to: directories and files made, grown, cut
// back and removed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive.h"

namespace fuzzing {

using namespace dos::detail;

inline std::string image_path() {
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

inline bool write_image(const std::string& path, const uint8_t* data, size_t size) {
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

inline std::string read_all(Stream& s, size_t limit) {
  std::string r;
  char buf[1000];
  long n;
  while (r.size() < limit && (n = s.read(r.size(), buf, sizeof buf)) > 0)
    r.append(buf, static_cast<size_t>(n));
  return r;
}

// Lists every directory (up to a bound) and reads the head of every file.
inline void walk(Drive& drive, std::shared_ptr<Dir> root) {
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
inline long first_file(const Dir& d) {
  for (size_t i = 0; i < d.entries.size(); i++)
    if (!d.entries[i].gone && !(d.entries[i].attrib & 0x18)) return static_cast<long>(i);
  return -1;
}

inline long find(const Dir& d, const char* name) {
  for (size_t i = 0; i < d.entries.size(); i++)
    if (!d.entries[i].gone && std::string(d.entries[i].name) == name) return static_cast<long>(i);
  return -1;
}

inline void writes(Drive& drive, std::shared_ptr<Dir> root) {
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

// Opens the image, walks it and writes to it (the writes first with flag
// bit 5), and ends the run; a damaged image ends in the drive's fault.
inline void exercise(const std::string& path, bool writes_first) {
  auto drive = open_fat_drive(path);
  if (auto root = drive->open_root()) {
    if (writes_first) writes(*drive, root);
    walk(*drive, root);
    if (!writes_first) writes(*drive, root);
  }
  drive->finish();
  if (getenv("FAT_FUZZ_VERBOSE"))
    fprintf(stderr, "%s\n",
            drive->fault().empty() ? "walked and written" : ("fault: " + drive->fault()).c_str());
}

}  // namespace fuzzing
