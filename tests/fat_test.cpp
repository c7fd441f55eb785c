// FAT image drives, driven through the Drive interface directly: images made
// with mkfs.fat and filled with mtools are read back, what the drive writes
// is read back by mtools and found clean by fsck.fat, and damaged images are
// reported, never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "platform/drive.h"
#include "platform/fat/volume.h"
#include "tests/harness.h"

using dos::detail::Dir;
using dos::detail::Drive;
using dos::detail::Entry;
using dos::detail::open_fat_drive;
using dos::detail::OpenMode;
using dos::detail::Stream;
using harness::q;
using harness::sh;
using harness::sh_out;

namespace {

struct Format {
  const char* name;
  const char* args;  // mkfs.fat arguments
  int kib;
  int bits;
};

const Format kFormats[] = {
    {"fat12", "-F 12", 1440, 12},       {"fat12_2k_clusters", "-F 12 -s 4", 2880, 12},
    {"fat16", "-F 16 -s 4", 16384, 16}, {"fat16_4k_sectors", "-F 16 -S 4096 -s 1", 65536, 16},
    {"fat32", "-F 32 -s 1", 40000, 32}, {"fat32_4k_clusters", "-F 32 -s 8", 300000, 32},
};

std::string fmt_name(const testing::TestParamInfo<Format>& info) { return info.param.name; }

// An image made fresh for one test, in a temporary folder of its own.
struct Image {
  harness::Machine m;
  std::string img = m.path("disk.img");
  std::string host(const std::string& rel) const { return m.path(rel); }
  // An mtools command on the image: "mcopy -m" becomes "mcopy -i IMG -m".
  void mt(const std::string& tool, const std::string& args) const {
    ASSERT_EQ(sh(tool + " -i " + q(img) + " " + args + " >/dev/null 2>&1"), 0)
        << tool << " " << args;
  }
  std::string mt_out(const std::string& tool, const std::string& args) const {
    return sh_out(tool + " -i " + q(img) + " " + args + " 2>/dev/null");
  }
  // Writes a host file and copies it onto the image, keeping the given time.
  void put(const std::string& dos_path, const std::string& contents,
           const std::string& when = "2021-03-04 05:06:08") const {
    std::string h = host("put.tmp");
    harness::write_file(h, contents);
    harness::set_mtime(h, when);
    mt("mcopy", "-m " + q(h) + " " + q("::" + dos_path));
  }
  std::string get(const std::string& dos_path) const {
    std::string h = host("get.tmp");
    unlink(h.c_str());
    mt("mcopy", q("::" + dos_path) + " " + q(h));
    return harness::read_file(h);
  }
  void expect_clean() const {
    std::string report;
    EXPECT_TRUE(harness::fsck_clean(img, &report)) << report;
    // The free count of FAT32's FSInfo is left true, not merely unknown.
    EXPECT_EQ(report.find("Free cluster summary"), std::string::npos) << report;
  }
};

std::string contents(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
  return s;
}

// The index of the live entry named name, or -1.
long find(const Dir& d, const std::string& name) {
  for (size_t i = 0; i < d.entries.size(); i++)
    if (!d.entries[i].gone && name == d.entries[i].name) return static_cast<long>(i);
  return -1;
}

// Where the FAT drive keeps entry i of a directory it opened.
const dos::detail::fat::FatDir::Place& place(const Dir& d, long i) {
  return static_cast<const dos::detail::fat::FatDir&>(d).places.at(static_cast<size_t>(i));
}

std::shared_ptr<Dir> sub(Drive& drive, Dir& parent, const std::string& name) {
  long i = find(parent, name);
  EXPECT_GE(i, 0) << name;
  if (i < 0) return nullptr;
  auto d = drive.open_dir(parent, static_cast<size_t>(i));
  if (d) d->path = parent.path + "\\" + name;
  return d;
}

// The live entries of a directory, one line each: name, attributes, size.
std::string listing(const Dir& d) {
  std::string r;
  char line[64];
  for (const Entry& e : d.entries) {
    if (e.gone) continue;
    snprintf(line, sizeof line, "%s %02X %llu\n", e.name, e.attrib,
             static_cast<unsigned long long>(e.size));
    r += line;
  }
  return r;
}

std::string read_all(Stream& s) {
  std::string r;
  char buf[777];  // odd on purpose: reads cross cluster boundaries
  long n;
  while ((n = s.read(r.size(), buf, sizeof buf)) > 0) r.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  return r;
}

long write_str(Stream& s, uint64_t pos, const std::string& data) {
  return s.write(pos, data.data(), data.size());
}

uint16_t dos_date(int y, int mo, int d) {
  return static_cast<uint16_t>((y - 1980) << 9 | mo << 5 | d);
}
uint16_t dos_time(int h, int mi, int s) { return static_cast<uint16_t>(h << 11 | mi << 5 | s / 2); }

// The figures fsck.fat reports: "N files, USED/TOTAL clusters".
void fsck_clusters(const std::string& img, uint32_t* used, uint32_t* total) {
  std::string out = sh_out("fsck.fat -n " + q(img));
  size_t at = out.rfind(" files, ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + at, " files, %u/%u clusters", used, total), 2) << out;
}

// A number in minfo's report: "LABEL: 512" or "LABEL: 0xf8".
unsigned long minfo_field(const std::string& report, const std::string& label) {
  size_t at = report.find(label + ":");
  EXPECT_NE(at, std::string::npos) << label;
  return at == std::string::npos ? 0 : std::stoul(report.substr(at + label.size() + 1), nullptr, 0);
}

class FatFormat : public testing::TestWithParam<Format> {
 protected:
  Image im;
  void SetUp() override {
    harness::mkfs(im.img, GetParam().args + std::string(" -C"), GetParam().kib);
  }
};

// ---------------------------------------------------------------------------

TEST_P(FatFormat, ReadsWhatMtoolsWrote) {
  im.mt("mlabel", "::VOLNAME");
  im.put("PLAIN.TXT", "hello\n", "2021-03-04 05:06:08");
  im.put("HIDDEN.DAT", "h", "1999-12-31 23:59:58");
  im.put("SYSTEM.SYS", "", "1980-01-01 00:00:00");
  im.put("RDONLY", "r", "2107-12-31 23:59:58");
  im.put("A Long File Name.text", "long", "2010-06-15 12:30:00");
  im.mt("mmd", "::SUB");
  im.mt("mmd", "::SUB/DEEP");
  std::string big = contents(20000, 1);
  im.put("SUB/BIG.BIN", big, "2022-02-02 02:02:02");
  im.mt("mattrib", "+h ::HIDDEN.DAT");
  im.mt("mattrib", "+s -a ::SYSTEM.SYS");
  im.mt("mattrib", "+r ::RDONLY");
  im.mt("mattrib", "+h +s +r ::SUB");

  auto drive = open_fat_drive(im.img);
  auto root = drive->open_root();
  EXPECT_TRUE(root->is_root);
  EXPECT_EQ(listing(*root),
            "VOLNAME 08 0\n"
            "PLAIN.TXT 20 6\n"
            "HIDDEN.DAT 22 1\n"
            "SYSTEM.SYS 04 0\n"
            "RDONLY 21 1\n"
            "ALONGF~1.TEX 20 4\n"
            "SUB 17 0\n");
  const Entry& plain = root->entries[static_cast<size_t>(find(*root, "PLAIN.TXT"))];
  EXPECT_EQ(plain.date, dos_date(2021, 3, 4));
  EXPECT_EQ(plain.time, dos_time(5, 6, 8));
  const Entry& hid = root->entries[static_cast<size_t>(find(*root, "HIDDEN.DAT"))];
  EXPECT_EQ(hid.date, dos_date(1999, 12, 31));
  EXPECT_EQ(hid.time, dos_time(23, 59, 58));
  const Entry& ro = root->entries[static_cast<size_t>(find(*root, "RDONLY"))];
  EXPECT_EQ(ro.date, dos_date(2107, 12, 31));
  const auto& lng = place(*root, find(*root, "ALONGF~1.TEX"));
  EXPECT_LT(lng.first_slot, lng.slot);  // the long name's slots come first
  const auto& plain_at = place(*root, find(*root, "PLAIN.TXT"));
  EXPECT_EQ(plain_at.first_slot, plain_at.slot);

  auto s = sub(*drive, *root, "SUB");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_root);
  EXPECT_EQ(listing(*s), ". 10 0\n.. 10 0\nDEEP 10 0\nBIG.BIN 20 20000\n");
  EXPECT_EQ(place(*s, 0).slot, 0u);
  EXPECT_EQ(place(*s, 1).slot, 1u);
  EXPECT_EQ(place(*s, 1).cluster, 0u);  // ".." of a directory in the root
  auto deep = sub(*drive, *s, "DEEP");
  ASSERT_TRUE(deep);
  EXPECT_EQ(listing(*deep), ". 10 0\n.. 10 0\n");
  EXPECT_EQ(place(*deep, 1).cluster, place(*s, 0).cluster);
  EXPECT_EQ(drive->open_dir(*s, 0), nullptr);  // "." and ".." are the caller's to follow
  EXPECT_EQ(drive->open_dir(*root, static_cast<size_t>(find(*root, "PLAIN.TXT"))), nullptr);

  auto f = drive->open_file(*s, static_cast<size_t>(find(*s, "BIG.BIN")), OpenMode::read);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 20000u);
  EXPECT_EQ(read_all(*f), big);
  char buf[10];
  EXPECT_EQ(f->read(19995, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), big.substr(19995));
  EXPECT_EQ(f->close(), 0);
  auto p = drive->open_file(*root, static_cast<size_t>(find(*root, "PLAIN.TXT")), OpenMode::read);
  ASSERT_TRUE(p);
  EXPECT_EQ(read_all(*p), "hello\n");
  EXPECT_EQ(p->write(0, "x", 1), -1);  // opened for reading

