// Damaged FAT images, made from sound ones (mkfs.fat and mtools) with a few
// bytes changed. Every utility that writes refuses before its first write:
// a message naming the image, the file and the fault, exit code 2, and the
// image byte for byte as it was. Those that only read answer as on a sound
// image, or report the damage, and never abort. A read-only walk through a
// directory holding two entries of one name goes into each of them. An
// image that another program changes while a run holds it (mtools takes no
// lock) is not written to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

const std::string kWhen = "2000-01-02 00:15:00";  // shows as 01-02-00 12:15A

using harness::poke;

std::string le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A FAT12 image as A:, beside the host folder C:, holding
//   WORK\A.TXT  WORK\SUB\B.TXT  KEEP.TXT  T2.TXT  BIG.DAT (four clusters)
// with the means to change its bytes where a fault is wanted.
struct Image : harness::Disk {
  Image() : Disk(true, "-F 12 -C", 1440) {
    md("WORK", kWhen);
    put("WORK/A.TXT", "alpha", kWhen);
    md("WORK/SUB", kWhen);
    put("WORK/SUB/B.TXT", "bravo", kWhen);
    put("KEEP.TXT", "keep", kWhen);
    put("T2.TXT", "t2", kWhen);
    put("BIG.DAT", std::string(2000, 'b'), kWhen);
  }

  std::string raw() const { return harness::read_file(img); }
  uint32_t u16(uint64_t off) const {
    std::string b = raw().substr(off, 2);
    return static_cast<uint8_t>(b[0]) | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8;
  }
  // The image's layout, from its boot sector: 512-byte sectors and clusters.
  uint64_t fat() const { return uint64_t{u16(14)} * 512; }
  uint64_t fat_bytes() const { return uint64_t{u16(22)} * 512; }
  uint64_t root() const { return fat() + 2 * fat_bytes(); }
  uint64_t data() const { return root() + uint64_t{u16(17)} * 32; }
  uint64_t cluster_at(uint32_t c) const { return data() + uint64_t{c - 2} * 512; }

  // The byte offset of the 8.3 slot of a path ("WORK/SUB"), each directory
  // looked through in its first cluster, which is all these small ones hold.
  uint64_t slot(const std::string& path) const {
    std::string img_bytes = raw();
    uint64_t dir = root();
    size_t at = 0;
    for (;;) {
      size_t slash = path.find('/', at);
      std::string part =
          path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
      std::string name(11, ' ');
      size_t dot = part.find('.');
      name.replace(0, std::min(dot, part.size()), part.substr(0, dot));
      if (dot != std::string::npos) name.replace(8, part.size() - dot - 1, part.substr(dot + 1));
      uint64_t found = 0;
      for (uint64_t s = dir; s < dir + 512 && !found; s += 32)
        if (img_bytes.compare(s, 11, name) == 0) found = s;
      EXPECT_NE(found, 0u) << path;
      if (slash == std::string::npos || !found) return found;
      dir = cluster_at(u16(found + 26));
      at = slash + 1;
    }
  }
  uint32_t cluster(const std::string& path) const { return u16(slot(path) + 26); }
  void set_cluster(const std::string& path, uint32_t c) { poke(img, slot(path) + 26, le(c, 2)); }
  // Sets FAT12 entry c to v in both copies.
  void set_fat(uint32_t c, uint32_t v) {
    uint64_t off = c + c / 2;
    for (uint64_t copy : {fat(), fat() + fat_bytes()}) {
      uint32_t old = u16(copy + off);
      uint32_t now = c & 1 ? (old & 0x000F) | (v << 4) : (old & 0xF000) | (v & 0xFFF);
      poke(img, copy + off, le(now, 2));
    }
  }
};

// The damage, each done to a fresh image, and what the check says of it;
// whether a walk through the tree meets it too.
template <class Disk>
struct Fault {
  const char* name;
  std::function<void(Disk&)> make;
  std::string fault;
  bool walk_meets = false;
};
using Damage = Fault<Image>;

const Damage kDamage[] = {
    {"two_files_one_chain", [](Image& im) { im.set_cluster("T2.TXT", im.cluster("KEEP.TXT")); },
     "file \\T2.TXT is cross-linked with file \\KEEP.TXT"},
    {"file_in_a_directory", [](Image& im) { im.set_cluster("T2.TXT", im.cluster("WORK/SUB")); },
     "directory \\WORK\\SUB is cross-linked with file \\T2.TXT"},
    {"duplicate_name", [](Image& im) { poke(im.img, im.slot("T2.TXT"), "KEEP    TXT"); },
     "directory \\ holds two entries named KEEP.TXT"},
    // Bytes that show alike: lower case shows as upper case.
    {"duplicate_name_unlike_bytes",
     [](Image& im) { poke(im.img, im.slot("T2.TXT"), "keep    txt"); },
     "directory \\ holds two entries named KEEP.TXT"},
    {"chain_into_a_free_cluster", [](Image& im) { im.set_fat(im.cluster("BIG.DAT") + 1, 0); },
     "file \\BIG.DAT has a cluster chain that runs into a free cluster"},
    {"chain_past_the_end", [](Image& im) { im.set_fat(im.cluster("BIG.DAT"), 0xF00); },
     "file \\BIG.DAT has a cluster chain that runs past the end of the disk"},
    {"chain_loops", [](Image& im) { im.set_fat(im.cluster("BIG.DAT") + 2, im.cluster("BIG.DAT")); },
     "file \\BIG.DAT has a cluster chain that loops"},
    {"file_longer_than_its_chain",
     [](Image& im) { poke(im.img, im.slot("KEEP.TXT") + 28, le(513, 4)); },
     "file \\KEEP.TXT is longer than its clusters"},
    {"directory_without_dot_entries",
     [](Image& im) { poke(im.img, im.cluster_at(im.cluster("WORK/SUB")), "X"); },
     "directory \\WORK\\SUB lacks its . and .. entries", true},
};

