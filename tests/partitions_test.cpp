// Disks with partition tables, as users bring them: an MBR with a logical
// FAT partition inside an extended one, a GPT with an EFI system partition,
// two FAT partitions of one disk as two drives, a partition chosen by its
// number, and a boot sector that claims more than its partition holds. The
// volumes are made by mkfs.fat and filled by mtools, each in a file of its
// own, and laid into the disk behind the tables these tests write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/partitions.h"
#include "tests/disks.h"
#include "tests/harness.h"

using harness::q;
using harness::Result;

namespace {

using harness::gpt_disk;
using harness::le;
using harness::mbr_disk;
using harness::Part;

// The machine's C: a host folder c/, where the tools run from.
void host_c(harness::Machine& m) {
  harness::make_dirs(m.path("c"));
  m.drive('C', m.path("c"));
}

// The image as drive A:, current.
void use_a(harness::Machine& m, const std::string& img) {
  m.drive('A', img);
  ASSERT_EQ(m.run(m.path("c"), "branchkit", {"use", "A:"}).code, 0);
}

// A FAT volume of kib KiB made by mkfs.fat, holding the files given.
std::string volume(harness::Machine& m, const std::string& name, const std::string& mkfs, int kib,
                   const std::vector<std::string>& files) {
  std::string img = m.path(name);
  harness::mkfs(img, mkfs, kib);
  for (const std::string& f : files) {
    harness::write_file(m.path("src-" + f), f);
    harness::mtools("mcopy -i " + q(img) + " " + q(m.path("src-" + f)) + " " + q("::/" + f));
  }
  return harness::read_file(img);
}

// fsck.fat -n of the bytes of one partition.
bool partition_clean(harness::Machine& m, const std::string& disk, uint64_t lba, uint64_t sectors) {
  std::string part = m.path("part.img");
  harness::write_file(part, harness::read_file(disk).substr(lba * 512, sectors * 512));
  std::string report;
  bool clean = harness::fsck_clean(part, &report);
  EXPECT_TRUE(clean) << report;
  return clean;
}

// A logical FAT partition inside an extended one, chosen as fdisk numbers
// it (5), beside a primary FAT partition (1); both drives of one machine,
// each partition named (a disk mounted without a number is one drive).
TEST(Partitions, LogicalPartitionByNumber) {
  harness::Machine m;
  host_c(m);
  std::string first = volume(m, "first.img", "-F 12 -C", 1024, {"ONE.TXT"});
  std::string logical = volume(m, "logical.img", "-F 16 -C", 16384, {"FIVE.TXT"});
  std::string disk = m.path("disk.img");
  harness::write_file(disk, mbr_disk(40960, {{0x01, 2048, 2048, first}},
                                     {{0x06, 6144, 32768, logical}}, 6143, 32769));
  Result r = m.run(m.path("c"), "branchkit", {"mount", "D:", disk, "--partition", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "branchkit", {"mount", "E:", disk, "--partition", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(
      harness::read_file(m.home() + "/drives").find("D: --partition 5 --at 6144+32768 " + disk),
      std::string::npos);
  r = m.run(m.path("c"), "branchkit", {"drives"});
  EXPECT_NE(r.out.find(disk + " (partition 5)"), std::string::npos) << r.out;
  r = m.run(m.path("c"), "roster", {"D:\\*.*", "/b"});
  EXPECT_NE(r.out.find("FIVE     TXT"), std::string::npos) << r.out << r.err;
  r = m.run(m.path("c"), "roster", {"E:\\*.*", "/b"});
  EXPECT_NE(r.out.find("ONE      TXT"), std::string::npos) << r.out << r.err;
  // Writes on both, in one disk; each partition stays clean, and mtools
  // reads them at their offsets.
  r = m.run(m.path("c"), "burrow", {"D:\\NEW\\DEEPER"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "branchkit", {"clear", "E:\\ONE.TXT"});
  EXPECT_EQ(r.code, 0) << r.err;
  partition_clean(m, disk, 6144, 32768);
  partition_clean(m, disk, 2048, 2048);
  EXPECT_NE(harness::sh_out("mdir -/ -b -i " + q(disk + "@@" + std::to_string(6144 * 512)) + " ::/")
                .find("NEW"),
            std::string::npos);
  // The same partition twice is refused.
  r = m.run(m.path("c"), "branchkit", {"mount", "F:", disk, "--partition", "5"});
  EXPECT_EQ(r.code, 2);
}

// A GPT disk with an EFI system partition: the drive without a number.
TEST(Partitions, GptEfiSystemPartition) {
  harness::Machine m;
  host_c(m);
  std::string esp = volume(m, "esp.img", "-F 32 -C", 33 * 1024, {"BOOTX64.EFI"});
  std::string disk = m.path("gpt.img");
  const uint64_t esp_sectors = 33 * 1024 * 2;
  harness::write_file(disk, gpt_disk(4096 + esp_sectors + 2048,
                                     {{0x83, 2048, 2048, ""}, {0xEF, 4096, esp_sectors, esp}}));
  // Partition 1 is Linux: the message lists the disk's partitions.
  Result r = m.run(m.path("c"), "branchkit", {"mount", "B:", disk, "--partition", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("partition 1 (Linux filesystem) holds no FAT volume"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 Linux filesystem 1024 KiB, 2 EFI system 33 MiB"), std::string::npos)
      << r.err;
  r = m.run(m.path("c"), "branchkit", {"mount", "A:", disk});
  ASSERT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "roster", {"A:\\*.*", "/b"});
  EXPECT_NE(r.out.find("BOOTX64  EFI"), std::string::npos) << r.out << r.err;
  r = m.run(m.path("c"), "burrow", {"A:\\EFI\\BOOT"});
  EXPECT_EQ(r.code, 0) << r.err;
  partition_clean(m, disk, 4096, esp_sectors);
  // A damaged primary table: the backup holds.
  harness::poke(disk, 512 + 60, "x");
  r = m.run(m.path("c"), "roster", {"A:\\EFI\\*.*", "/b"});
  EXPECT_NE(r.out.find("BOOT"), std::string::npos) << r.out << r.err;
}

// A boot sector that claims more sectors than its partition holds is
// refused before anything is written; the partition behind it keeps every
// byte.
TEST(Partitions, OverclaimingBootSectorRefused) {
  harness::Machine m;
  host_c(m);
  // A 16 MiB volume in a partition of 8 MiB, a Linux partition after it.
  std::string big = volume(m, "big.img", "-F 16 -C", 16384, {"A.TXT"});
  std::string disk = m.path("disk.img");
  std::string bytes =
      mbr_disk(22528, {{0x06, 2048, 16384, big}, {0x83, 18432, 4096, ""}}, {}, 0, 0);
  // The volume's bytes ran on into the Linux partition: it gets its own.
  bytes.replace(18432 * 512, 4096 * 512, std::string(4096 * 512, 'L'));
  harness::write_file(disk, bytes);
  Result r = m.run(m.path("c"), "branchkit", {"mount", "D:", disk});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("the FAT volume is larger than its partition; nothing was written"),
            std::string::npos)
      << r.err;
  m.drive('D', disk);
  r = m.run(m.path("c"), "burrow", {"D:\\NEW\\DEEPER"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(harness::read_file(disk) == bytes) << "the disk changed";
}

// Boot sectors as other FAT readers take them: a coherent BPB without the
// 0x55AA signature or the jump byte; a DOS 1.x floppy with no BPB at all,
// told by its size and the media byte of its FAT.
TEST(Partitions, EarlyBootSectors) {
  struct Early {
    const char* name;
    int kib;
    bool no_bpb;  // the BPB itself is gone, not only signature and jump
  } earlies[] = {{"no signature", 1440, false}, {"DOS 1.x 360K", 360, true}};
  for (const Early& e : earlies) {
    SCOPED_TRACE(e.name);
    harness::Machine m;
    host_c(m);
    std::string img = m.path("floppy.img");
    volume(m, "floppy.img", "-C", e.kib, {"OLD.TXT"});
    std::string boot = harness::read_file(img).substr(0, 512);
    std::string bare = boot;
    bare[0] = '\0';
    bare[510] = bare[511] = '\0';
    if (e.no_bpb) bare.replace(11, 51, std::string(51, '\0'));
    harness::poke(img, 0, bare);
    m.drive('A', img);
    Result r = m.run(m.path("c"), "roster", {"A:\\*.*", "/b"});
    EXPECT_NE(r.out.find("OLD      TXT"), std::string::npos) << r.out << r.err;
    r = m.run(m.path("c"), "burrow", {"A:\\NEW"});
    EXPECT_EQ(r.code, 0) << r.err;
    // With its boot sector back, fsck.fat and mtools find the change.
    std::string copy = m.path("restored.img");
    harness::write_file(copy, harness::read_file(img));
    harness::poke(copy, 0, boot);
    EXPECT_TRUE(harness::fsck_clean(copy));
    EXPECT_NE(harness::sh_out("mdir -/ -b -i " + q(copy) + " ::/").find("NEW"), std::string::npos);
  }
}

// With the first FAT's sector damaged and the second copy whole, a write
// would copy the damage over the good copy: the run refuses, exit code 2,
// the image unchanged.
TEST(Partitions, DifferingFatCopiesRefused) {
  harness::Machine m;
  host_c(m);
  std::string img = m.path("a.img");
  volume(m, "a.img", "-F 12 -C", 1440, {"A.TXT", "B.TXT"});
  m.drive('A', img);
  std::string bytes = harness::read_file(img);
  uint32_t reserved = static_cast<uint8_t>(bytes[14]) | static_cast<uint8_t>(bytes[15]) << 8;
  harness::poke(img, uint64_t{reserved} * 512 + 3, std::string(3, '\0'));
  std::string before = harness::read_file(img);
  Result r = m.run(m.path("c"), "branchkit", {"use", "A:"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "sweep", {"A.TXT", "/a"});
  EXPECT_EQ(r.code, 2) << r.out << r.err << harness::read_file(m.home() + "/drives");
  EXPECT_NE(r.err.find("FAT copies differ; nothing was written"), std::string::npos) << r.err;
  EXPECT_TRUE(harness::read_file(img) == before) << "the image changed";
}

// An entry with orphaned long-name slots in front of it (their checksum no
// longer its own) takes them along when it is deleted, and no new entry is
// made behind orphans: fsck.fat finds no stray long name afterwards.
TEST(Partitions, OrphanedLongNameSlotsGoWithTheirEntry) {
  harness::Machine m;
  host_c(m);
  std::string img = m.path("a.img");
  volume(m, "a.img", "-F 12 -C", 1440, {"long name.txt"});
  std::string bytes = harness::read_file(img);
  size_t at = bytes.find("LONGNA~1TXT");
  ASSERT_NE(at, std::string::npos);
  harness::poke(img, at, "RENAMED TXT");
  use_a(m, img);
  Result r = m.run(m.path("c"), "sweep", {"RENAMED.TXT", "/a"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string report;
  EXPECT_TRUE(harness::fsck_clean(img, &report)) << report;
  // Orphans again, and a new entry made where the old one was.
  harness::mtools("mcopy -i " + q(img) + " " + q(m.path("src-long name.txt")) + " " +
                  q("::/long name.txt"));
  bytes = harness::read_file(img);
  at = bytes.find("LONGNA~1TXT");
  ASSERT_NE(at, std::string::npos);
  harness::poke(img, at, std::string("\xe5", 1));
  r = m.run(m.path("c"), "burrow", {"NEW"});
  EXPECT_EQ(r.code, 0) << r.err;
  report.clear();
  harness::fsck_clean(img, &report);
  EXPECT_EQ(report.find("checksum"), std::string::npos) << report;
}

// A block device (here a loop device over an image, as an SD card in its
// reader is one) is a drive as an image file is: read, written and checked
// clean; while the kernel has it mounted it is refused. Skipped where the
// machine gives no loop devices.
TEST(Partitions, BlockDevice) {
  if (geteuid() != 0 || harness::sh("losetup -f >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no loop devices here";
  harness::Machine m;
  host_c(m);
  std::string img = m.path("card.img");
  volume(m, "card.img", "-F 16 -C", 16384, {"PHOTO.JPG"});
  std::string dev = harness::sh_out("losetup -f --show " + q(img));
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  ASSERT_FALSE(dev.empty());
  Result r = m.run(m.path("c"), "branchkit", {"mount", "B:", dev});
  EXPECT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "roster", {"B:\\*.*", "/b"});
  EXPECT_NE(r.out.find("PHOTO    JPG"), std::string::npos) << r.out << r.err;
  r = m.run(m.path("c"), "burrow", {"B:\\DCIM\\100"});
  EXPECT_EQ(r.code, 0) << r.err;
  std::string report;
  EXPECT_TRUE(harness::fsck_clean(dev, &report)) << report;
  // Mounted by the system (in a mount namespace of its own), it is refused.
  std::string env = harness::shell_env(m);
  harness::make_dirs(m.path("mnt"));
  std::string inside = "mount " + q(dev) + " " + q(m.path("mnt")) + " 2>/dev/null || exit 77; cd " +
                       q(m.path("c")) + " && " + env + " " + q(harness::bindir() + "/roster") +
                       " 'B:\\*.*' > /dev/null 2> " + q(m.path("err")) + "; echo $? > " +
                       q(m.path("code"));
  // Where the kernel mounts no FAT here, that part is left out.
  if (harness::sh("unshare -m sh -c " + q(inside)) == 0) {
    EXPECT_EQ(harness::read_file(m.path("code")), "2\n");
    EXPECT_NE(harness::read_file(m.path("err")).find("mounted by the system; unmount it first"),
              std::string::npos)
        << harness::read_file(m.path("err"));
  }
  harness::sh("losetup -d " + q(dev));
}

// An 8.3 name that mtools (or Windows) keeps in small letters by the case
// flags of its entry keeps them when SCATTER moves the file, and so does
// the folder it makes: mdir shows hello/hello.txt.
TEST(Partitions, CaseFlagsKept) {
  harness::Machine m;
  host_c(m);
  std::string img = m.path("a.img");
  volume(m, "a.img", "-F 12 -C", 1440, {"hello.txt"});
  use_a(m, img);
  Result r = m.run(m.path("c"), "scatter", {"*.txt"});
  EXPECT_EQ(r.out, "\nExpanding: HELLO.TXT\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(harness::sh_out("mdir -/ -b -i " + q(img) + " ::/").find("hello/hello.txt"),
            std::string::npos)
      << harness::sh_out("mdir -/ -b -i " + q(img) + " ::/");
  EXPECT_TRUE(harness::fsck_clean(img));
}

// 8.3 names stored in the image's code page (850) are shown in their
// letters where the locale is UTF-8, their columns lined up, and typed in
// UTF-8 they name their entries; elsewhere they are shown as stored.
TEST(Partitions, CodePageNamesInUtf8) {
  harness::Machine m;
  host_c(m);
  std::string img = m.path("a.img");
  volume(m, "a.img", "-F 12 -C", 1440, {});
  for (const char* name : {"\xc3\xa9"
                           "cole.txt",
                           "\xc3\x9cn\xc3\xaf"
                           "c\xc3\xb6"
                           "de file.txt"}) {
    harness::write_file(m.path(name), "x");
    harness::mtools("mcopy -i " + q(img) + " " + q(m.path(name)) + " ::/", "2024-01-02 03:04:05");
  }
  use_a(m, img);
  const std::vector<std::string> utf8 = {"LANG=C.UTF-8"};
  Result r = m.run(m.path("c"), "roster", {"*.*"}, "", utf8);
  EXPECT_EQ(r.out,
            "\n Roster of A:\\\n Filespec:  \"*.*\"\n\n"
            "\xc3\x89"
            "COLE    TXT       1 01-02-24  3:04A \n"
            "\xc3\x9cN\xc3\x8f"
            "C\xc3\x96"
            "D~1 TXT       1 01-02-24  3:04A \n"
            "      2 file(s)  2 bytes\n");
  r = m.run(m.path("c"), "roster", {"*.*", "/b"}, "", {"LANG=C"});
  EXPECT_NE(r.out.find("\x90"
                       "COLE    TXT"),
            std::string::npos)
      << r.out;
  r = m.run(m.path("c"), "branchkit",
            {"clear",
             "\xc3\x9cN\xc3\x8f"
             "C\xc3\x96"
             "D~1.TXT"},
            "", utf8);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Done."), std::string::npos) << r.out;
  EXPECT_TRUE(harness::fsck_clean(img));
}

// A drive may take its 8.3 names in code page 437 instead of 850: the same
// byte is another letter there (0x9D: Ø in 850, ¥ in 437).
// Each image drive shows and takes names in its own code page, whichever
// image a run opened last: A: of 437 beside B: of 850.
TEST(Partitions, CodePageOfEachDrive) {
  harness::Machine m;
  host_c(m);
  std::string a = m.path("a.img"), b = m.path("b.img");
  harness::mkfs(a, "-F 12 -C", 1440);
  harness::mkfs(b, "-F 12 -C", 1440);
  harness::mtools("mmd -i " + q(a) + " ::/XDIR");
  harness::mtools("mmd -i " + q(b) + " ::/XDIR");
  for (const std::string& img : {a, b}) {
    std::string bytes = harness::read_file(img);
    size_t at = bytes.find("XDIR       ");
    ASSERT_NE(at, std::string::npos);
    harness::poke(img, at, "\x9d");  // the yen sign in 437, O-slash in 850
  }
  m.drives_file("C: " + m.path("c") + "\nA: --codepage 437 " + a + "\nB: " + b + "\n");
  const std::vector<std::string> utf8 = {"LANG=C.UTF-8"};
  const std::string yen = "\xc2\xa5", oslash = "\xc3\x98";
  // Typed in UTF-8, the name is taken in each drive's own code page.
  ASSERT_EQ(m.run(m.path("c"), "branchkit", {"use", "B:\\" + oslash + "DIR"}, "", utf8).code, 0);
  ASSERT_EQ(m.run(m.path("c"), "branchkit", {"use", "A:\\" + yen + "DIR"}, "", utf8).code, 0);
  Result r = m.run(m.path("c"), "roster", {"B:*.*", "/b"}, "", utf8);
  EXPECT_NE(r.out.find("Roster of A:\\" + yen + "DIR"), std::string::npos) << r.out << r.err;
  r = m.run(m.path("c"), "branchkit", {"drives"}, "", utf8);
  EXPECT_NE(r.out.find("A:\\" + yen + "DIR\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("B:\\" + oslash + "DIR\n"), std::string::npos) << r.out;
}

TEST(Partitions, CodePage437) {
  harness::Machine m;
  host_c(m);
  std::string img = m.path("a.img");
  volume(m, "a.img", "-F 12 -C", 1440, {"XEN.TXT"});
  std::string bytes = harness::read_file(img);
  size_t at = bytes.find("XEN     TXT");
  ASSERT_NE(at, std::string::npos);
  harness::poke(img, at, "\x9d");
  const std::vector<std::string> utf8 = {"LANG=C.UTF-8"};
  Result r = m.run(m.path("c"), "branchkit", {"mount", "A:", img, "--codepage", "437"}, "", utf8);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(harness::read_file(m.home() + "/drives").find("A: --codepage 437 " + img),
            std::string::npos);
  r = m.run(m.path("c"), "roster", {"A:\\*.*", "/b"}, "", utf8);
  EXPECT_NE(r.out.find("\xc2\xa5"
                       "EN      TXT"),
            std::string::npos)
      << r.out << r.err;
  r = m.run(m.path("c"), "roster",
            {"A:\\\xc2\xa5"
             "EN.TXT",
             "/b"},
            "", utf8);
  EXPECT_NE(r.out.find("1 file(s)"), std::string::npos) << r.out << r.err;
  r = m.run(m.path("c"), "branchkit", {"drives"}, "", utf8);
  EXPECT_NE(r.out.find("(code page 437)"), std::string::npos) << r.out;
  ASSERT_EQ(m.run(m.path("c"), "branchkit", {"unmount", "A:"}).code, 0);
  ASSERT_EQ(m.run(m.path("c"), "branchkit", {"mount", "A:", img}).code, 0);
  r = m.run(m.path("c"), "roster", {"A:\\*.*", "/b"}, "", utf8);
  EXPECT_NE(r.out.find("\xc3\x98"
                       "EN      TXT"),
            std::string::npos)
      << r.out << r.err;
}

// Images that hold no FAT volume are named for what they hold.
TEST(Partitions, OtherVolumesNamed) {
  struct Other {
    const char* name;
    uint64_t at;
    std::string bytes;
    const char* said;
  } others[] = {
      {"empty", 0, "",
       "an empty file, no FAT volume (branchkit reads FAT12, FAT16, FAT32 and exFAT)"},
      // An exFAT volume is read; a boot sector that only names itself so is
      // none.
      {"exfat", 3, "EXFAT   ", "exFAT boot sector gives no sector or cluster size it may"},
      {"ntfs", 3, "NTFS    ", "NTFS volume (branchkit reads FAT12, FAT16, FAT32 and exFAT)"},
      {"ext4", 1080, "\x53\xEF",
       "ext2/3/4 file system (branchkit reads FAT12, FAT16, FAT32 and exFAT)"},
      {"qcow2", 0, "QFI\xfb", "qcow2 disk image; convert it to a raw image first"},
      {"vhd", 0, "conectix", "dynamic VHD disk image; convert it to a raw image first"},
      {"vmdk", 0, "KDMV", "VMDK disk image; convert it to a raw image first"},
  };
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    harness::Machine m;
    host_c(m);
    std::string img = m.path(std::string(o.name) + ".img");
    std::string bytes = std::string(o.name) == "empty" ? "" : std::string(65536, '\0');
    if (!bytes.empty()) bytes.replace(o.at, o.bytes.size(), o.bytes);
    harness::write_file(img, bytes);
    Result r = m.run(m.path("c"), "branchkit", {"mount", "A:", img});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err.find("branchkit: " + img + ": " + o.said), 0u) << r.err;
  }
}

// Every utility on every kind of disk a user brings: the volume of a GPT's
// EFI system partition, a logical partition chosen by its number, a DOS 1.x
// floppy without a BPB, a volume of code page 850 names. Each run ends as
// on a plain image, and the volume checks clean after each write.
TEST(Partitions, EveryUtilityOnEveryDisk) {
  for (const char* kind : {"gpt", "logical", "early", "cp850"}) {
    SCOPED_TRACE(kind);
    harness::Machine m;
    host_c(m);
    std::string k = kind;
    std::string disk = m.path("disk.img");
    uint64_t lba = 0, sectors = 0;
    std::vector<std::string> mount = {"mount", "A:", disk};
    std::vector<std::string> files = {"WORK.TXT", "OLD.BAK", "NOTES.TXT"};
    if (k == "gpt") {
      std::string v = volume(m, "v.img", "-F 12 -C", 1440, files);
      lba = 4096, sectors = 2880;
      harness::write_file(
          disk, gpt_disk(4096 + 2880 + 2048, {{0x83, 2048, 2048, ""}, {0xEF, lba, sectors, v}}));
    } else if (k == "logical") {
      std::string v = volume(m, "v.img", "-F 12 -C", 1440, files);
      lba = 6144, sectors = 2880;
      harness::write_file(disk, mbr_disk(6144 + 2880 + 64, {{0x83, 2048, 2048, ""}},
                                         {{0x01, lba, sectors, v}}, 6143, 2881));
      mount.insert(mount.end(), {"--partition", "5"});
    } else if (k == "early") {
      volume(m, "disk.img", "-C", 360, files);
      std::string boot = harness::read_file(disk).substr(0, 512);
      harness::poke(disk, 0, std::string(62, '\0'));
      harness::poke(disk, 510, std::string(2, '\0'));
      sectors = 720;
      harness::write_file(m.path("boot"), boot);
    } else {
      volume(m, "disk.img", "-F 12 -C", 1440, files);
      for (const char* name : {"\xc3\xa9"
                               "cole.txt",
                               "r\xc3\xa9sum\xc3\xa9.doc"}) {
        harness::write_file(m.path(name), "x");
        harness::mtools("mcopy -i " + q(disk) + " " + q(m.path(name)) + " ::/");
      }
      sectors = 2880;
    }
    Result r = m.run(m.path("c"), "branchkit", mount);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(m.run(m.path("c"), "branchkit", {"use", "A:"}).code, 0);
    auto clean = [&]() {
      std::string part = m.path("part.img");
      std::string bytes = harness::read_file(disk).substr(lba * 512, sectors * 512);
      if (k == "early") bytes.replace(0, 512, harness::read_file(m.path("boot")));
      harness::write_file(part, bytes);
      std::string report;
      EXPECT_TRUE(harness::fsck_clean(part, &report)) << report;
    };
    struct Step {
      const char* program;
      std::vector<std::string> args;
      const char* keys;
    } steps[] = {
        {"roster", {"*.*"}, ""},
        {"branchkit", {"size", "A:\\"}, ""},
        {"burrow", {"\\NEW\\DEEP"}, ""},
        {"hop", {"DEEP"}, ""},
        {"hop", {"\\"}, ""},
        {"scatter", {"NOTES.TXT"}, ""},
        {"hop", {"\\"}, ""},
        {"sweep", {"*.BAK", "/a"}, ""},
        {"branchkit", {"clear", "WORK.TXT"}, ""},
        {"raze", {"\\NEW"}, "y"},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.program + std::string(" ") + st.args[0]);
      r = m.run(m.path("c"), st.program, st.args, st.keys, {"LANG=C.UTF-8"});
      EXPECT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      clean();
    }
    std::string left = harness::read_file(disk).substr(lba * 512, sectors * 512);
    if (k == "early") left.replace(0, 512, harness::read_file(m.path("boot")));
    harness::write_file(m.path("left.img"), left);
    std::string names = harness::sh_out("mdir -/ -b -i " + q(m.path("left.img")) + " ::/");
    EXPECT_NE(names.find("NOTES/NOTES.TXT"), std::string::npos) << names;
    EXPECT_EQ(names.find("WORK.TXT"), std::string::npos) << names;
    EXPECT_EQ(names.find("OLD.BAK"), std::string::npos) << names;
    EXPECT_EQ(names.find("NEW"), std::string::npos) << names;
  }
}

// The partition table reader: fdisk's numbers for primary and logical
// partitions, and a GPT whose both copies are damaged named so.
TEST(Partitions, TableReader) {
  std::string disk = mbr_disk(20000, {{0x0C, 2048, 1000, ""}, {0x83, 3048, 1000, ""}},
                              {{0x0E, 5000, 1000, ""}, {0x0B, 7000, 1000, ""}}, 4999, 4001);
  auto read = [&](void* buf, size_t n, uint64_t off) {
    if (off + n > disk.size()) return false;
    std::memcpy(buf, disk.data() + off, n);
    return true;
  };
  std::vector<dos::detail::fat::Partition> parts;
  EXPECT_EQ(dos::detail::fat::read_partitions(read, disk.size(), &parts), "");
  EXPECT_EQ(dos::detail::fat::list_partitions(parts),
            "1 FAT32 LBA 500 KiB, 2 Linux 500 KiB, 3 Extended 2000 KiB, 5 FAT16 LBA 500 KiB, 6 "
            "FAT32 500 KiB");
  disk = gpt_disk(4096, {{0xEF, 2048, 1000, ""}});
  disk[512 + 60] ^= 1;
  disk[(4096 - 1) * 512 + 60] ^= 1;
  EXPECT_EQ(dos::detail::fat::read_partitions(read, disk.size(), &parts),
            "the GPT is damaged: neither its table nor its backup checks");
}

}  // namespace