  // Allocation figures as fsck.fat and minfo see them.
  uint32_t used, total;
  drive.reset();
  fsck_clusters(im.img, &used, &total);
  std::string info = im.mt_out("minfo", "::");
  drive = open_fat_drive(im.img);
  dos::dfree df;
  drive->get_dfree(df);
  EXPECT_EQ(df.df_total, total);
  EXPECT_EQ(df.df_avail, total - used);
  EXPECT_EQ(df.df_bsec, minfo_field(info, "sector size"));
  EXPECT_EQ(df.df_sclus, minfo_field(info, "cluster size"));
  dos::fatinfo fi;
  drive->get_fatinfo(fi);
  EXPECT_EQ(fi.fi_nclus, total);
  EXPECT_EQ(fi.fi_bysec, minfo_field(info, "sector size"));
  EXPECT_EQ(fi.fi_sclus, minfo_field(info, "cluster size"));
  EXPECT_EQ(fi.fi_fatid, minfo_field(info, "media descriptor byte"));
  drive.reset();
  im.expect_clean();
}

TEST_P(FatFormat, MtoolsReadsWhatTheDriveWrites) {
  im.put("Some Long Name.txt", "to be deleted");
  im.put("KEEP.TXT", "kept");
  uint16_t d0, t0, d1, t1;
  dos::detail::pack_time(time(nullptr), &d0, &t0);
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    ASSERT_EQ(drive->make_dir(*root, "NEWDIR"), 0);
    const Entry& e = root->entries.back();
    EXPECT_STREQ(e.name, "NEWDIR");
    EXPECT_EQ(e.attrib, dos::FA_DIREC);
    EXPECT_NE(place(*root, static_cast<long>(root->entries.size() - 1)).cluster, 0u);
  }
  im.expect_clean();
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::NEWDIR"), "");
  EXPECT_NE(im.mt_out("mdir", "-a ::NEWDIR").find(".."), std::string::npos);

  std::string data = contents(5000, 2);
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    auto nd = sub(*drive, *root, "NEWDIR");
    ASSERT_TRUE(nd);
    auto f = drive->create_file(*nd, "DATA.BIN");
    ASSERT_TRUE(f);
    const Entry& e = nd->entries.back();
    EXPECT_STREQ(e.name, "DATA.BIN");
    EXPECT_EQ(e.attrib, dos::FA_ARCH);
    for (size_t pos = 0; pos < data.size(); pos += 1000)
      ASSERT_EQ(write_str(*f, pos, data.substr(pos, 1000)), 1000);
    EXPECT_EQ(f->size(), 5000u);
    EXPECT_EQ(f->sync(), 0);
    EXPECT_EQ(f->close(), 0);
    dos::detail::pack_time(time(nullptr), &d1, &t1);
    EXPECT_EQ(e.size, 5000u);
    EXPECT_TRUE(e.date > d0 || (e.date == d0 && e.time >= t0));
    EXPECT_TRUE(e.date < d1 || (e.date == d1 && e.time <= t1));
    // An empty file too.
    auto g = drive->create_file(*root, "EMPTY");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->close(), 0);
  }
  im.expect_clean();
  EXPECT_EQ(im.get("NEWDIR/DATA.BIN"), data);
  EXPECT_EQ(im.get("EMPTY"), "");
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::NEWDIR"), "::/NEWDIR/DATA.BIN\n");

  // Overwriting in place, growing past the end (the gap reads as zeros), truncating.
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    auto nd = sub(*drive, *root, "NEWDIR");
    auto f = drive->open_file(*nd, static_cast<size_t>(find(*nd, "DATA.BIN")), OpenMode::update);
    ASSERT_TRUE(f);
    EXPECT_EQ(write_str(*f, 100, "middle"), 6);
    EXPECT_EQ(write_str(*f, 9000, "tail"), 4);
    EXPECT_EQ(f->size(), 9004u);
    EXPECT_EQ(f->close(), 0);
    data.replace(100, 6, "middle");
    data += std::string(4000, '\0') + "tail";
    auto k =
        drive->open_file(*root, static_cast<size_t>(find(*root, "KEEP.TXT")), OpenMode::truncate);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 0u);
    EXPECT_EQ(write_str(*k, 0, "new"), 3);
    EXPECT_EQ(k->close(), 0);
  }
  im.expect_clean();
  EXPECT_EQ(im.get("NEWDIR/DATA.BIN"), data);
  EXPECT_EQ(im.get("KEEP.TXT"), "new");

  // Enough files to make the subdirectory grow by two clusters.
  uint32_t per_cluster;
  {
    auto drive = open_fat_drive(im.img);
    dos::dfree df;
    drive->get_dfree(df);
    per_cluster = uint32_t{df.df_bsec} * df.df_sclus / 32;
    auto root = drive->open_root();
    auto nd = sub(*drive, *root, "NEWDIR");
    for (uint32_t k = 0; k < 2 * per_cluster; k++) {
      auto f = drive->create_file(*nd, ("F" + std::to_string(k) + ".TXT").c_str());
      ASSERT_TRUE(f) << k;
      ASSERT_EQ(write_str(*f, 0, std::to_string(k)), static_cast<long>(std::to_string(k).size()));
    }
    EXPECT_EQ(nd->entries.size(), 2 * per_cluster + 3);
  }
  im.expect_clean();
  std::string names = im.mt_out("mdir", "-a -b ::NEWDIR");
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 2 * per_cluster + 1);
  EXPECT_EQ(im.get("NEWDIR/F7.TXT"), "7");

  // Deleting: the directory first refuses, being full; the long-named file
  // goes with its long name.
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    auto nd = sub(*drive, *root, "NEWDIR");
    size_t ndi = static_cast<size_t>(find(*root, "NEWDIR"));
    EXPECT_EQ(drive->remove_dir(*root, ndi), -1);
    for (size_t i = 2; i < nd->entries.size(); i++) EXPECT_EQ(drive->remove_file(*nd, i), 0);
    EXPECT_EQ(drive->remove_file(*nd, 2), -1);  // already gone
    EXPECT_EQ(drive->remove_dir(*root, ndi), 0);
    EXPECT_TRUE(root->entries[ndi].gone);
    long li = find(*root, "SOMELO~1.TXT");
    ASSERT_GE(li, 0);
    EXPECT_EQ(drive->remove_file(*root, static_cast<size_t>(li)), 0);
    EXPECT_EQ(drive->remove_dir(*root, static_cast<size_t>(find(*root, "KEEP.TXT"))), -1);
    EXPECT_EQ(drive->remove_file(*root, static_cast<size_t>(find(*root, "EMPTY"))), 0);
  }
  im.expect_clean();
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::"), "::/KEEP.TXT\n");
  EXPECT_NE(sh("mdir -i " + q(im.img) + " ::NEWDIR >/dev/null 2>&1"), 0);

  // Everything but KEEP.TXT's one cluster is free again.
  uint32_t used, total;
  fsck_clusters(im.img, &used, &total);
  auto drive = open_fat_drive(im.img);
  dos::dfree df;
  drive->get_dfree(df);
  EXPECT_EQ(df.df_avail, total - used);
  EXPECT_EQ(used, GetParam().bits == 32 ? 2u : 1u);  // FAT32's root is a cluster too
}