// A writing utility's run, up to its first write; the run starts in A:\WORK.
struct Writer {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;  // what it shows before it would write
};

const Writer kWriters[] = {
    {"sweep", "sweep", {"A.TXT", "/a"}, "", "\nA        TXT       5 01-02-00 12:15A "},
    {"sweep_asked",
     "sweep",
     {"A.TXT"},
     "y",
     "\nA        TXT       5 01-02-00 12:15A \nDelete (Y/N/A/Q)? y"},
    {"raze",
     "raze",
     {"\\WORK"},
     "Y",
     "Entire subdirectory A:\\WORK will be removed.\nAre you sure (Y/N)? Y\n"
     "Deleting A:\\WORK\\A.TXT\n"},
    {"clear", "clear", {"A.TXT"}, "", ""},
    {"clear_three_passes", "clear", {"A.TXT", "/a"}, "", "Using advanced clearing method...\n"},
    {"scatter", "scatter", {"A.TXT"}, "", "\nExpanding: A.TXT\n"},
    {"burrow", "burrow", {"NEW\\DEEP"}, "", ""},
    {"burrow_into", "burrow", {"NEW\\DEEP", "/c"}, "", ""},
};

struct Case {
  const Damage* damage;
  const Writer* writer;
};

std::vector<Case> all_cases() {
  std::vector<Case> v;
  for (const Damage& d : kDamage)
    for (const Writer& w : kWriters) v.push_back({&d, &w});
  return v;
}

struct Refused : testing::TestWithParam<Case> {};

TEST_P(Refused, BeforeTheFirstWrite) {
  const Case& c = GetParam();
  Image im;
  c.damage->make(im);
  im.use("A:\\WORK");
  std::string before = im.raw();
  Result r = im.run(c.writer->program, c.writer->args, c.writer->keys);
  EXPECT_EQ(r.out, c.writer->out);
  EXPECT_EQ(r.err, std::string(c.writer->program) + ": " + im.img + ": " + c.damage->fault +
                       "; nothing was written (fsck.fat can repair the image)\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(im.raw() == before) << "the image changed";
}

// A run that wrote leaves a record of the image as it left it, and the next
// run that finds the image so needs no check of its own; damage made after
// it, by any means, changes the image and the record no longer fits: the
// whole check runs again, and refuses before the first write.
TEST(Refused, DamageAfterACleanRun) {
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    Image im;
    im.use("A:\\");
    Result made = im.run("burrow", {"MADE"});
    ASSERT_EQ(made.code, 0) << made.err;
    std::string record = harness::read_file(im.m.home() + "/volumes");
    EXPECT_EQ(record.rfind("A v4 ", 0), 0u) << record;
    // Found as it was left: the record stands, and a second run writes.
    Result again = im.run("burrow", {"AGAIN"});
    ASSERT_EQ(again.code, 0) << again.err;
    d.make(im);
    im.use("A:\\WORK");
    std::string before = im.raw();
    Result r = im.run("sweep", {"*.TXT", "/a"});
    EXPECT_EQ(r.err, "sweep: " + im.img + ": " + d.fault +
                         "; nothing was written (fsck.fat can repair the image)\n");
    EXPECT_EQ(r.code, 2);
    EXPECT_TRUE(im.raw() == before) << "the image changed";
  }
}

// On a file system of whole-second times (ext4 with 128-byte inodes, as an
// image kept on a FAT stick or some network shares has), another program's
// write in the same second as a run's last one leaves the image's times as
// they were: the record made by that run must not cover it. The run that
// finds the image changed so checks it through and refuses, the file the
// damage points at untouched.
TEST(Refused, ChangeInTheSameSecondOnAWholeSecondClock) {
  Image im;
  std::string mnt = im.m.path("e4");
  harness::WholeSecondMount e4(mnt);
  if (!e4.mounted()) GTEST_SKIP() << "no loop mounts here";
  std::string moved = mnt + "/a.img";
  ASSERT_EQ(harness::sh("cp " + q(im.img) + " " + q(moved)), 0);
  std::string table = harness::read_file(im.m.home() + "/drives");
  table.replace(table.find(im.img), im.img.size(), moved);
  im.m.drives_file(table);
  im.img = moved;
  im.use("A:\\");
  for (int attempt = 0; attempt < 5; attempt++) {
    SCOPED_TRACE(attempt);
    // At the start of a second, so that the run and the change after it
    // fall within one.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    usleep(static_cast<useconds_t>((1000000000 - now.tv_nsec) / 1000 + 20000));
    time_t second = time(nullptr);
    Result made = im.run("burrow", {"D" + std::to_string(attempt)});
    ASSERT_EQ(made.code, 0) << made.err;
    uint32_t own = im.cluster("T2.TXT");
    im.set_cluster("T2.TXT", im.cluster("KEEP.TXT"));
    if (time(nullptr) != second) {
      im.set_cluster("T2.TXT", own);
      continue;  // the second turned before the change: try again
    }
    Result r = im.run("clear", {"T2.TXT"});
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cross-linked"), std::string::npos) << r.err;
    EXPECT_EQ(im.get("KEEP.TXT"), "keep");
    return;
  }
  FAIL() << "no run and change fell within one second";
}

