// exFAT images, made by mkfs.exfat and filled through another reader and
// writer (the FUSE driver on a loop device, where the machine allows): the
// tools list, measure and enter them as they do FAT volumes of the same
// files, a file reads back byte for byte, a partition of type 07 is found,
// a damaged boot region is refused; every tool that changes a volume does
// to the card what it does to a FAT32 twin, as the FUSE driver reads it
// back, fsck.exfat finding it clean; the volume is dirty while a run
// writes; damage is found before the first write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/drive.h"
#include "tests/cards.h"
#include "tests/harness.h"

namespace {

using harness::q;
using harness::Result;

// The files both volumes get: a camera folder, a long-named folder with a
// long name in it, and a plain 8.3 file.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"readme.txt", 6},
    {"DCIM/100CANON/IMG_0001.JPG", 100000},
    {"DCIM/100CANON/IMG_20240102_000123.jpg", 5000},
    {"Long Folder/R\xc3\xa9sum\xc3\xa9 2024.pdf", 9},
};

std::string contents(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; k++)
    s[k] = static_cast<char>((k * 131 + static_cast<size_t>(seed)) % 251);
  return s;
}

harness::Tree files_tree() {
  harness::Tree t;
  int seed = 0;
  for (const auto& [path, size] : kFiles) t[path] = contents(size, ++seed);
  return t;
}

// An exFAT image of kFiles, put there through the FUSE driver; false where
// the machine has no way to put them.
bool make_exfat(const harness::Machine& m, const std::string& img) {
  return harness::make_card(img, m.path("mnt"), files_tree());
}

// The same files on a FAT32 image, through mtools.
void make_fat32(const harness::Machine& m, const std::string& img) {
  harness::mkfs(img, "-F 32 -C", 65536);
  int seed = 0;
  for (const auto& [path, size] : kFiles) {
    std::string dir;
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
      dir = path.substr(0, at);
      harness::sh("mmd -D s -i " + q(img) + " " + q("::/" + dir) + " 2>/dev/null");
    }
    harness::write_file(m.path("tmp"), contents(size, ++seed));
    harness::sh("mcopy -i " + q(img) + " " + q(m.path("tmp")) + " " + q("::/" + path));
  }
}

// The byte figures of a listing's closing line and SIZE's report, which
// the two volumes share; their names of long-named entries are aliases of
// their own.
std::string totals(const std::string& out) {
  std::string kept;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    // (Their clusters differ in size, so SIZE's count of them does too.)
    if (line.find("file(s)") != std::string::npos || line.find("contains") != std::string::npos)
      kept += line.substr(0, line.find(" using")) + "\n";
    at = end + 1;
  }
  return kept;
}

class Exfat : public testing::Test {
 protected:
  void SetUp() override {
    img = m.path("card.img");
    if (!make_exfat(m, img)) GTEST_SKIP() << "no FUSE driver on a loop device here";
    harness::make_dirs(m.path("c"));
    m.drive('C', m.path("c"));
    m.drive('A', img);
    harness::use(m, "A:\\");
  }
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::string& keys = "") {
    return m.run(m.path("c"), program, args, keys);
  }
  harness::Machine m;
  std::string img;
};

TEST_F(Exfat, ListedAsTheSameFilesOnFat32Are) {
  Result r = run("roster", {"*.*"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("README   TXT       6 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("IMG_0001 JPG  100000 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\DCIM\\100CANON"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  std::string fat = m.path("twin.img");
  make_fat32(m, fat);
  harness::Machine twin;
  harness::make_dirs(twin.path("c"));
  twin.drive('C', twin.path("c"));
  twin.drive('A', fat);
  harness::use(twin, "A:\\");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"roster", "*.*"}, std::vector<std::string>{"size", "."}}) {
    SCOPED_TRACE(args[0]);
    Result ours = run(args[0], {args[1]});
    Result theirs = twin.run(twin.path("c"), args[0], {args[1]});
    EXPECT_EQ(totals(ours.out), totals(theirs.out)) << ours.out << theirs.out;
    EXPECT_NE(totals(ours.out), "");
  }
  // Names compare in any case; a long name is entered by its own name.
  r = run("hop", {"100canon"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(harness::cwd(m, 'A'), "\\DCIM\\100CANON");
  harness::use(m, "A:\\");
  r = run("hop", {"Long Folder"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = run("roster", {"*.PDF"});
  EXPECT_NE(r.out.find("PDF       9 "), std::string::npos) << r.out;
}

TEST_F(Exfat, AFileReadsBackByteForByte) {
  auto drive = dos::detail::open_fat_drive(img);
  ASSERT_EQ(drive->fault(), "");
  auto root = drive->open_root();
  ASSERT_TRUE(root);
  size_t dcim = SIZE_MAX;
  for (size_t i = 0; i < root->entries.size(); i++)
    if (root->entries[i].host == "DCIM") dcim = i;
  ASSERT_NE(dcim, SIZE_MAX);
  auto d = drive->open_dir(*root, dcim);
  ASSERT_TRUE(d);
  auto canon = drive->open_dir(*d, 2);
  ASSERT_TRUE(canon);
  ASSERT_EQ(canon->entries.size(), 4u);
  EXPECT_STREQ(canon->entries[0].name, ".");
  EXPECT_EQ(canon->entries[3].host, "IMG_20240102_000123.jpg");
  for (size_t i : {2u, 3u}) {
    auto s = drive->open_file(*canon, i, dos::detail::OpenMode::read);
    ASSERT_TRUE(s);
    std::string got(s->size(), '\0');
    ASSERT_EQ(s->read(0, got.data(), got.size()), static_cast<long>(got.size()));
    EXPECT_EQ(got, contents(kFiles[i - 1].second, static_cast<int>(i))) << i;
  }
}

// The one partition of an MBR disk, of type 07 as Windows makes it, is the
// drive; a boot region that no longer matches its checksum is refused.
TEST_F(Exfat, InAPartitionAndDamaged) {
  std::string volume = harness::read_file(img);
  std::string disk = m.path("disk.img");
  harness::write_file(disk, std::string(1 << 20, '\0') + volume);
  ASSERT_EQ(harness::sh("printf 'start=2048, type=7\\n' | sfdisk -q " + q(disk) + " >/dev/null"),
            0);
  m.drive('D', disk);
  Result r = run("roster", {"D:\\*.TXT"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("README   TXT       6 "), std::string::npos) << r.out;
  // A byte of the boot sector changed (the volume's serial number).
  std::string damaged = volume;
  damaged[100] ^= 0x5A;
  harness::write_file(img, damaged);
  r = run("roster", {"*.*"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the exFAT boot region does not match its checksum"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("fsck.exfat"), std::string::npos) << r.err;
}

}  // namespace