TEST_P(FatFormat, RootTakesNewEntriesInFreedSlots) {
  im.put("ONE", "1");
  im.put("TWO", "2");
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    EXPECT_EQ(drive->remove_file(*root, static_cast<size_t>(find(*root, "ONE"))), 0);
    ASSERT_TRUE(drive->create_file(*root, "THREE"));
    EXPECT_EQ(place(*root, static_cast<long>(root->entries.size() - 1)).slot, place(*root, 0).slot);
    ASSERT_EQ(drive->make_dir(*root, "FOUR"), 0);
  }
  im.expect_clean();
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::"), "::/THREE\n::/TWO\n::/FOUR/\n");
}

// Once a file's sync returns, the image as it stands is sound; what the
// sync committed (here a file grown by more clusters, which links them to a
// chain the image reaches and gives its entry a new size) is on the image
// before the file's next write, and the deletions made before it by the
// run's end. Clusters may be lost and FSInfo's count lag in between, and
// the file being changed may hold its new clusters under its old size.
TEST_P(FatFormat, SyncCommitsBeforeTheNextWrite) {
  im.mt("mmd", "::OLD");
  im.put("OLD/A.TXT", contents(3000, 1));
  im.put("OLD/Long file name.txt", contents(900, 2));
  im.put("KEEP.TXT", "kept");
  std::string grown = contents(5000, 3);
  auto sound = [&](const std::string& snapshot) {
    std::string report, faults;
    harness::fsck_clean(snapshot, &report);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("fsck.fat ", 0) != 0 && line.rfind(snapshot + ":", 0) != 0 &&
          line.rfind("Free cluster summary uninitialized", 0) != 0 &&
          line.rfind("Reclaimed ", 0) != 0 && line.rfind("Free cluster summary wrong", 0) != 0 &&
          line != "  Auto-correcting." && line != "" && line != "Leaving filesystem unchanged." &&
          line != "/KEEP.TXT" &&
          line.rfind("  File size is 4 bytes, cluster chain length", 0) != 0 &&
          line != "  Truncating file to 4 bytes.")
        faults += line + "\n";
    EXPECT_EQ(faults, "") << report;
  };
  std::string before = im.host("before.img"), after = im.host("after.img");
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    auto old = sub(*drive, *root, "OLD");
    ASSERT_TRUE(old);
    for (size_t i = 2; i < old->entries.size(); i++)
      ASSERT_EQ(drive->remove_file(*old, i), 0) << old->entries[i].name;
    ASSERT_EQ(drive->remove_dir(*root, static_cast<size_t>(find(*root, "OLD"))), 0);
    auto f =
        drive->open_file(*root, static_cast<size_t>(find(*root, "KEEP.TXT")), OpenMode::update);
    ASSERT_TRUE(f);
    ASSERT_EQ(write_str(*f, 0, grown), static_cast<long>(grown.size()));
    ASSERT_EQ(f->sync(), 0);
    ASSERT_EQ(sh("cp " + q(im.img) + " " + q(before)), 0);
    ASSERT_EQ(write_str(*f, 0, "X"), 1);
    ASSERT_EQ(sh("cp " + q(im.img) + " " + q(after)), 0);
  }
  sound(before);
  sound(after);
  EXPECT_EQ(sh_out("mtype -i " + q(after) + " ::KEEP.TXT"), "X" + grown.substr(1));
  im.expect_clean();
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::"), "::/KEEP.TXT\n");
  EXPECT_EQ(im.get("KEEP.TXT"), "X" + grown.substr(1));
}