// The record is only a cache: one far too long to be a record is not read
// through, and is written anew; one that cannot be saved (a folder in its
// place) costs a line on standard error, and the run's work stands.
TEST(Refused, RecordTooLongOrUnsaveable) {
  Image im;
  im.use("A:\\");
  std::string file = im.m.home() + "/volumes";
  harness::write_file(file, "A " + std::string(1 << 20, 'x') + "\n");
  Result r = im.run("burrow", {"ONE"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::read_file(file).rfind("A v4 ", 0), 0u);
  EXPECT_LT(harness::read_file(file).size(), 200u);
  ASSERT_EQ(harness::sh("rm " + q(file) + " && mkdir " + q(file)), 0);
  r = im.run("burrow", {"TWO"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "burrow: cannot save the record of the images in " + file +
                       " (Is a directory); the next run that writes to them checks them whole "
                       "first\n");
  EXPECT_EQ(
      im.listing(),
      "BIG.DAT\nKEEP.TXT\nONE/\nT2.TXT\nTWO/\nWORK/\nWORK/A.TXT\nWORK/SUB/\nWORK/SUB/B.TXT\n");
  im.expect_clean();
}

// The record is held to the FAT too: a FAT changed while the file's times
// were made to fit the record again (as a clock set back could) is found
// by its digest, and the whole check runs.
TEST(Refused, FatChangedUnderTheRecord) {
  Image im;
  im.use("A:\\");
  ASSERT_EQ(im.run("burrow", {"MADE"}).code, 0);
  std::string file = im.m.home() + "/volumes";
  std::string record = harness::read_file(file);
  im.set_cluster("T2.TXT", im.cluster("KEEP.TXT"));
  im.set_fat(im.cluster("BIG.DAT") + 3, 0);  // the FAT itself changes too
  // The record's times made those of the image as it is now.
  std::istringstream words(record);
  std::vector<std::string> w;
  for (std::string s; words >> s;) w.push_back(s);
  ASSERT_EQ(w.size(), 9u) << record;
  std::string times = harness::sh_out("stat -c '%.9Y %.9Z' " + q(im.img));
  std::istringstream tw(times);
  tw >> w[5] >> w[6];
  std::string fitted = w[0];
  for (size_t k = 1; k < w.size(); k++) fitted += " " + w[k];
  harness::write_file(file, fitted + "\n");
  im.use("A:\\WORK");
  std::string before = im.raw();
  Result r = im.run("sweep", {"*.TXT", "/a"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  EXPECT_TRUE(im.raw() == before) << "the image changed";
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.damage->name) + "_" + info.param.writer->name;
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.damage->name << " " << c.writer->name; }

INSTANTIATE_TEST_SUITE_P(Images, Refused, testing::ValuesIn(all_cases()), case_name);

// The utilities that only read go on over the same damage: they answer
// where no chain they follow is at fault, and report the damage a walk
// meets as it meets it.
struct Readers : testing::TestWithParam<Damage> {};

TEST_P(Readers, AnswerOrReport) {
  const Damage& d = GetParam();
  Image im;
  d.make(im);
  im.use("A:\\");
  std::string before = im.raw();
  const std::pair<const char*, const char*> runs[] = {
      {"roster", "*.TXT"}, {"size", "."}, {"hop", "SUB"}};
  for (const auto& [program, arg] : runs) {
    SCOPED_TRACE(program);
    Result r = im.run(program, {arg});
    EXPECT_EQ(r.err,
              d.walk_meets ? std::string(program) + ": " + im.img + ": " + d.fault + "\n" : "");
    EXPECT_EQ(r.code, d.walk_meets ? 2 : 0);
  }
  EXPECT_TRUE(im.raw() == before) << "the image changed";
}

std::string damage_name(const testing::TestParamInfo<Damage>& info) { return info.param.name; }
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

INSTANTIATE_TEST_SUITE_P(Images, Readers, testing::ValuesIn(kDamage), damage_name);

// ---------------------------------------------------------------------------
// The same check on the other kinds of volume: FAT16 and FAT32 (cluster
// numbers of 16 and 28 bits, a FAT32 root that is a chain of its own), and
// a FAT16 volume as the partition of an MBR disk, its damage behind the
// partition table. The damage is made in the FAT, in the first cluster of a
// directory, or in a slot found by its 8.3 name, with the chains as mshowfat
// gives them.

struct Kind {
  const char* name;
  const char* mkfs;
  int kib;
  int bits;
  bool partitioned;
};

const Kind kKinds[] = {
    {"fat16", "-F 16 -C", 16384, 16, false},
    {"fat32", "-F 32 -C", 40000, 32, false},
    {"fat16_partition", "-F 16 -C", 16384, 16, true},
};

// A volume holding
//   WORK\A.TXT  LATER\INNER\X.TXT  KEEP.TXT  T2.TXT  BIG.DAT (three or more clusters)
// and the means to damage it, then to put it into a partitioned disk.
struct Volume : harness::Disk {
  const Kind& kind;
  explicit Volume(const Kind& k) : Disk(true, k.mkfs, k.kib), kind(k) {
    md("WORK", kWhen);
    put("WORK/A.TXT", "alpha", kWhen);
    md("LATER", kWhen);
    md("LATER/INNER", kWhen);
    put("LATER/INNER/X.TXT", "x", kWhen);
    put("KEEP.TXT", "keep", kWhen);
    put("T2.TXT", "t2", kWhen);
    put("BIG.DAT", std::string(3 * 4096, 'b'), kWhen);
  }
  // A little-endian field of n bytes of the boot sector.
  uint32_t at(uint64_t off, int n) const {
    uint8_t b[4] = {};
    int fd = open(img.c_str(), O_RDONLY);
    EXPECT_EQ(pread(fd, b, static_cast<size_t>(n), static_cast<off_t>(off)), n);
    close(fd);
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | b[i];
    return v;
  }
  uint64_t bps() const { return at(11, 2); }
  uint64_t fat() const { return at(14, 2) * bps(); }
  uint64_t fat_bytes() const { return (at(22, 2) ? at(22, 2) : at(36, 4)) * bps(); }
  uint64_t cluster_at(uint32_t c) const {
    uint64_t root = (at(17, 2) * 32 + bps() - 1) / bps() * bps();
    return fat() + at(16, 1) * fat_bytes() + root + uint64_t{c - 2} * at(13, 1) * bps();
  }
  // The clusters of a file or directory, as mshowfat lists them ("<9-11>").
  std::vector<uint32_t> chain(const std::string& rel) const {
    std::string out = harness::sh_out("mshowfat -i " + q(img) + " " + img_path(rel));
    std::vector<uint32_t> v;
    for (size_t lt = out.find('<'); lt != std::string::npos; lt = out.find('<', lt + 1)) {
      uint32_t from = static_cast<uint32_t>(std::stoul(out.substr(lt + 1)));
      size_t dash = out.find('-', lt), gt = out.find('>', lt);
      uint32_t to = dash < gt ? static_cast<uint32_t>(std::stoul(out.substr(dash + 1))) : from;
      for (uint32_t c = from; c <= to; c++) v.push_back(c);
    }
    EXPECT_FALSE(v.empty()) << rel;
    return v;
  }
  // The slot of an 8.3 name, each name here being on the volume once.
  uint64_t slot(const std::string& name11) const {
    size_t off = harness::read_file(img).find(name11);
    EXPECT_NE(off, std::string::npos) << name11;
    return off;
  }
  void set_fat(uint32_t c, uint32_t v) {
    for (uint64_t copy : {fat(), fat() + fat_bytes()})
      poke(img, copy + uint64_t{c} * (kind.bits / 8), le(v, kind.bits / 8));
  }
  void set_start(const std::string& name11, uint32_t c) {
    poke(img, slot(name11) + 26, le(c & 0xFFFF, 2));
    if (kind.bits == 32) poke(img, slot(name11) + 20, le(c >> 16, 2));
  }
  // An mtools command, "IMG" standing for the image.
  void mtools_here(std::string command) const {
    command.replace(command.find("IMG"), 3, q(img));
    harness::mtools(command);
  }
  // The volume becomes the FAT partition of a disk: 1 MiB of table ahead.
  void partition() {
    std::string vol = m.path("vol.img");
    ASSERT_EQ(rename(img.c_str(), vol.c_str()), 0);
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x06;
    mbr.replace(446 + 8, 4, le(2048, 4));
    mbr.replace(446 + 12, 4, le(static_cast<uint32_t>(kind.kib * 2), 4));
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    harness::write_file(img, mbr);
    ASSERT_EQ(harness::sh("dd if=" + q(vol) + " of=" + q(img) +
                          " bs=64K seek=16 conv=sparse,notrunc status=none && rm " + q(vol)),
              0);
  }
};

std::string sparse_bytes(const std::string& path);  // below, with the absurd FAT

using Harm = Fault<Volume>;

const Harm kHarm[] = {
    {"chain_into_another_file",
     [](Volume& v) { v.set_fat(v.chain("BIG.DAT")[1], v.chain("KEEP.TXT")[0]); },
     "file \\BIG.DAT is cross-linked with file \\KEEP.TXT"},
    {"file_in_a_directory_not_read",
     [](Volume& v) { v.set_start("T2      TXT", v.chain("LATER/INNER")[0]); },
     "directory \\LATER\\INNER is cross-linked with file \\T2.TXT"},
    {"chain_into_a_bad_cluster",
     [](Volume& v) { v.set_fat(v.chain("BIG.DAT")[1], v.kind.bits == 32 ? 0x0FFFFFF7 : 0xFFF7); },
     "file \\BIG.DAT has a cluster chain that runs into a bad cluster"},
    {"chain_into_a_reserved_cluster",
     [](Volume& v) { v.set_fat(v.chain("BIG.DAT")[1], v.kind.bits == 32 ? 0x0FFFFFF0 : 0xFFF0); },
     "file \\BIG.DAT has a cluster chain that runs into a reserved cluster"},
    {"duplicate_name", [](Volume& v) { poke(v.img, v.slot("T2      TXT"), "KEEP    TXT"); },
     "directory \\ holds two entries named KEEP.TXT"},
    {"directory_without_dot_entries",
     [](Volume& v) { poke(v.img, v.cluster_at(v.chain("LATER/INNER")[0]), "X"); },
     "directory \\LATER\\INNER lacks its . and .. entries", true},
};

struct KindCase {
  const Kind* kind;
  const Harm* harm;
};

struct EveryKind : testing::TestWithParam<KindCase> {};

TEST_P(EveryKind, WritersRefuseReadersGoOn) {
  const KindCase& c = GetParam();
  Volume v(*c.kind);
  c.harm->make(v);
  if (c.kind->partitioned) v.partition();
  std::string before = sparse_bytes(v.img);
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    v.use("A:\\WORK");
    Result r = v.run(w.program, w.args, w.keys);
    EXPECT_EQ(r.out, w.out);
    // On a partitioned disk fsck.fat must be pointed at the partition: on
    // the disk image itself it would read the disk's first sector.
    std::string repair = c.kind->partitioned
                             ? "fsck.fat can repair the volume of partition 1 on its own device "
                               "(losetup -P --show -f " +
                                   v.img +
                                   ", then fsck.fat on its p1), not on the disk image as "
                                   "a whole"
                             : "fsck.fat can repair the image";
    EXPECT_EQ(r.err, std::string(w.program) + ": " + v.img + ": " + c.harm->fault +
                         "; nothing was written (" + repair + ")\n");
    EXPECT_EQ(r.code, 2);
    ASSERT_TRUE(sparse_bytes(v.img) == before) << "the image changed";
  }
  const std::tuple<const char*, const char*, int> readers[] = {
      {"roster", "*.TXT", 0}, {"size", ".", 0}, {"hop", "NOWHERE", 1}};
  for (const auto& [program, arg, code] : readers) {
    SCOPED_TRACE(program);
    v.use("A:\\");
    Result r = v.run(program, {arg});
    bool met = c.harm->walk_meets;
    EXPECT_EQ(r.err, met ? std::string(program) + ": " + v.img + ": " + c.harm->fault + "\n" : "");
    EXPECT_EQ(r.code, met ? 2 : code);
  }
  EXPECT_TRUE(sparse_bytes(v.img) == before) << "the image changed";
}

std::vector<KindCase> kind_cases() {
  std::vector<KindCase> v;
  for (const Kind& k : kKinds)
    for (const Harm& h : kHarm) v.push_back({&k, &h});
  return v;
}
std::string kind_case_name(const testing::TestParamInfo<KindCase>& info) {
  return std::string(info.param.kind->name) + "_" + info.param.harm->name;
}
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.kind->name << " " << c.harm->name; }

INSTANTIATE_TEST_SUITE_P(Volumes, EveryKind, testing::ValuesIn(kind_cases()), kind_case_name);

// ---------------------------------------------------------------------------
// No false alarms: sound volumes as mkfs.fat and mtools make them, with what
// the check must pass over (long and non-ASCII names, deleted files and
// directories, a volume label, FAT32's free count marked unknown, a disk
// with no cluster free, a directory of a thousand files), let every writing
// utility do its work.

struct Sound {
  const char* name;
  const char* mkfs;
  int kib;
  std::function<void(Volume&)> fill;
  bool full = false;
};

void long_names(Volume& v) {
  v.mtools_here("mlabel -i IMG ::SOUND");
  v.md("WORK/Long Directory Name", kWhen);
  v.put("WORK/Long Directory Name/A file with a long name.txt", "long", kWhen);
  v.put("WORK/Long Directory Name/na\xc3\xafve caf\xc3\xa9.txt", "accents", kWhen);
  for (const char* gone : {"WORK/Deleted one.txt", "WORK/DEL2.TXT"}) {
    v.put(gone, "gone", kWhen);
    v.mtools_here(std::string("mdel -i IMG ") + v.img_path(gone));
  }
  v.md("WORK/GONE", kWhen);
  v.mtools_here("mrd -i IMG " + v.img_path("WORK/GONE"));
}

const Sound kSound[] = {
    {"fat16_long_names_deleted_entries_label", "-F 16 -C", 16384, long_names},
    {"fat32_free_count_unknown", "-F 32 -C", 40000,
     [](Volume& v) {
       long_names(v);
       poke(v.img, v.at(48, 2) * v.bps() + 488, le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4));
     }},
    {"fat12_full", "-F 12 -C", 360,
     [](Volume& v) {
       long free = harness::image_free(v.img);
       v.put("FILL.BIN", std::string(static_cast<size_t>(free), 'f'), kWhen);
     },
     true},
    {"fat16_a_thousand_files", "-F 16 -C", 16384,
     [](Volume& v) {
       std::string dir = v.m.path("many");
       harness::make_dirs(dir);
       for (int i = 0; i < 1000; i++)
         harness::write_file(dir + "/F" + std::to_string(i) + ".TXT", "");
       v.md("WORK/MANY", kWhen);
       harness::mtools("mcopy -i " + q(v.img) + " " + q(dir) + "/* " + v.img_path("WORK/MANY"));
     }},
};

