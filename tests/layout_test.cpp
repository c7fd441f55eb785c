// Disks laid out the way other systems lay them out, with sfdisk, mkfs.fat
// and mtools: a card formatted whole and then partitioned (the old volume's
// boot sector still at its first sector), a table whose partition holds
// nothing over such a volume, partitions that overlap, a FAT volume of
// larger sectors behind an ext4 partition, a table changed after a drive
// was mounted on one of its partitions. A run reads the disk as the kernel
// reads it, never writes where it cannot tell which volume is meant, and
// never reaches beyond its partition.

#include <gtest/gtest.h>

#include <string>

#include "tests/disks.h"
#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

// A machine with the host folder c/ as C:, where the tools run from, and a
// disk image of mib MiB.
struct Card {
  harness::Machine m;
  std::string disk = m.path("card.img");
  explicit Card(int mib) {
    harness::make_dirs(m.path("c"));
    m.drive('C', m.path("c"));
    EXPECT_EQ(harness::sh("truncate -s " + std::to_string(mib) + "M " + q(disk)), 0);
  }
  // Writes a partition table with sfdisk from its script.
  void partition(const std::string& script) const {
    ASSERT_EQ(
        harness::sh("printf " + q(script) + " | sfdisk -q --force " + q(disk) + " >/dev/null 2>&1"),
        0);
  }
  // A FAT volume of kib KiB (0: to the disk's end) made by mkfs.fat at a sector of the disk (512
  // bytes each), with a file of its own put there by mtools.
  void format(const std::string& args, uint64_t sector, int kib, const std::string& file) const {
    ASSERT_EQ(
        harness::sh("mkfs.fat " + args + " --offset " + std::to_string(sector) + " " + q(disk) +
                    (kib > 0 ? " " + std::to_string(kib) : "") + " >/dev/null 2>&1"),
        0);
    if (file.empty()) return;
    harness::write_file(m.path(file), file);
    harness::mtools("mcopy -i " + q(disk + "@@" + std::to_string(sector * 512)) + " " +
                    q(m.path(file)) + " ::/" + file);
  }
  std::string names(uint64_t sector) const {
    return harness::sh_out("mdir -b -i " + q(disk + "@@" + std::to_string(sector * 512)) +
                           " ::/ | sort");
  }
  Result run(const std::string& program, const std::vector<std::string>& args) const {
    return m.run(m.path("c"), program, args);
  }
  std::string bytes() const { return harness::read_file(disk); }
  // fsck.fat -n of the volume at a sector, taken out of the disk.
  void expect_clean(uint64_t sector, uint64_t sectors) const {
    std::string part = m.path("part.img");
    harness::write_file(part, bytes().substr(sector * 512, sectors * 512));
    std::string report;
    EXPECT_TRUE(harness::fsck_clean(part, &report)) << report;
  }
};

