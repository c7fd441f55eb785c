// The tools writing exFAT cards. Each tool that changes a volume does to a
// card what it does to a FAT32 twin of the same files, as the FUSE driver
// and mtools read them back, and fsck.exfat finds the card clean. The
// volume is marked dirty while a run writes, and stays so where it was
// found so. Damage is found before the first write, names compare through
// the volume's up-case table, and a run cut after any of its writes, or by
// a power loss that drops or reorders what was not flushed, leaves a card
// whose other files read back as they were.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "tests/cards.h"
#include "tests/cuts.h"
#include "tests/harness.h"

namespace {

using harness::contents;
using harness::q;
using harness::Result;
using harness::Tree;
namespace fs = std::filesystem;

// The files of every case: a few directories, files of one and of several
// clusters, and long names.
Tree card_files() {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"TOP.TXT", 700},         {"KEEP/K1.TXT", 3000},   {"KEEP/K2.DAT", 1200},
      {"WORK/A.TXT", 2600},     {"WORK/B.TXT", 300},     {"WORK/Long name.txt", 9000},
      {"WORK/SUB/C.TXT", 5000}, {"WORK/SUB/D.DAT", 100}, {"DCIM/100CANON/IMG_0001.JPG", 70000},
  };
  Tree t;
  int seed = 0;
  for (const auto& [path, size] : files) t[path] = contents(++seed, size);
  return t;
}

// The same files on a FAT32 image, through mtools.
void make_twin(const harness::Machine& m, const std::string& img, const Tree& tree) {
  harness::mkfs(img, "-F 32 -C", 65536);
  for (const auto& [path, data] : tree) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      harness::sh("mmd -D s -i " + q(img) + " " + q("::/" + path.substr(0, at)) + " 2>/dev/null");
    harness::write_file(m.path("tmp"), data);
    harness::sh("mcopy -i " + q(img) + " " + q(m.path("tmp")) + " " + q("::/" + path));
  }
}

Tree twin_tree(const harness::Machine& m, const std::string& img) {
  std::string out = m.path("twin-out");
  fs::remove_all(out);
  harness::make_dirs(out);
  harness::sh("mcopy -s -n -i " + q(img) + " '::/*' " + q(out) + "/");
  Tree t;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    std::string rel = fs::relative(e.path(), out).string();
    t[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : harness::read_file(e.path());
  }
  return t;
}

// With its directories, as the FUSE driver lists a tree.
Tree with_dirs(const Tree& files) {
  Tree t = files;
  for (const auto& [path, data] : files)
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      t[path.substr(0, at + 1)] = "";
  return t;
}

class Cards : public testing::Test {
 protected:
  void SetUp() override {
    if (!harness::fuse_here()) GTEST_SKIP() << "no FUSE driver on a loop device here";
    img = m.path("card.img");
    ASSERT_TRUE(harness::make_card(img, m.path("mnt"), card_files()));
    harness::make_dirs(m.path("c"));
    m.drive('C', m.path("c"));
    m.drive('A', img);
    harness::use(m, "A:\\");
  }
  Result run(const std::string& program, const std::vector<std::string>& args,
             const std::string& keys = "", const std::vector<std::string>& env = {}) {
    return m.run(m.path("c"), program, args, keys, env);
  }
  Tree tree() { return harness::card_tree(img, m.path("mnt")); }
  void expect_clean() {
    std::string report;
    EXPECT_TRUE(harness::exfat_clean(img, &report)) << report;
  }
  harness::Machine m;
  std::string img;
};

struct Change {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* keys;
};

const Change kChanges[] = {
    {"burrow", "burrow", {"\\NEW\\Deeper level\\LAST"}, ""},
    {"burrow_into", "burrow", {"\\WORK\\SUB\\IN"}, ""},
    {"scatter", "scatter", {"WORK\\*.TXT"}, ""},
    {"raze", "raze", {"WORK"}, "Y"},
    {"sweep", "sweep", {"*.TXT", "/a"}, ""},
    {"clear", "clear", {"WORK\\*.TXT"}, ""},
};