struct SoundImages : testing::TestWithParam<Sound> {};

TEST_P(SoundImages, EveryWriterDoesItsWork) {
  const Sound& c = GetParam();
  Kind kind{c.name, c.mkfs, c.kib, c.mkfs[3] == '3' ? 32 : 16, false};
  Volume v(kind);
  c.fill(v);
  ASSERT_TRUE(harness::fsck_clean(v.img));
  std::string pristine = v.m.path("pristine.img");
  ASSERT_EQ(harness::sh("cp --sparse=always " + q(v.img) + " " + q(pristine)), 0);
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(harness::sh("cp --sparse=always " + q(pristine) + " " + q(v.img)), 0);
    v.use("A:\\WORK");
    Result r = v.run(w.program, w.args, w.keys);
    std::string program = w.program;
    // On the full disk BURROW says so by its exit code; SCATTER, which
    // cannot do its work there, by exit code 2 and a reason. CLEAR needs no
    // room: it overwrites what each file holds.
    bool failed = c.full && program == "scatter";
    bool said = failed || (c.full && program == "burrow");
    EXPECT_EQ(r.err.empty(), !said) << r.err;
    if (c.full && program == "burrow") {
      EXPECT_NE(r.err.find("the disk is full"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.code, c.full && program == "burrow" ? 1 : failed ? 2 : 0);
    // What each one does: files deleted, moved into their own directory,
    // or a path made. On the full disk nothing can be made.
    std::string names = v.listing();
    bool kept = program == "burrow" || (c.full && program == "scatter");
    EXPECT_EQ(names.find("WORK/A.TXT\n") != std::string::npos, kept) << names;
    if (program == "scatter") {
      EXPECT_EQ(names.find("WORK/A/A.TXT\n") != std::string::npos, !c.full) << names;
    }
    if (program == "burrow") {
      EXPECT_EQ(names.find("WORK/NEW/DEEP/\n") != std::string::npos, !c.full) << names;
    }
    v.expect_clean();
  }
}

std::string sound_name(const testing::TestParamInfo<Sound>& info) { return info.param.name; }
void PrintTo(const Sound& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Volumes, SoundImages, testing::ValuesIn(kSound), sound_name);

// ---------------------------------------------------------------------------
// A boot sector that claims a FAT larger than any volume can use, on a
// sparse file large enough to hold it: every utility says so, none aborts.

// A sparse file's size, and where it holds data with those bytes: two files
// compare equal when their bytes do, without reading the holes.
std::string sparse_bytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  off_t end = lseek(fd, 0, SEEK_END);
  std::string r = std::to_string(end);
  for (off_t at = lseek(fd, 0, SEEK_DATA); at >= 0 && at < end; at = lseek(fd, at, SEEK_DATA)) {
    off_t hole = lseek(fd, at, SEEK_HOLE);
    std::string run(static_cast<size_t>(hole - at), '\0');
    if (pread(fd, run.data(), run.size(), at) != static_cast<ssize_t>(run.size())) break;
    r += "@" + std::to_string(at) + ":" + run;
    at = hole;
  }
  close(fd);
  return r;
}