// A card formatted whole, then given a table and a volume in its partition
// at 1 MiB: the old boot sector stays at sector 0 under the table, and its
// copy behind it. The partition is the drive, as the kernel takes it; the
// old volume is never written, nor is anything outside the partition.
TEST(Layout, TableWinsOverAStaleWholeDiskVolume) {
  Card c(64);
  ASSERT_EQ(harness::sh("mkfs.fat -F 32 -n CAMERA " + q(c.disk) + " >/dev/null 2>&1"), 0);
  c.partition("start=2048, type=c\n");
  c.format("-F 32 -n PART", 2048, 0, "PART.TXT");
  std::string before = c.bytes();
  ASSERT_EQ(c.run("branchkit", {"mount", "D:", c.disk}).code, 0);
  for (int i = 0; i < 3; i++) {
    Result r = c.run("burrow", {"D:\\D" + std::to_string(i)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(c.names(2048), "::/D0/\n::/D1/\n::/D2/\n::/PART.TXT\n");
  std::string after = c.bytes();
  EXPECT_TRUE(after.compare(0, 2048 * 512, before, 0, 2048 * 512) == 0)
      << "the sectors before the partition changed";
  c.expect_clean(2048, 131072 - 2048);
}

// The same card whose partition holds no volume yet: which of the two is
// meant cannot be told. The disk is read, never written; mounted with
// --whole-disk its old volume is the drive and may be written.
TEST(Layout, TableOrWholeDiskUntoldIsReadNeverWritten) {
  Card c(64);
  ASSERT_EQ(harness::sh("mkfs.fat -F 32 -n CAMERA " + q(c.disk) + " >/dev/null 2>&1"), 0);
  harness::write_file(c.m.path("OLD.TXT"), "old");
  harness::mtools("mcopy -i " + q(c.disk) + " " + q(c.m.path("OLD.TXT")) + " ::/OLD.TXT");
  c.partition("start=2048, type=c\n");
  std::string before = c.bytes();
  c.m.drive('D', c.disk);
  Result r = c.run("roster", {"D:\\*.*"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("OLD      TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("it is read but never written"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--whole-disk"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("fsck"), std::string::npos) << r.err;
  r = c.run("burrow", {"D:\\NEW"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
  EXPECT_TRUE(c.bytes() == before) << "the disk changed";
  // Named explicitly, the old volume is the drive.
  ASSERT_EQ(c.run("branchkit", {"unmount", "D:"}).code, 0);
  ASSERT_EQ(c.run("branchkit", {"mount", "D:", c.disk, "--whole-disk"}).code, 0);
  EXPECT_NE(harness::read_file(c.m.home() + "/drives").find("D: --whole-disk " + c.disk),
            std::string::npos);
  r = c.run("burrow", {"D:\\NEW"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(harness::sh_out("mdir -b -i " + q(c.disk) + " ::/ | sort"), "::/NEW/\n::/OLD.TXT\n");
}

// Two partitions that share sectors: the first is read, with a note, and
// never written, as a write there could land in the second.
TEST(Layout, OverlappingPartitionIsNeverWritten) {
  Card c(64);
  c.partition("start=2048, size=40960, type=c\nstart=43008, size=40960, type=c\n");
  // Partition 2 moved to start inside partition 1, as a damaged or
  // hand-edited table has it (sfdisk -V: "overlaps").
  harness::poke(c.disk, 446 + 16 + 8, harness::le(34816, 4));
  ASSERT_NE(harness::sh_out("sfdisk -V " + q(c.disk) + " 2>&1 || true").find("overlap"),
            std::string::npos);
  c.format("-F 16", 2048, 20480, "ONE.TXT");
  std::string before = c.bytes();
  ASSERT_EQ(c.run("branchkit", {"mount", "O:", c.disk, "--partition", "1"}).code, 0);
  Result r = c.run("roster", {"O:\\*.*"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("ONE      TXT"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("partition 1 overlaps partition 2"), std::string::npos) << r.err;
  r = c.run("burrow", {"O:\\NEW"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(c.bytes() == before) << "the disk changed";
}

// A disk of 512-byte sectors: partition 1 ext4, partition 2 a FAT32 volume
// of 4096-byte sectors. The volume is looked for at each partition's own
// start only: partition 1 holds none, and says what it holds; partition 2
// is the drive, and the first FAT partition of a whole-disk mount.
TEST(Layout, VolumeOnlyAtItsPartitionsStart) {
  Card c(64);
  c.partition("start=2048, size=20480, type=83\nstart=22528, type=c\n");
  ASSERT_EQ(harness::sh("mkfs.ext4 -q -F -E offset=" + std::to_string(2048 * 512) + " " +
                        q(c.disk) + " 10M >/dev/null 2>&1"),
            0);
  ASSERT_EQ(harness::sh("mkfs.fat -F 32 -S 4096 --offset " + std::to_string(22528 / 8) + " " +
                        q(c.disk) + " >/dev/null 2>&1"),
            0);
  Result r = c.run("branchkit", {"mount", "Y:", c.disk, "--partition", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("partition 1 (Linux) holds no FAT volume: it holds an ext2/3/4 file "
                       "system; the disk's partitions: 1 Linux 10 MiB (an ext2/3/4 file "
                       "system), 2 FAT32 LBA 53 MiB (a FAT volume)"),
            std::string::npos)
      << r.err;
  std::string ext = c.bytes().substr(2048 * 512, 20480 * 512);
  ASSERT_EQ(c.run("branchkit", {"mount", "X:", c.disk}).code, 0);
  r = c.run("burrow", {"X:\\VIA_X"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(c.bytes().substr(2048 * 512, 20480 * 512) == ext) << "partition 1 changed";
  r = c.run("roster", {"X:\\*.*", "/b"});
  EXPECT_NE(r.out.find("VIA_X       <DIR>"), std::string::npos) << r.out;
  c.expect_clean(22528, 131072 - 22528);
}

// A FAT volume in a partition whose type code says Linux is found without
// --partition, as the kernel finds it.
TEST(Layout, FatVolumeFoundWhateverItsTypeCode) {
  Card c(16);
  c.partition("start=2048, type=83\n");
  c.format("-F 12", 2048, 4096, "IN.TXT");
  ASSERT_EQ(c.run("branchkit", {"mount", "D:", c.disk}).code, 0);
  Result r = c.run("roster", {"D:\\*.*", "/b"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("IN       TXT"), std::string::npos) << r.out;
}

// A drive on a logical partition keeps where it lies: after the partition
// before it is deleted, its number names the next one, and the run refuses
// with both places and how to mount again, the disk unchanged.
TEST(Layout, PartitionNumberThatNamesAnotherIsRefused) {
  Card c(64);
  c.partition(
      "start=2048, size=8192, type=c\nstart=12288, type=5\nstart=14336, size=8192, "
      "type=c\nstart=24576, size=8192, type=c\n");
  c.format("-F 12", 14336, 4096, "FIVE.TXT");
  c.format("-F 12", 24576, 4096, "SIX.TXT");
  ASSERT_EQ(c.run("branchkit", {"mount", "S:", c.disk, "--partition", "5"}).code, 0);
  EXPECT_NE(harness::read_file(c.m.home() + "/drives").find("S: --partition 5 --at 14336+8192 "),
            std::string::npos)
      << harness::read_file(c.m.home() + "/drives");
  ASSERT_EQ(harness::sh("sfdisk -q --delete " + q(c.disk) + " 5 >/dev/null 2>&1"), 0);
  ASSERT_EQ(c.names(24576), "::/SIX.TXT\n");
  std::string before = c.bytes();
  Result r = c.run("burrow", {"S:\\NEW"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("partition 5 is no longer the partition this drive was mounted on (then "
                       "at 14336+8192, now at 24576+8192"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("mount it again"), std::string::npos) << r.err;
  EXPECT_TRUE(c.bytes() == before) << "the disk changed";
}

}  // namespace