INSTANTIATE_TEST_SUITE_P(Formats, FatFormat, testing::ValuesIn(kFormats), fmt_name);

// ---------------------------------------------------------------------------

TEST(FatFull, FullDiskShortensTheWrite) {
  Image im;
  harness::mkfs(im.img, "-F 12 -C", 200);
  im.put("SMALL", "s");
  std::string written;
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    auto f = drive->create_file(*root, "HUGE");
    ASSERT_TRUE(f);
    std::string data = contents(400 * 1024, 3);
    long n = write_str(*f, 0, data);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<long>(data.size()));
    written = data.substr(0, static_cast<size_t>(n));
    EXPECT_EQ(f->size(), static_cast<uint64_t>(n));
    EXPECT_EQ(write_str(*f, static_cast<uint64_t>(n), "more"), 0);
    EXPECT_EQ(f->close(), 0);
    dos::dfree df;
    drive->get_dfree(df);
    EXPECT_EQ(df.df_avail, 0u);
    EXPECT_EQ(drive->make_dir(*root, "NOROOM"), -1);
    auto e = drive->create_file(*root, "ZERO");  // a 0-byte file takes no cluster
    ASSERT_TRUE(e);
    EXPECT_EQ(write_str(*e, 0, "x"), 0);
    EXPECT_EQ(e->close(), 0);
  }
  im.expect_clean();
  EXPECT_EQ(im.get("HUGE"), written);
  EXPECT_EQ(im.get("ZERO"), "");
  EXPECT_EQ(im.mt_out("mdir", "-a -b ::"), "::/SMALL\n::/HUGE\n::/ZERO\n");
}