struct Refusal {
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::string out;
};

TEST(AbsurdFat, EveryUtilityReportsIt) {
  harness::Disk d(true, "-F 32 -C", 40000);
  d.put("KEEP.TXT", "keep", kWhen);
  // FAT32: 4 Mi sectors (2 GiB) a FAT copy, and sectors enough for both.
  uint32_t fat = 4u << 20;
  uint32_t total = 2 * fat + 32 + 80000;
  poke(d.img, 32, le(total, 4));
  poke(d.img, 36, le(fat, 4));
  ASSERT_EQ(truncate(d.img.c_str(), off_t{total} * 512), 0);
  std::string before = sparse_bytes(d.img);
  const Refusal runs[] = {
      {"roster", {"*.*"}, "", ""},
      {"size", {"."}, "", ""},
      {"hop", {"SUB"}, "", ""},
      {"sweep", {"*.TXT", "/a"}, "", ""},
      {"raze", {"\\WORK"}, "Y", ""},
      {"clear", {"KEEP.TXT"}, "", ""},
      {"scatter", {"KEEP.TXT"}, "", "\n"},
      {"burrow", {"NEW"}, "", ""},
  };
  for (const Refusal& c : runs) {
    SCOPED_TRACE(c.program);
    Result r = d.run(c.program, c.args, c.keys);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err,
              std::string(c.program) + ": " + d.img + ": FAT larger than any volume can use\n");
    EXPECT_EQ(r.code, 2);
  }
  EXPECT_TRUE(sparse_bytes(d.img) == before) << "the image changed";
}