class CardChanges : public Cards, public testing::WithParamInterface<Change> {};

// What a tool does to the card it does to the twin: the same exit code and
// the same files and directories afterwards, long names and all.
TEST_P(CardChanges, AsOnAFat32Twin) {
  const Change& c = GetParam();
  Result ours = run(c.program, c.args, c.keys);
  expect_clean();
  harness::Machine twin;
  std::string fat = twin.path("twin.img");
  make_twin(twin, fat, card_files());
  harness::make_dirs(twin.path("c"));
  twin.drive('C', twin.path("c"));
  twin.drive('A', fat);
  harness::use(twin, "A:\\");
  Result theirs = twin.run(twin.path("c"), c.program, c.args, c.keys);
  EXPECT_EQ(ours.code, theirs.code) << ours.out << ours.err << theirs.out << theirs.err;
  EXPECT_EQ(ours.err, "");
  Tree got = tree();
  EXPECT_EQ(got, twin_tree(twin, fat));
  EXPECT_NE(got, with_dirs(card_files())) << "the run changed the card";
  // A second run sees what the first left.
  Result again = run("roster", {"*.*"});
  EXPECT_EQ(again.code, 0) << again.err;
}

INSTANTIATE_TEST_SUITE_P(Tools, CardChanges, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<Change>& i) { return i.param.name; });

uint8_t flags_of(const std::string& img) {
  return static_cast<uint8_t>(harness::read_file(img)[106]);
}