TEST(FatFull, FullRootRefusesNewEntries) {
  Image im;
  harness::mkfs(im.img, "-F 12 -r 16 -C", 1440);
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    for (int k = 0; k < 16; k++)
      ASSERT_TRUE(drive->create_file(*root, ("F" + std::to_string(k)).c_str()));
    EXPECT_FALSE(drive->create_file(*root, "LAST"));
    EXPECT_EQ(drive->make_dir(*root, "LASTDIR"), -1);
    EXPECT_EQ(root->entries.size(), 16u);
    dos::dfree df;
    drive->get_dfree(df);
    EXPECT_EQ(df.df_avail, df.df_total);  // the failed make_dir kept no cluster
  }
  im.expect_clean();
  std::string names = im.mt_out("mdir", "-a -b ::");
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 16);
}

TEST(FatReadOnly, WriteProtectedImageRefusesEveryWrite) {
  Image im;
  harness::mkfs(im.img, "-F 12 -C", 1440);
  im.put("FILE.TXT", "data");
  im.mt("mmd", "::DIR");
  std::string before = harness::read_file(im.img);
  ASSERT_EQ(chmod(im.img.c_str(), 0444), 0);
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    size_t fi = static_cast<size_t>(find(*root, "FILE.TXT"));
    size_t di = static_cast<size_t>(find(*root, "DIR"));
    EXPECT_EQ(drive->make_dir(*root, "NEW"), -1);
    EXPECT_FALSE(drive->create_file(*root, "NEW.TXT"));
    EXPECT_EQ(drive->remove_file(*root, fi), -1);
    EXPECT_EQ(drive->remove_dir(*root, di), -1);
    EXPECT_FALSE(drive->open_file(*root, fi, OpenMode::update));
    EXPECT_FALSE(drive->open_file(*root, fi, OpenMode::truncate));
    auto f = drive->open_file(*root, fi, OpenMode::read);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_all(*f), "data");
    EXPECT_EQ(f->write(0, "x", 1), -1);
    auto d = drive->open_dir(*root, di);
    ASSERT_TRUE(d);
    EXPECT_FALSE(drive->create_file(*d, "IN.DIR"));
    drive->finish();
  }
  EXPECT_TRUE(harness::read_file(im.img) == before);
}