// ---------------------------------------------------------------------------
// A FAT32 volume of 256 GB, sparse, as mkfs.fat makes it: ROSTER lists it
// reading only the part of the FAT it needs, far less than the 32 MiB FAT.

// Runs a program of the suite in the disk's host folder; its peak resident
// memory in KiB, or -1 if it did not exit 0. Its output goes to out.
// In a child process: runs a program of the suite in the disk's host folder,
// in the disk's machine.
[[noreturn]] void exec_program(const harness::Disk& d, const std::string& program,
                               const std::vector<std::string>& args) {
  if (chdir(d.host.c_str()) != 0) _exit(126);
  std::vector<std::string> env{"BRANCHKIT_HOME=" + d.m.home(), "HOME=" + d.m.home(), "TZ=UTC"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  std::vector<std::string> argv{harness::bindir() + "/" + program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ev, av;
  for (auto& e : env) ev.push_back(e.data());
  for (auto& a : argv) av.push_back(a.data());
  ev.push_back(nullptr);
  av.push_back(nullptr);
  execve(av[0], av.data(), ev.data());
  _exit(127);
}

long peak_kib(const harness::Disk& d, const std::string& program,
              const std::vector<std::string>& args, std::string* out) {
  std::string file = d.m.path("peak.out");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    exec_program(d, program, args);
  }
  int status = 0;
  struct rusage ru {};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return -1;
  *out = harness::read_file(file);
  return ru.ru_maxrss;
}

TEST(LargeImage, ListedInBoundedMemory) {
  harness::Disk d(true, "-F 12 -C", 1440);
  ASSERT_EQ(unlink(d.img.c_str()), 0);
  harness::write_file(d.img, "");
  ASSERT_EQ(truncate(d.img.c_str(), off_t{256} << 30), 0);
  ASSERT_EQ(harness::sh("mkfs.fat -F 32 -f 1 " + q(d.img) + " >/dev/null"), 0);
  d.md("SUB", kWhen);
  d.put("SUB/F.TXT", "far", kWhen);
  std::string out;
  long kib = peak_kib(d, "roster", {"*.TXT"}, &out);
  EXPECT_EQ(out,
            "\n Roster of A:\\\n Filespec:  \"*.TXT\"\n\n"
            "F        TXT       3 01-02-00 12:15A \\SUB\n      1 file(s)  3 bytes\n");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "memory is not measured under the sanitizers";
#endif
  EXPECT_GT(kib, 0);
  EXPECT_LT(kib, 16 * 1024);
}

// ---------------------------------------------------------------------------
// Two directories of one name (a damaged image can hold them): a walk that
// only reads goes into each of them as its search returns them, never twice
// into one.

TEST(DuplicateNames, ReadOnlyWalkEntersEachOfThem) {
  Image im;
  im.md("SUB1", kWhen);
  im.put("SUB1/X.TXT", "x", kWhen);
  im.md("SUB2", kWhen);
  im.put("SUB2/Y.TXT", "yy", kWhen);
  poke(im.img, im.slot("SUB2"), "SUB1       ");
  im.use("A:\\");
  Result r = im.run("roster", {"?.TXT"});
  EXPECT_EQ(r.out,
            "\n Roster of A:\\\n Filespec:  \"?.TXT\"\n\n"
            "A        TXT       5 01-02-00 12:15A \\WORK\n"
            "B        TXT       5 01-02-00 12:15A \\WORK\\SUB\n"
            "X        TXT       1 01-02-00 12:15A \\SUB1\n"
            "Y        TXT       2 01-02-00 12:15A \\SUB1\n"
            "      4 file(s)  13 bytes\n");
  EXPECT_EQ(r.code, 0);
}

// ---------------------------------------------------------------------------
// Another program changes the image while a run waits at its question: the
// run refuses to write, and the image stays as the other program left it.
// The change is seen by the image's modification time, or, where that time
// was put back, by the FAT sectors the run is about to write.

// Runs a program of the suite with the keys early, up to its question asked
// the given number of times, then runs meanwhile, then gives the keys; what
// it showed and said, and its exit code.
Result converse(const harness::Disk& d, const std::string& program,
                const std::vector<std::string>& args, const std::string& early,
                const std::string& question, int asked, const std::function<void()>& meanwhile,
                const std::string& keys) {
  Result r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(in[1]);
    close(out[0]);
    close(err[0]);
    exec_program(d, program, args);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (write(in[1], early.data(), early.size()) != static_cast<ssize_t>(early.size())) r.code = -2;
  auto times = [&] {
    int n = 0;
    for (size_t at = r.out.find(question); at != std::string::npos;
         at = r.out.find(question, at + 1))
      n++;
    return n;
  };
  char buf[256];
  while (times() < asked) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  meanwhile();
  if (write(in[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) r.code = -2;
  close(in[1]);
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (r.code != -2) r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

struct Meanwhile {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::string early;  // the answers to the questions before
  std::string question;
  int asked;  // the change is made while it is asked for this time
  std::string keys;
  std::string change;  // the other program's command, "IMG" standing for the image
  bool time_put_back;  // the image's modification time set back after the change
};

const std::string kCopy = "mcopy -i IMG NEW ::/NEW.TXT";
const std::string kAttrib = "mattrib -i IMG +r ::/WORK/SUB/B.TXT";
// A copy of the image moved over it: the same bytes, another file.
const std::string kMovedOver = "cp -p IMG IMG.new && mv IMG.new IMG";

const Meanwhile kMeanwhile[] = {
    {"sweep", "sweep", {"A.TXT"}, "", "(Y/N/A/Q)? ", 1, "y", kCopy, false},
    {"sweep_time_put_back", "sweep", {"A.TXT"}, "", "(Y/N/A/Q)? ", 1, "y", kCopy, true},
    {"raze", "raze", {"\\WORK"}, "", "(Y/N)? ", 1, "Y", kCopy, false},
    {"raze_time_put_back", "raze", {"\\WORK"}, "", "(Y/N)? ", 1, "Y", kCopy, true},
    // A deletion answered after the change, when the one before it is on
    // the image already (written before the question): the FAT sector it
    // frees a cluster in has changed, or the directory sector it is
    // written to has.
    {"sweep_second_question", "sweep", {"*.TXT"}, "y", "(Y/N/A/Q)? ", 2, "y", kCopy, true},
    {"sweep_directory_changed", "sweep", {"*.TXT"}, "y", "(Y/N/A/Q)? ", 2, "y", kAttrib, true},
    {"sweep_image_moved_over", "sweep", {"A.TXT"}, "", "(Y/N/A/Q)? ", 1, "y", kMovedOver, false},
    {"raze_image_moved_over", "raze", {"\\WORK"}, "", "(Y/N)? ", 1, "Y", kMovedOver, false},
    // Moved over after the run has written to it: the write after the
    // question looks the name up again.
    {"sweep_moved_over_later", "sweep", {"*.TXT"}, "y", "(Y/N/A/Q)? ", 2, "y", kMovedOver, false},
};

struct ChangedElsewhere : testing::TestWithParam<Meanwhile> {};

TEST_P(ChangedElsewhere, NothingWritten) {
  const Meanwhile& c = GetParam();
  Image im;
  im.use("A:\\WORK");
  std::string after;
  std::string command = c.change;
  for (size_t at; (at = command.find("IMG")) != std::string::npos;)
    command.replace(at, 3, q(im.img));
  if (command.find(" NEW ") != std::string::npos)
    command.replace(command.find(" NEW "), 5, " " + q(im.m.path("new.txt")) + " ");
  harness::write_file(im.m.path("new.txt"), "new");
  Result r = converse(
      im, c.program, c.args, c.early, c.question, c.asked,
      [&] {
        std::string ref = im.m.path("ref");
        harness::write_file(ref, "");
        ASSERT_EQ(harness::sh("touch -r " + q(im.img) + " " + q(ref)), 0);
        ASSERT_EQ(harness::sh(command), 0);
        if (c.time_put_back) {
          ASSERT_EQ(harness::sh("touch -r " + q(ref) + " " + q(im.img)), 0);
        }
        after = im.raw();
      },
      c.keys);
  EXPECT_EQ(r.err, std::string(c.program) + ": " + im.img +
                       ": changed by another program while in use here; nothing more is written "
                       "to it\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(im.raw() == after) << "the image changed";
  im.expect_clean();
}

std::string meanwhile_name(const testing::TestParamInfo<Meanwhile>& info) {
  return info.param.name;
}
void PrintTo(const Meanwhile& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Utilities, ChangedElsewhere, testing::ValuesIn(kMeanwhile),
                         meanwhile_name);

// Between two runs the image is anyone's: what mtools made and removed
// there is what the next run finds, the directory the last run left
// current included, with no false alarm.
TEST(ChangedBetweenRuns, NextRunWorksOnWhatItFinds) {
  Image im;
  im.use("A:\\");
  Result made = im.run("burrow", {"NEW", "/c"});
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(im.cwd('A'), "\\NEW");
  im.put("NEW/COPIED.TXT", "copied", kWhen);
  harness::mtools("mdeltree -i " + q(im.img) + " ::/WORK");
  Result r = im.run("sweep", {"*.TXT", "/a"});
  EXPECT_EQ(r.out, "\nCOPIED   TXT       6 01-02-00 12:15A \n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(im.listing(), "BIG.DAT\nKEEP.TXT\nNEW/\nT2.TXT\n");
  im.expect_clean();
  harness::mtools("mrd -i " + q(im.img) + " ::/NEW");
  // A current directory another program removed is named, and nothing is
  // made; the next run starts at the root.
  Result refused = im.run("burrow", {"DEEP"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("A:\\NEW no longer exists"), std::string::npos) << refused.err;
  EXPECT_EQ(im.listing(), "BIG.DAT\nKEEP.TXT\nT2.TXT\n");
  Result gone = im.run("burrow", {"DEEP"});
  EXPECT_EQ(gone.err, "");
  EXPECT_EQ(gone.code, 0);
  EXPECT_EQ(im.listing(), "BIG.DAT\nDEEP/\nKEEP.TXT\nT2.TXT\n");
  im.expect_clean();
}

}  // namespace