// Dirty while a run writes (a run cut short leaves it so), clean after a
// whole one; a card found dirty stays dirty.
TEST_F(Cards, DirtyWhileARunWrites) {
  std::string base = harness::read_file(img);
  Result r = run("crash/burrow", {"NEW"}, "", {"BRANCHKIT_CRASH_AFTER=3"});
  EXPECT_EQ(r.code, 99) << r.err;
  EXPECT_EQ(flags_of(img) & 2, 2);
  harness::write_file(img, base);
  r = run("burrow", {"NEW"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(flags_of(img) & 2, 0);
  expect_clean();
  std::string dirty = harness::read_file(img);
  dirty[106] = static_cast<char>(dirty[106] | 2);
  harness::write_file(img, dirty);
  r = run("burrow", {"NEWER"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(flags_of(img) & 2, 2);
  EXPECT_TRUE(tree().count("NEWER/"));
}

// A file whose cluster the allocation bitmap gives as free would lose it to
// the next file written: the run refuses before its first write.
TEST_F(Cards, DamageFoundBeforeTheFirstWrite) {
  // The bitmap is the heap's first cluster; TOP.TXT's cluster is found by
  // its bytes.
  std::string bytes = harness::read_file(img);
  std::string top = card_files()["TOP.TXT"];
  size_t at = bytes.find(top.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  uint32_t heap = static_cast<uint8_t>(bytes[88]) | static_cast<uint8_t>(bytes[89]) << 8 |
                  static_cast<uint8_t>(bytes[90]) << 16 |
                  static_cast<uint32_t>(static_cast<uint8_t>(bytes[91])) << 24;
  uint32_t shift = static_cast<uint8_t>(bytes[108]) + static_cast<uint8_t>(bytes[109]);
  uint64_t heap_off = uint64_t{heap} << static_cast<uint8_t>(bytes[108]);
  uint64_t cluster = (at - heap_off) >> shift;  // from 0: cluster 2
  bytes[heap_off + cluster / 8] =
      static_cast<char>(bytes[heap_off + cluster / 8] & ~(1 << (cluster % 8)));
  harness::write_file(img, bytes);
  Result r = run("burrow", {"NEW"});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("file \\TOP.TXT holds a cluster the allocation bitmap gives as free; "
                       "nothing was written (fsck.exfat can repair the image)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(harness::read_file(img) == bytes) << "the image is as it was";
}

// Names are one name in any case, as the volume folds them: a level that
// exists in another case is entered, not made again; a new name is made as
// typed.
TEST_F(Cards, NamesAreOneInAnyCase) {
  for (const char* path :
       {"\\Caf\xc3\xa9 Menu\\x", "\\CAF\xc3\x89 MENU\\Y", "\\work\\long NAME.TXT"}) {
    SCOPED_TRACE(path);
    Result r = run("burrow", {path});
    EXPECT_EQ(r.err, "");
  }
  Tree t = tree();
  EXPECT_TRUE(t.count("Caf\xc3\xa9 Menu/x/")) << t.size();
  EXPECT_TRUE(t.count("Caf\xc3\xa9 Menu/Y/"));
  EXPECT_FALSE(t.count("CAF\xc3\x89 MENU/"));
  EXPECT_FALSE(t.count("work/"));
  EXPECT_EQ(t.count("WORK/Long name.txt"), 1u);
  EXPECT_FALSE(t.count("WORK/long NAME.TXT/"));
  expect_clean();
}

// The longest names: one of 255 characters is made, on a card of 512-byte
// clusters after four short ones, where its set of 19 slots would span
// three clusters from the first free slot (fsck.exfat reads a set over two
// at most); one of 256 is refused, as on FAT. The card checks clean.
TEST(CardsNames, LongestNames) {
  if (!harness::fuse_here()) GTEST_SKIP() << "no FUSE driver on a loop device here";
  harness::Machine m;
  std::string img = m.path("small.img");
  ASSERT_EQ(
      harness::sh("truncate -s 8M " + q(img) + " && mkfs.exfat -c 512 " + q(img) + " >/dev/null"),
      0);
  harness::make_dirs(m.path("c"));
  m.drive('C', m.path("c"));
  m.drive('A', img);
  harness::use(m, "A:\\");
  struct Case {
    std::string name;
    int code;
  } cases[] = {{"D1", 0},
               {"D2", 0},
               {"D3", 0},
               {"D4", 0},
               {std::string(255, 'n'), 0},
               {std::string(256, 'o'), 1}};
  for (const Case& c : cases) {
    Result r = m.run(m.path("c"), "burrow", {c.name});
    EXPECT_EQ(r.code, c.code) << c.name.size() << r.out << r.err;
  }
  Tree t = harness::card_tree(img, m.path("mnt"));
  EXPECT_TRUE(t.count(std::string(255, 'n') + "/"));
  EXPECT_EQ(t.size(), 5u);
  std::string report;
  EXPECT_TRUE(harness::exfat_clean(img, &report)) << report;
}

// A card in its reader (a block device: a loop device here) and a card
// partitioned on a GPT disk, as another system partitions one (a basic
// data partition), take changes as an image of the volume alone does.
TEST_F(Cards, OnABlockDeviceAndInAGptPartition) {
  std::string volume = harness::read_file(img);
  std::string dev = harness::sh_out("losetup -f --show " + q(img));
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  ASSERT_FALSE(dev.empty());
  Result r = m.run(m.path("c"), "branchkit", {"mount", "B:", dev});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run("burrow", {"B:\\DCIM\\101CANON"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run("raze", {"B:\\KEEP"}, "Y");
  EXPECT_EQ(r.code, 0) << r.err;
  harness::sh("losetup -d " + q(dev));
  expect_clean();
  Tree t = tree();
  EXPECT_TRUE(t.count("DCIM/101CANON/"));
  EXPECT_FALSE(t.count("KEEP/"));

  std::string disk = m.path("disk.img");
  harness::write_file(disk, std::string(1 << 20, '\0') + volume + std::string(1 << 20, '\0'));
  ASSERT_EQ(
      harness::sh("printf 'label: gpt\\nstart=2048, size=" + std::to_string(volume.size() / 512) +
                  ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " + q(disk) +
                  " >/dev/null"),
      0);
  m.drive('G', disk);
  r = run("scatter", {"G:\\WORK\\*.TXT"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::string part = m.path("part.img");
  harness::write_file(part, harness::read_file(disk).substr(1 << 20, volume.size()));
  std::string report;
  EXPECT_TRUE(harness::exfat_clean(part, &report)) << report;
  t = harness::card_tree(part, m.path("mnt"));
  EXPECT_EQ(t["WORK/A/A.TXT"], card_files()["WORK/A.TXT"]);
  EXPECT_FALSE(t.count("WORK/A.TXT"));
}

// A card changed by another program (the FUSE driver) while SWEEP waits at
// its question, on a file system whose clock keeps whole seconds: the run
// writes nothing more and says so; what the other program wrote stands.
TEST(CardsChanged, SweepOnACardChangedUnderItsQuestion) {
  if (!harness::fuse_here()) GTEST_SKIP() << "no FUSE driver on a loop device here";
  harness::Machine m;
  std::string e4 = m.path("e4");
  harness::make_dirs(m.path("c"));
  harness::WholeSecondMount mount(e4);
  if (!mount.mounted()) GTEST_SKIP() << "no loop mounts here";
  std::string img = e4 + "/card.img";
  ASSERT_TRUE(harness::make_card(img, m.path("mnt"), {{"A1.TXT", "one"}, {"A2.TXT", "two"}}, 8));
  m.drives_file("C: " + m.path("c") + "\nA: " + img + "\n");
  harness::use(m, "A:\\");
  Result r = harness::sweep_answering(m, m.path("c"), {"*.TXT"}, "yy",
                                      [&](int question, const std::string&) {
                                        if (question != 1) return;
                                        harness::FuseMount f(img, m.path("mnt"));
                                        ASSERT_TRUE(f.ok());
                                        harness::sh("rm " + q(m.path("mnt/A2.TXT")));
                                        harness::write_file(m.path("mnt/A2.TXT"), "the new file");
                                      });
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("changed by another program"), std::string::npos) << r.err;
  Tree t = harness::card_tree(img, m.path("mnt"));
  EXPECT_EQ(t["A2.TXT"], "the new file");
  EXPECT_FALSE(t.count("A1.TXT"));
  std::string report;
  EXPECT_TRUE(harness::exfat_clean(img, &report)) << report;
}

// The drive table says what the card is.
TEST_F(Cards, DrivesSaysItIsExfat) {
  Result r = m.run(m.path("c"), "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("A: image  " + img + " (exFAT)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("c (exFAT)"), std::string::npos) << r.out;
}

// A full card: a directory that finds no free cluster is not made, BURROW
// stopping at that level with the levels before it made; SCATTER keeps a
// file it finds no room to move; deleting needs no room.
TEST_F(Cards, FullCard) {
  ASSERT_TRUE(harness::fill_card(img, m.path("mnt"), 1));
  Result r = run("burrow", {"\\WORK\\NEW\\DEEP"});
  EXPECT_EQ(r.out, "Unable to create directory : \n\\WORK\\NEW\\DEEP\n");
  EXPECT_EQ(r.code, 1);
  Tree t = tree();
  EXPECT_TRUE(t.count("WORK/NEW/"));
  EXPECT_FALSE(t.count("WORK/NEW/DEEP/"));
  expect_clean();
  r = run("scatter", {"WORK\\*.TXT"});
  EXPECT_EQ(r.out,
            "\nExpanding: A.TXT\nCannot open write fileExpanding: B.TXT\nCannot open write "
            "fileExpanding: LO~0D9QM.TXT  \"Long name.txt\"\nCannot open write file");
  EXPECT_EQ(r.code, 2);
  t = tree();
  EXPECT_EQ(t["WORK/A.TXT"], card_files()["WORK/A.TXT"]);
  EXPECT_EQ(t["WORK/B.TXT"], card_files()["WORK/B.TXT"]);
  expect_clean();
  r = run("raze", {"WORK"}, "Y");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  t = tree();
  EXPECT_FALSE(t.count("WORK/"));
  expect_clean();
  r = run("burrow", {"\\WORK\\NEW\\DEEP"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  expect_clean();
}

// A card made by another system (Debian's forensics samples: one partition
// of type 0x83 holding exFAT) and its FAT32 twin of the same files list
// alike: the same files in the same order, the same sizes, dates and
// totals; only the aliases of long names differ. The card takes changes
// like any other, fsck.exfat finding its partition clean.
TEST(Samples, RealCardAndItsTwinListAlike) {
  const std::string dir = "/usr/share/forensics-samples/";
  if (!harness::exists(dir + "fs.exfat.xz") || !harness::exists(dir + "fs.vfat.xz"))
    GTEST_SKIP() << "no forensics samples here (Debian: forensics-samples-exfat, -vfat)";
  harness::Machine m;
  std::string card = m.path("fs.exfat"), twin = m.path("fs.vfat");
  ASSERT_EQ(harness::sh("xz -dc " + q(dir + "fs.exfat.xz") + " > " + q(card)), 0);
  ASSERT_EQ(harness::sh("xz -dc " + q(dir + "fs.vfat.xz") + " > " + q(twin)), 0);
  harness::make_dirs(m.path("c"));
  m.drive('C', m.path("c"));
  m.drive('E', card);
  m.drive('V', twin);
  // Each line but for its 8.3 name.
  auto shown = [&](const std::string& drive, const std::string& program) {
    harness::use(m, drive + ":\\");
    Result r = m.run(m.path("c"), program, {program == "roster" ? "*.*" : "."});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string kept;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("Roster of") != std::string::npos || line.rfind("Drive ", 0) == 0 ||
          line.find("clusters") != std::string::npos)
        continue;  // the drive letter, and clusters of other sizes
      kept += (line.size() > 13 && line[0] != ' ' ? line.substr(12) : line) + "\n";
    }
    return kept;
  };
  std::string listed = shown("E", "roster");
  EXPECT_EQ(listed, shown("V", "roster"));
  EXPECT_NE(listed.find("22 file(s)  9306815 bytes"), std::string::npos) << listed;
  EXPECT_EQ(shown("E", "size"), shown("V", "size"));
  // Changes, and fsck.exfat on the partition (from sector 2048).
  harness::use(m, "E:\\");
  Result r = m.run(m.path("c"), "burrow", {"\\NEW\\Deeper level"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = m.run(m.path("c"), "raze", {"\\NEW"}, "Y");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  std::string part = m.path("part.exfat");
  harness::write_file(part, harness::read_file(card).substr(2048 * 512));
  std::string report;
  EXPECT_TRUE(harness::exfat_clean(part, &report)) << report;
  harness::use(m, "E:\\");
  EXPECT_EQ(shown("E", "roster"), listed);
}

// Runs cut short.
using harness::Work;

struct Cut {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* keys;
  std::function<bool(const std::string&)> works_on;
  Work work;
};

bool txt(const std::string& p) { return p.ends_with(".txt") || p.ends_with(".TXT"); }
bool in_work(const std::string& p) {
  return p.rfind("WORK/", 0) == 0 && p.find('/', 5) == std::string::npos && txt(p);
}

const Cut kCuts[] = {
    {"raze",
     "raze",
     {"WORK"},
     "Y",
     [](const std::string& p) { return p.rfind("WORK/", 0) == 0; },
     Work::remove},
    {"sweep", "sweep", {"*.TXT", "/a"}, "", txt, Work::remove},
    {"clear", "clear", {"WORK\\*.TXT"}, "", in_work, Work::overwrite},
    {"scatter", "scatter", {"WORK\\*.TXT"}, "", in_work, Work::move},
    {"burrow",
     "burrow",
     {"\\NEW\\DEEPER\\A deeper level"},
     "",
     [](const std::string&) { return false; },
     Work::remove},
};

// What is wrong with the card after a cut run (see harness::wrong_after).
std::string wrong_after(const Cut& c, const Tree& before, const Tree& after) {
  return harness::wrong_after(c.works_on, c.work, before, after);
}

// What fsck.exfat -n finds beyond what a cut run may leave: clusters marked
// taken that no file holds, and a chain longer than its file (one that was
// growing). "" if nothing.
std::string faults(const std::string& img) {
  std::string report;
  if (harness::exfat_clean(img, &report)) return "";
  static const char* const fine[] = {"exfatprogs version", "exit "};
  std::istringstream in(report);
  bool bad = false;
  for (std::string line; std::getline(in, line);) {
    bool ok = line.empty();
    for (const char* f : fine) ok = ok || line.rfind(f, 0) == 0;
    bad = bad || !ok;
  }
  return bad ? report : "";
}

class CardCuts : public Cards, public testing::WithParamInterface<Cut> {};

TEST_P(CardCuts, EveryCutLeavesASoundCard) {
  const Cut& c = GetParam();
  std::string base = harness::read_file(img);
  Tree before = tree();
  int cuts = 0;
  for (int n = 1;; n++) {
    ASSERT_LT(n, 2000) << "the run does not end";
    harness::write_file(img, base);
    harness::use(m, "A:\\");
    Result r = run("crash/" + std::string(c.program), c.args, c.keys,
                   {"BRANCHKIT_CRASH_AFTER=" + std::to_string(n)});
    SCOPED_TRACE("cut after write " + std::to_string(n) + "\n" + r.out + r.err);
    Tree after = tree();
    ASSERT_FALSE(after.empty()) << "the FUSE driver cannot read the card";
    if (r.code != 99) {
      ASSERT_EQ(r.code, 0);
      expect_clean();
      EXPECT_EQ(wrong_after(c, before, after), "");
      break;
    }
    cuts++;
    ASSERT_EQ(faults(img), "");
    ASSERT_EQ(wrong_after(c, before, after), "");
  }
  EXPECT_GT(cuts, 2);
}

// A power loss: of the writes since the last flush, any may be lost and
// the rest land in any order. For each stretch, everything before it and
// every prefix of it, and random subsets of it.
TEST_P(CardCuts, EveryPowerLossLeavesASoundCard) {
  const Cut& c = GetParam();
  std::string base = harness::read_file(img);
  Tree before = tree();
  std::string log = m.path("writes.log");
  Result r = run("crash/" + std::string(c.program), c.args, c.keys, {"BRANCHKIT_WRITE_LOG=" + log});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string result = harness::read_file(img);
  auto stretches = harness::read_log(log);
  ASSERT_GT(stretches.size(), 2u);
  std::mt19937 rng(20270104);
  std::string done = base;  // the image with every stretch before this one
  int images = 0;
  for (size_t n = 0; n < stretches.size() && !HasFailure(); n++) {
    const auto& st = stretches[n];
    std::vector<std::vector<size_t>> tries;
    for (size_t k = 0; k <= st.size(); k += std::max<size_t>(1, st.size() / 4)) {
      std::vector<size_t> some;
      for (size_t j = 0; j < k; j++) some.push_back(j);
      tries.push_back(some);
    }
    for (int t = 0; t < 3 && st.size() > 1; t++) {
      std::vector<size_t> some;
      for (size_t k = 0; k < st.size(); k++)
        if (rng() & 1) some.push_back(k);
      std::shuffle(some.begin(), some.end(), rng);
      tries.push_back(some);
    }
    for (const auto& some : tries) {
      std::string bytes = done;
      for (size_t k : some) bytes.replace(st[k].off, st[k].data.size(), st[k].data);
      harness::write_file(img, bytes);
      images++;
      SCOPED_TRACE("stretch " + std::to_string(n) + " of " + std::to_string(stretches.size()) +
                   ", " + std::to_string(some.size()) + " of its " + std::to_string(st.size()) +
                   " writes");
      Tree after = tree();
      ASSERT_FALSE(after.empty()) << "the FUSE driver cannot read the card";
      EXPECT_EQ(faults(img), "");
      EXPECT_EQ(wrong_after(c, before, after), "");
    }
    for (const harness::Write& w : st) done.replace(w.off, w.data.size(), w.data);
  }
  size_t differ = 0;
  while (differ < done.size() && differ < result.size() && done[differ] == result[differ]) differ++;
  EXPECT_TRUE(done == result) << "the record rebuilds the run's own result; they differ at byte "
                              << differ << " of " << done.size() << " and " << result.size();
  EXPECT_GT(images, 3);
}

// A card that fails: one write fails (with EIO, or ENOSPC as a full card
// says it), every write from one on fails, or one flush fails. The run ends
// with exit code 2 and the failure named, having written nothing after it:
// what is left is what a power cut there leaves, a copy left behind is
// whole, and a file being overwritten keeps its length.
TEST_P(CardCuts, AFailingCardIsLeftInOrder) {
  const Cut& c = GetParam();
  std::string base = harness::read_file(img);
  Tree before = tree();
  std::string log = m.path("writes.log");
  Result whole =
      run("crash/" + std::string(c.program), c.args, c.keys, {"BRANCHKIT_WRITE_LOG=" + log});
  ASSERT_EQ(whole.code, 0) << whole.err;
  int writes = 0, flushes = 0;
  for (const auto& st : harness::read_log(log, &flushes)) writes += static_cast<int>(st.size());
  struct Fault {
    const char* variable;
    const char* errno_name;
    const char* said;
    int points;
  } faults_of[] = {
      {"BRANCHKIT_FAIL_WRITE", "EIO", "write failed: Input/output error", writes},
      {"BRANCHKIT_FAIL_WRITE", "ENOSPC", "the disk is full", writes},
      {"BRANCHKIT_FAIL_FROM", "EIO", "write failed: Input/output error", writes},
      {"BRANCHKIT_FAIL_FLUSH", "EIO",
       "the disk failed to commit what was written to it (Input/output error)", flushes},
  };
  for (const Fault& f : faults_of) {
    int step = std::max(1, f.points / 12);
    for (int n = 1; n <= f.points; n += step) {
      harness::write_file(img, base);
      harness::use(m, "A:\\");
      Result r = run("crash/" + std::string(c.program), c.args, c.keys,
                     {std::string(f.variable) + "=" + std::to_string(n),
                      std::string("BRANCHKIT_FAIL_ERRNO=") + f.errno_name});
      SCOPED_TRACE(std::string(f.variable) + "=" + std::to_string(n) + " " + f.errno_name + "\n" +
                   r.out + r.err);
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find(f.said), std::string::npos);
      Tree after = tree();
      EXPECT_EQ(faults(img), "");
      EXPECT_EQ(wrong_after(c, before, after), "");
      EXPECT_EQ(harness::wrong_after_failure(c.works_on, c.work, before, after), "");
      if (HasFailure()) return;
    }
  }
}

// A signal during long work on a card ends the run before the next block:
// CLEAR keeps the file at its length; SCATTER keeps the source and leaves
// no partial copy; the card is left in order and no longer dirty.
TEST_F(Cards, StopsWhenAsked) {
  std::string big(48u << 20, '\0');
  for (size_t k = 0; k < big.size(); k += 4096) big[k] = static_cast<char>(k >> 12);
  Tree files = card_files();
  files["BIG.BIN"] = big;
  ASSERT_TRUE(harness::make_card(img, m.path("mnt"), files, 128));
  std::string base = harness::read_file(img);
  for (const char* program : {"scatter", "clear"}) {
    SCOPED_TRACE(program);
    harness::write_file(img, base);
    harness::use(m, "A:\\");
    const std::string begun = std::string(program) == "clear" ? "Pass" : "Expanding";
    Result r = harness::interrupt_when(m, m.path("c"), program, {"BIG.BIN"}, begun, SIGINT);
    int code = r.code;
    if (code == 0) continue;  // the work ended before the signal came
    EXPECT_EQ(code, 128 + SIGINT) << r.out << r.err;
    EXPECT_EQ(flags_of(img) & 2, 0) << "left dirty";
    EXPECT_EQ(faults(img), "");
    Tree t = tree();
    ASSERT_TRUE(t.count("BIG.BIN"));
    EXPECT_EQ(t["BIG.BIN"].size(), big.size());
    if (std::string(program) == "scatter") {
      EXPECT_TRUE(t["BIG.BIN"] == big);
      EXPECT_FALSE(t.count("BIG/BIG.BIN")) << "a partial copy is left";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, CardCuts, testing::ValuesIn(kCuts),
                         [](const testing::TestParamInfo<Cut>& i) { return i.param.name; });

}  // namespace