TEST(FatReadOnly, ReadOnlyFileRefusesChange) {
  Image im;
  harness::mkfs(im.img, "-F 12 -C", 1440);
  im.put("RO.TXT", "keep");
  im.mt("mattrib", "+r ::RO.TXT");
  auto drive = open_fat_drive(im.img);
  auto root = drive->open_root();
  size_t i = static_cast<size_t>(find(*root, "RO.TXT"));
  EXPECT_EQ(drive->remove_file(*root, i), -1);
  EXPECT_FALSE(drive->open_file(*root, i, OpenMode::update));
  EXPECT_FALSE(drive->open_file(*root, i, OpenMode::truncate));
  EXPECT_TRUE(drive->open_file(*root, i, OpenMode::read));
}

// A volume as the first FAT partition of a disk with a partition table.
TEST(FatPartition, FirstFatPartitionOfMbrDisk) {
  Image im;
  std::string vol = im.host("vol.img");
  harness::mkfs(vol, "-F 16 -C", 16384);
  std::string disk = im.img;
  // 1 MiB of disk ahead of the volume; entry 1 a Linux partition, entry 2 the FAT one.
  ASSERT_EQ(sh("dd if=/dev/zero of=" + q(disk) + " bs=1M count=1 status=none && cat " + q(vol) +
               " >> " + q(disk)),
            0);
  std::string mbr(512, '\0');
  auto entry = [&](int k, uint8_t type, uint32_t lba, uint32_t count) {
    char* e = &mbr[446 + 16 * k];
    e[4] = static_cast<char>(type);
    for (int b = 0; b < 4; b++) {
      e[8 + b] = static_cast<char>(lba >> (8 * b));
      e[12 + b] = static_cast<char>(count >> (8 * b));
    }
  };
  entry(0, 0x83, 1, 100);
  entry(1, 0x06, 2048, 16384 * 2);
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  int fd = open(disk.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, mbr.data(), 512, 0), 512);
  close(fd);
  {
    auto drive = open_fat_drive(disk);
    auto root = drive->open_root();
    auto f = drive->create_file(*root, "INPART.TXT");
    ASSERT_TRUE(f);
    EXPECT_EQ(write_str(*f, 0, "inside"), 6);
    EXPECT_EQ(drive->make_dir(*root, "PDIR"), 0);
  }
  EXPECT_EQ(sh_out("MTOOLS_SKIP_CHECK=1 mtype -i " + q(disk + "@@1M") + " ::INPART.TXT"), "inside");
  ASSERT_EQ(sh("dd if=" + q(disk) + " of=" + q(vol) + " bs=1M skip=1 status=none"), 0);
  std::string report;
  EXPECT_TRUE(harness::fsck_clean(vol, &report)) << report;
}

// ---------------------------------------------------------------------------
// Damaged images and locked images end the program with exit code 2.

// Offsets of an image's structures, from its boot sector.
struct Layout {
  uint32_t bps, spc, reserved, nfats, fatsz, root_entries;
  uint64_t fat, root, data;
};

Layout layout(const std::string& img) {
  std::string b = harness::read_file(img).substr(0, 512);
  auto u16 = [&](int o) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8);
  };
  Layout l;
  l.bps = u16(11);
  l.spc = static_cast<uint8_t>(b[13]);
  l.reserved = u16(14);
  l.nfats = static_cast<uint8_t>(b[16]);
  l.root_entries = u16(17);
  l.fatsz = u16(22);
  l.fat = uint64_t{l.reserved} * l.bps;
  l.root = l.fat + uint64_t{l.nfats} * l.fatsz * l.bps;
  l.data = l.root + uint64_t{l.root_entries} * 32;
  return l;
}

using harness::poke;

// Whether text holds part; the text shown where it does not.
testing::AssertionResult holds(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << text << "\" lacks \"" << part << "\"";
}

// Opens the image and reads everything on it; the drive's fault, "" if none.
std::string walk(const std::string& img) {
  auto drive = open_fat_drive(img);
  std::vector<std::shared_ptr<Dir>> todo;
  if (auto root = drive->open_root()) todo.push_back(root);
  while (!todo.empty()) {
    auto d = todo.back();
    todo.pop_back();
    for (size_t i = 0; i < d->entries.size(); i++) {
      const Entry& e = d->entries[i];
      if (e.attrib & dos::FA_LABEL) continue;
      if (e.attrib & dos::FA_DIREC) {
        if (auto s = drive->open_dir(*d, i)) todo.push_back(s);
      } else if (auto f = drive->open_file(*d, i, OpenMode::read)) {
        read_all(*f);
      }
    }
  }
  return drive->fault();
}

// A damaged image is the drive's fault, named so; the operation that met
// it fails, and nothing ends the program.
TEST(FatFaults, DamagedImagesAreReported) {
  Image im;
  std::string img = im.img;

  // Not a FAT volume at all.
  harness::write_file(img, std::string(4096, 'x'));
  EXPECT_TRUE(holds(walk(img), "disk.img: not a FAT volume"));
  harness::write_file(img, "");
  EXPECT_TRUE(holds(walk(img), "disk.img: an empty file, no FAT volume"));

  // Truncated.
  harness::mkfs(img, "-F 12 -C", 1440);
  ASSERT_EQ(truncate(img.c_str(), 100 * 1024), 0);
  EXPECT_TRUE(holds(walk(img), "disk.img: image is truncated"));

  // A chain that loops: the file's second cluster leads back to its first.
  harness::mkfs(img, "-F 16 -s 1 -C", 8192);
  im.put("LOOP.BIN", contents(3000, 4));
  {
    auto drive = open_fat_drive(img);
    auto root = drive->open_root();
    uint32_t c = place(*root, find(*root, "LOOP.BIN")).cluster;
    drive.reset();
    Layout l = layout(img);
    poke(img, l.fat + 2 * (c + 1), std::string{static_cast<char>(c), static_cast<char>(c >> 8)});
  }
  EXPECT_TRUE(holds(walk(img), "LOOP.BIN has a cluster chain that loops"));

  // A directory entry whose cluster lies beyond the disk.
  harness::mkfs(img, "-F 12 -C", 1440);
  im.mt("mmd", "::FAR");
  poke(img, layout(img).root + 26, "\xF0\x0F");
  EXPECT_TRUE(holds(walk(img), "directory \\FAR has a bad cluster number"));

  // A subdirectory that is its own parent's parent: the walk would never end.
  harness::mkfs(img, "-F 12 -C", 1440);
  im.mt("mmd", "::A");
  im.mt("mmd", "::A/B");
  {
    Layout l = layout(img);
    std::string raw = harness::read_file(img);
    uint32_t a = static_cast<uint8_t>(raw[l.root + 26]) | static_cast<uint8_t>(raw[l.root + 27])
                                                              << 8;
    uint64_t adir = l.data + uint64_t{a - 2} * l.spc * l.bps;
    poke(img, adir + 2 * 32 + 26, std::string{static_cast<char>(a), static_cast<char>(a >> 8)});
  }
  EXPECT_TRUE(holds(walk(img), "cross-linked"));
}

// Damage anywhere on the volume is found before the first write, though the
// run has not reached it yet: the deletion is refused with the image as it was.
TEST(FatFaults, DamageStopsTheFirstWrite) {
  Image im;
  harness::mkfs(im.img, "-F 16 -s 1 -C", 8192);
  im.put("GONE.TXT", "gone");
  im.put("LOOP.BIN", contents(3000, 4));
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    uint32_t c = place(*root, find(*root, "LOOP.BIN")).cluster;
    drive.reset();
    // In both copies of the FAT, as fsck.fat would find them alike.
    Layout l = layout(im.img);
    for (uint32_t copy = 0; copy < l.nfats; copy++)
      poke(im.img, l.fat + uint64_t{copy} * l.fatsz * l.bps + 2 * (c + 1),
           std::string{static_cast<char>(c), static_cast<char>(c >> 8)});
  }
  std::string before = harness::read_file(im.img);
  auto drive = open_fat_drive(im.img);
  auto root = drive->open_root();
  EXPECT_EQ(drive->remove_file(*root, static_cast<size_t>(find(*root, "GONE.TXT"))), -1);
  EXPECT_TRUE(
      holds(drive->fault(),
            "disk.img: file \\LOOP.BIN has a cluster chain that loops; nothing was written"));
  // Every operation after the fault fails.
  EXPECT_EQ(drive->open_root(), nullptr);
  drive.reset();
  EXPECT_TRUE(harness::read_file(im.img) == before) << "the image changed";
}

TEST(FatFaults, LockedImageIsInUse) {
  Image im;
  harness::mkfs(im.img, "-F 12 -C", 1440);
  int fd = open(im.img.c_str(), O_RDONLY);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_TRUE(holds(open_fat_drive(im.img)->fault(), "disk.img: in use by another program"));
  close(fd);
  // Once it is free again, it opens.
  EXPECT_EQ(open_fat_drive(im.img)->fault(), "");
}

// The 0x05 that stands for a name's leading 0xE5 byte.
TEST(FatNames, LeadingE5IsStoredAs05) {
  Image im;
  harness::mkfs(im.img, "-F 12 -C", 1440);
  im.put("XNAME.TXT", "x");
  poke(im.img, layout(im.img).root, "\x05");
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    EXPECT_STREQ(root->entries[0].name, "\xE5NAME.TXT");
    EXPECT_TRUE(drive->create_file(*root, "\xE5OTHER"));
  }
  std::string raw = harness::read_file(im.img);
  EXPECT_EQ(raw.substr(layout(im.img).root + 32, 11), "\x05OTHER     ");
  im.expect_clean();
}

}  // namespace

// Long names are read from their slots as UTF-16 and given as UTF-8: a
// surrogate pair is one character, a surrogate without its partner becomes
// U+FFFD, and slots that do not form a whole long name give none.
TEST(FatNames, LongNamesReadAsUtf8) {
  struct Case {
    const char* title;
    size_t at;         // byte of the long-name slot to change
    std::string with;  // its new bytes
    std::string host;  // the long name read back
  };
  const Case cases[] = {
      {"as mtools wrote it", 0, "", "Caf\xC3\xA9 menu.txt"},
      {"a surrogate pair", 1, std::string("\x3D\xD8\x00\xDE", 4),
       "\xF0\x9F\x98\x80"
       "f\xC3\xA9 menu.txt"},
      {"a lone low surrogate", 1, std::string("\x00\xDC", 2),
       "\xEF\xBF\xBD"
       "af\xC3\xA9 menu.txt"},
      {"a lone high surrogate", 1, std::string("\x3D\xD8", 2),
       "\xEF\xBF\xBD"
       "af\xC3\xA9 menu.txt"},
      {"the first slot not marked last", 0, "\x01", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Image im;
    harness::mkfs(im.img, "-F 12 -C", 1440);
    im.put("/Caf\xC3\xA9 menu.txt", "x");
    if (!c.with.empty()) poke(im.img, layout(im.img).root + c.at, c.with);
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    ASSERT_EQ(root->entries.size(), 1u);
    EXPECT_STREQ(root->entries[0].name,
                 "CAF\x90"
                 "ME~1.TXT");
    EXPECT_EQ(root->entries[0].host, c.host);
  }
}

// A long name made by the drive reads back the same, through a new drive
// and through mtools, with characters beyond the first plane of UTF-16.
TEST(FatNames, MadeLongNamesReadBack) {
  Image im;
  harness::mkfs(im.img, "-F 32 -s 1 -C", 40000);
  const std::string names[] = {"Caf\xC3\xA9 menu.txt", "\xF0\x9F\x98\x80 smile",
                               "report.final.draft", std::string(200, 'n') + ".txt"};
  {
    auto drive = open_fat_drive(im.img);
    auto root = drive->open_root();
    for (const auto& name : names) {
      auto s = drive->create_file(*root, name.c_str());
      ASSERT_TRUE(s) << name;
      EXPECT_EQ(s->write(0, "abc", 3), 3);
      EXPECT_EQ(s->close(), 0);
    }
    EXPECT_EQ(drive->make_dir(*root, "A Folder"), 0);
  }
  auto drive = open_fat_drive(im.img);
  auto root = drive->open_root();
  std::vector<std::string> hosts;
  for (const Entry& e : root->entries) hosts.push_back(e.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{names[0], names[1], names[2], names[3], "A Folder"}));
  EXPECT_EQ(im.get("/Caf\xC3\xA9 menu.txt"), "abc");
  EXPECT_EQ(im.get("/" + names[3]), "abc");
  im.expect_clean();
}
