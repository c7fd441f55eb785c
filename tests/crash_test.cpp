// A run cut short at any write leaves a sound image. The writing utilities
// of bin/crash/ end with exit code 99 right after their N-th write to an
// image when BRANCHKIT_CRASH_AFTER=N; each case counts the writes of a
// whole run and then cuts the run after every one of them in turn, on a
// fresh copy of the image each time. After every cut fsck.fat may find no
// more than clusters that no file holds and a free count that lags behind,
// and every file the run was not working on reads back as it was.
//
// Power loss is harder than a cut: the disk may reorder or drop any write
// issued after its last completed flush. With BRANCHKIT_WRITE_LOG=FILE the
// same programs record every image write and flush of a whole run; the
// images power loss could leave are rebuilt from that record, as
// CrashMonkey and ALICE do it: for each stretch of writes between two
// flushes, everything before it, plus every prefix of it and subsets of it
// in any order (all of them for a short stretch, random ones for a long
// one). Each must pass the same checks.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "tests/cuts.h"
#include "tests/disks.h"
#include "tests/harness.h"

using harness::contents;
using harness::Machine;
using harness::q;
using harness::Result;

namespace {

namespace fs = std::filesystem;

// A run's files by path below the root ("WORK/A.TXT", names as mtools shows
// them), and its directories ("WORK/").
using Tree = std::map<std::string, std::string>;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// The files of every case: a few directories, files of one and of several
// clusters, and one with a long name.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"TOP.TXT", 700},         {"KEEP/K1.TXT", 3000},   {"KEEP/K2.DAT", 1200},
    {"WORK/A.TXT", 2600},     {"WORK/B.TXT", 300},     {"WORK/Long name.txt", 900},
    {"WORK/SUB/C.TXT", 5000}, {"WORK/SUB/D.DAT", 100},
};

const std::string kLongName = "WORK/Long name.txt";
const std::string kAlias = "WORK/LONGNA~1.TXT";  // its short name

using harness::Work;

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  std::string keys;
  std::function<bool(const std::string&)> works_on;  // the files the run may touch
  Work work;
  std::vector<std::string> made;  // directories a whole run makes
  int many = 0;                   // files WORK/M001.TXT ... besides kFiles
};

bool under_work(const std::string& p) { return p.rfind("WORK/", 0) == 0; }
bool txt(const std::string& p) { return lower(p).ends_with(".txt"); }
bool in_work(const std::string& p) {
  return under_work(p) && p.find('/', 5) == std::string::npos && txt(p);
}
bool nothing(const std::string&) { return false; }
bool many_file(const std::string& p) { return p.rfind("WORK/M", 0) == 0 && txt(p); }

const Case kCases[] = {
    {"raze", "raze", {"WORK"}, "Y", under_work, Work::remove, {}},
    {"sweep", "sweep", {"*.TXT", "/a"}, "", txt, Work::remove, {}},
    {"clear", "clear", {"WORK\\*.TXT"}, "", in_work, Work::overwrite, {}},
    {"clear_advanced", "clear", {"WORK\\*.TXT", "/A"}, "", in_work, Work::overwrite, {}},
    {"scatter", "scatter", {"WORK\\*.TXT"}, "", in_work, Work::move, {"WORK/A/", "WORK/B/"}},
    {"burrow",
     "burrow",
     {"\\NEW\\DEEPER\\DEEPEST"},
     "",
     nothing,
     Work::remove,
     {"NEW/", "NEW/DEEPER/", "NEW/DEEPER/DEEPEST/"}},
    {"burrow_long",
     "burrow",
     {"\\WORK\\New Folder\\A deeper level of folders"},
     "",
     nothing,
     Work::remove,
     {"WORK/New Folder/", "WORK/New Folder/A deeper level of folders/"}},
    // Runs of many files, whose writes share flushes.
    {"scatter_many", "scatter", {"WORK\\M*.TXT"}, "", many_file, Work::move, {"WORK/M001/"}, 300},
    {"clear_many", "clear", {"WORK\\M*.TXT"}, "", many_file, Work::overwrite, {}, 300},
    {"sweep_many", "sweep", {"M*.TXT", "/a"}, "", many_file, Work::remove, {}, 300},
};

struct Format {
  const char* name;
  const char* mkfs;
  int kib;
  const char* table;  // "" for a volume by itself, "mbr" or "gpt" for a disk
};
const Format kFormats[] = {{"fat12", "-F 12", 200, ""},
                           {"fat16", "-F 16 -s 1", 4200, ""},
                           {"fat32", "-F 32 -s 1", 40000, ""},
                           {"fat12_mbr", "-F 12", 200, "mbr"},
                           {"fat12_gpt", "-F 12", 200, "gpt"}};

// Where a disk's one partition starts: 1 MiB in, as partitioning tools put it.
constexpr uint64_t kPartLba = 2048;

// The volume as the one partition of a disk with an MBR or a GPT (its
// backup at the end), other bytes behind it where a next partition would be.
std::string as_disk(const std::string& volume, const std::string& table) {
  uint64_t sectors = volume.size() / 512;
  uint64_t total = kPartLba + sectors + 64;
  harness::Part p{static_cast<uint8_t>(table == "mbr" ? 0x01 : 0xEF), kPartLba, sectors, volume};
  std::string disk =
      table == "mbr" ? harness::mbr_disk(total, {p}, {}, 0, 0) : harness::gpt_disk(total, {p});
  uint64_t behind = (kPartLba + sectors) * 512;
  disk.replace(behind, (total - 33) * 512 - behind, (total - 33) * 512 - behind, '\x5A');
  return disk;
}

// The bytes of the volume of an image or disk, in a file of their own for
// fsck.fat; the image itself where it is the volume.
std::string volume_of(const std::string& img, uint64_t off, uint64_t size) {
  if (off == 0) return img;
  std::string part = img + ".part";
  harness::write_file(part, harness::read_file(img).substr(off, size));
  return part;
}

// What fsck.fat -n reports beyond what a cut run may leave: clusters marked
// in the FAT that no file holds, a free count that lags behind, and the two
// FAT copies differing while both are whole (a cut between the writes of the
// two copies; the first, which everyone reads, is always written first). A
// file the run works on may also have more clusters than its size needs: a
// file grows by linking new clusters to its chain before its directory entry
// takes the new size, and no order of writes closes that window. Its size
// stands, and so do its bytes.
std::string fsck_faults(const std::string& disk, const Case& c, uint64_t vol_off = 0,
                        uint64_t vol_bytes = 0) {
  std::string img = volume_of(disk, vol_off, vol_bytes);
  std::string report;
  harness::fsck_clean(img, &report);
  static const char* const fine[] = {
      "fsck.fat ",
      "Reclaimed ",
      "Free cluster summary wrong",
      "Free cluster summary uninitialized",
      "  Auto-correcting.",
      "FATs differ but appear to be intact.",
      "  Using first FAT.",
      "Leaving filesystem unchanged.",
  };
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  bool faults = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (line.empty() || line.rfind(img + ":", 0) == 0) continue;
    bool ok = false;
    for (const char* f : fine) ok = ok || line.rfind(f, 0) == 0;
    // "/PATH", "  File size is S bytes, cluster chain length is > L bytes.",
    // "  Truncating file to S bytes."
    if (!ok && line[0] == '/' && i + 2 < lines.size() && c.works_on(line.substr(1))) {
      unsigned long size = 0, chain = 0, cut = 0;
      int used = 0;
      std::string want = lines[i + 1] + "\n" + lines[i + 2];
      if (sscanf(want.c_str(),
                 "  File size is %lu bytes, cluster chain length is > %lu bytes.\n"
                 "  Truncating file to %lu bytes.%n",
                 &size, &chain, &cut, &used) == 3 &&
          static_cast<size_t>(used) == want.size() && cut == size && chain >= size) {
        ok = true;
        i += 2;
      }
    }
    faults = faults || !ok;
  }
  return faults ? report : "";
}

struct Crash : testing::TestWithParam<std::tuple<Case, Format>> {
  Machine m;
  std::string host = m.path("c");
  std::string base = m.path("base.img");
  std::string img = m.path("a.img");

  void SetUp() override {
    const Format& f = std::get<1>(GetParam());
    harness::make_dirs(host);
    m.drive('C', host);
    m.drive('A', img);
    harness::mkfs(base, std::string(f.mkfs) + " -C", f.kib);
    for (const char* dir : {"KEEP", "WORK", "WORK/SUB"})
      ASSERT_EQ(harness::sh("mmd -i " + q(base) + " " + q(std::string("::/") + dir)), 0);
    int seed = 0;
    for (const auto& [path, size] : kFiles) {
      harness::write_file(m.path("tmp"), contents(++seed, size));
      ASSERT_EQ(harness::sh("mcopy -i " + q(base) + " " + q(m.path("tmp")) + " " + q("::/" + path)),
                0);
    }
    int many = std::get<0>(GetParam()).many;
    if (many > 0) {
      std::string dir = m.path("many");
      harness::make_dirs(dir);
      for (int k = 1; k <= many; k++) {
        char name[16];
        snprintf(name, sizeof name, "M%03d.TXT", k);
        harness::write_file(dir + "/" + name, contents(100 + k, 40 + static_cast<size_t>(k) * 7));
      }
      ASSERT_EQ(harness::sh("mcopy -i " + q(base) + " " + q(dir) + "/* ::/WORK/"), 0);
    }
    vol_bytes = uint64_t{static_cast<unsigned>(f.kib)} * 1024;
    if (*f.table != '\0') {
      harness::write_file(base, as_disk(harness::read_file(base), f.table));
      vol_off = kPartLba * 512;
    }
  }
  uint64_t vol_off = 0;    // where the volume lies in the image
  uint64_t vol_bytes = 0;  // its bytes

  // The image's volume, as mtools and fsck.fat take it.
  std::string mtools_image(const std::string& image) const {
    return vol_off == 0 ? image : image + "@@" + std::to_string(vol_off);
  }
  bool clean(const std::string& image, std::string* report) const {
    return harness::fsck_clean(volume_of(image, vol_off, vol_bytes), report);
  }

  // A fresh copy of the image, A: current at its root.
  void restore() {
    ASSERT_EQ(harness::sh("cp --sparse=always " + q(base) + " " + q(img)), 0);
    harness::write_file(m.home() + "/state", "current A\ncwd C \\\ncwd A \\\n");
  }

  // Every file and directory of an image, through mtools.
  Tree read_tree(const std::string& image) {
    std::string out = m.path("out");
    fs::remove_all(out);
    harness::make_dirs(out);
    EXPECT_EQ(harness::sh("mcopy -s -n -i " + q(mtools_image(image)) + " '::/*' " + q(out) + "/"),
              0);
    Tree t;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      std::string rel = fs::relative(e.path(), out).string();
      if (e.is_directory())
        t[rel + "/"] = "";
      else
        t[rel] = harness::read_file(e.path().string());
    }
    return t;
  }
};

// What is wrong with the tree after a cut run, "" if nothing.
std::string check(const Case& c, const Tree& before, Tree after) {
  // A file loses its long name before its short one.
  if (!after.count(kLongName) && after.count(kAlias)) {
    after[kLongName] = after[kAlias];
    after.erase(kAlias);
  }
  return harness::wrong_after(c.works_on, c.work, before, after);
}

TEST_P(Crash, EveryCutLeavesASoundImage) {
  const Case& c = std::get<0>(GetParam());
  Tree before = read_tree(base);
  // and KEEP/, WORK/, WORK/SUB/
  ASSERT_EQ(before.size(), kFiles.size() + 3 + static_cast<size_t>(c.many));

  std::string program = std::string("crash/") + c.program;
  int cuts = 0;
  // A run that writes many files is cut after every seventh write.
  int step = c.many > 0 && c.work != Work::remove ? 7 : 1;
  for (int n = 1;; n += step) {
    ASSERT_LT(n, 10000) << "the run does not end";
    restore();
    Result r = m.run(host, program, c.args, c.keys, {"BRANCHKIT_CRASH_AFTER=" + std::to_string(n)});
    SCOPED_TRACE("cut after write " + std::to_string(n) + "\n" + r.out + r.err);
    if (r.code != 99) {
      // The run ended before its n-th write: a whole run, and so a clean image.
      ASSERT_EQ(r.code, 0);
      std::string report;
      EXPECT_TRUE(clean(img, &report)) << report;
      Tree after = read_tree(img);
      EXPECT_EQ(check(c, before, after), "");
      for (const auto& [path, data] : before) {
        if (c.works_on(path)) {
          EXPECT_FALSE(after.count(path)) << path << " is left";
        }
      }
      for (const auto& dir : c.made) EXPECT_TRUE(after.count(dir)) << dir << " is missing";
      break;
    }
    cuts++;
    ASSERT_EQ(fsck_faults(img, c, vol_off, vol_bytes), "");
    ASSERT_EQ(check(c, before, read_tree(img)), "");
  }
  EXPECT_GT(cuts, 1);
}

using harness::read_log;
using harness::Stretch;
using harness::Write;

// Writes into an image file in place, and puts back what they covered.
class Patch {
 public:
  Patch(const std::string& image, const Stretch& st, const std::vector<size_t>& order)
      : fd_(open(image.c_str(), O_RDWR)) {
    EXPECT_GE(fd_, 0) << image;
    for (size_t k : order) {
      std::string old(st[k].data.size(), '\0');
      EXPECT_EQ(pread(fd_, old.data(), old.size(), static_cast<off_t>(st[k].off)),
                static_cast<ssize_t>(old.size()));
      saved_.push_back({st[k].off, old});
    }
    for (size_t k : order) put(st[k]);
  }
  ~Patch() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(*it);
    close(fd_);
  }
  void put(const Write& w) {
    EXPECT_EQ(pwrite(fd_, w.data.data(), w.data.size(), static_cast<off_t>(w.off)),
              static_cast<ssize_t>(w.data.size()));
  }

 private:
  int fd_;
  std::vector<Write> saved_;
};

// Stretches of up to kWhole writes are tried whole: every subset, in every
// order where its writes overlap. Longer ones get kSubsets random subsets.
// No case checks more than about kMostImages images, so the test stays
// quick.
constexpr size_t kWhole = 5;
constexpr int kSubsets = 12;
constexpr int kMostImages = 240;

TEST_P(Crash, EveryOrderOfUnflushedWritesLeavesASoundImage) {
  const Case& c = std::get<0>(GetParam());
  Tree before = read_tree(base);
  std::string program = std::string("crash/") + c.program;
  std::string log = m.path("writes.log");
  restore();
  Result r = m.run(host, program, c.args, c.keys, {"BRANCHKIT_WRITE_LOG=" + log});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  std::string result = harness::read_file(img);
  std::vector<Stretch> stretches = read_log(log);
  ASSERT_FALSE(stretches.empty());

  restore();
  std::mt19937 rng(20240601);
  int images = 0;
  auto try_image = [&](size_t n, const Stretch& st, const std::vector<size_t>& order) {
    images++;
    std::string what =
        "stretch " + std::to_string(n) + " of " + std::to_string(stretches.size()) + ", writes";
    for (size_t k : order) what += " " + std::to_string(k);
    SCOPED_TRACE(what + " of " + std::to_string(st.size()));
    Patch p(img, st, order);
    EXPECT_EQ(fsck_faults(img, c, vol_off, vol_bytes), "");
    EXPECT_EQ(check(c, before, read_tree(img)), "");
  };
  // A share of the images for each stretch, at least its prefixes.
  size_t share = static_cast<size_t>(kMostImages) / stretches.size();
  // A run of many files has a stretch or more a file, alike: every fourth
  // of them is tried, and the last few, where the run's end puts its own.
  auto tried = [&](size_t n) { return c.many == 0 || n % 4 == 0 || n + 6 >= stretches.size(); };
  for (size_t n = 0; n < stretches.size() && !HasFailure(); n++) {
    const Stretch& st = stretches[n];
    std::vector<size_t> order;
    size_t step = std::max<size_t>(1, st.size() / std::max<size_t>(1, share / 2));
    for (size_t k = 0; k < st.size() && tried(n) && !HasFailure(); k += step) {
      try_image(n, st, order);
      for (size_t j = k; j < std::min(st.size(), k + step); j++) order.push_back(j);
    }
    if (st.size() <= kWhole && tried(n)) {
      auto overlap = [&](const Write& a, const Write& b) {
        return a.off < b.off + b.data.size() && b.off < a.off + a.data.size();
      };
      for (uint32_t mask = 1; mask < (1u << st.size()) && !HasFailure(); mask++) {
        std::vector<size_t> some;
        for (size_t k = 0; k < st.size(); k++)
          if (mask >> k & 1) some.push_back(k);
        bool overlaps = false;
        for (size_t a = 0; a < some.size(); a++)
          for (size_t b = a + 1; b < some.size(); b++)
            overlaps = overlaps || overlap(st[some[a]], st[some[b]]);
        // Writes apart give one image in any order; overlapping ones one per order.
        do try_image(n, st, some);
        while (overlaps && std::next_permutation(some.begin(), some.end()) && !HasFailure());
      }
    }
    // A run of many files has many stretches: fewer random subsets of each.
    int subsets = c.many > 0 ? 2 : kSubsets;
    for (int t = 0; t < subsets && st.size() > kWhole && tried(n) && !HasFailure(); t++) {
      std::vector<size_t> some;
      for (size_t k = 0; k < st.size(); k++)
        if (rng() & 1) some.push_back(k);
      std::shuffle(some.begin(), some.end(), rng);
      try_image(n, st, some);
    }
    // The stretch on the medium: the next one starts from there.
    int fd = open(img.c_str(), O_RDWR);
    for (const Write& w : st)
      ASSERT_EQ(pwrite(fd, w.data.data(), w.data.size(), static_cast<off_t>(w.off)),
                static_cast<ssize_t>(w.data.size()));
    close(fd);
  }
  // Every write was recorded: the record rebuilds the run's own result.
  EXPECT_TRUE(harness::read_file(img) == result);
  EXPECT_GT(images, 3);
}

// A disk that fails: one write fails (with EIO, or ENOSPC as a full disk
// says it), every write from one on fails, or one flush fails. The run
// ends with exit code 2 and the failure named. A single failed write is
// written again where it held the volume's own order, the partial copy and
// the entries made for it removed, and so after a failed flush, once a
// flush after it succeeds: fsck.fat finds nothing worse than a free count.
// Where every write fails from some point on, what is left is what a power
// cut there leaves. Every file the run does not report done reads back as it
// was, a copy that is left is whole, and a file being overwritten keeps
// its length. Where a run has many fault points, every few of them is
// tried.
struct Fault {
  const char* name;
  const char* variable;  // the seam's setting: BRANCHKIT_FAIL_...
  const char* errno_name;
  const char* said;  // what standard error names
};
const Fault kFaults[] = {
    {"write", "BRANCHKIT_FAIL_WRITE", "EIO", "write failed: Input/output error"},
    {"write_full", "BRANCHKIT_FAIL_WRITE", "ENOSPC", "the disk is full"},
    {"from", "BRANCHKIT_FAIL_FROM", "EIO", "write failed: Input/output error"},
    {"flush", "BRANCHKIT_FAIL_FLUSH", "EIO",
     "the disk failed to commit what was written to it (Input/output error)"},
};

// What fsck.fat -n reports beyond a free count: "" if nothing.
std::string beyond_free_count(const std::string& report, const std::string& img) {
  std::string wrong;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind(img + ":", 0) == 0 || line.rfind("fsck.fat ", 0) == 0 ||
        line.rfind("Free cluster summary", 0) == 0 || line.rfind("  Auto-correcting.", 0) == 0 ||
        line.rfind("Leaving filesystem unchanged.", 0) == 0)
      continue;
    wrong += line + "\n";
  }
  return wrong;
}

// The fault points of many files are those of a few: the runs of many files
// are not tried here.
struct FailingDisk : Crash {};

TEST_P(FailingDisk, AFailingDiskLeavesTheVolumeInOrder) {
  const Case& c = std::get<0>(GetParam());
  Tree before = read_tree(base);
  std::string program = std::string("crash/") + c.program;
  // How many writes and flushes a whole run makes.
  restore();
  std::string log = m.path("log");
  Result whole = m.run(host, program, c.args, c.keys, {"BRANCHKIT_WRITE_LOG=" + log});
  ASSERT_EQ(whole.code, 0) << whole.err;
  int writes = 0, flushes = 0;
  for (const Stretch& st : read_log(log, &flushes)) writes += static_cast<int>(st.size());
  fs::remove(log);
  ASSERT_GT(writes, 0);
  for (const Fault& f : kFaults) {
    int points = std::string(f.name) == "flush" ? flushes : writes;
    // Every point of a short run, some two dozen of a long one, the last
    // ones always (the final flush, FSInfo).
    int step = std::max(1, points / 24);
    for (int n = 1; n <= points; n = n + step > points && n < points ? points : n + step) {
      restore();
      Result r = m.run(host, program, c.args, c.keys,
                       {std::string(f.variable) + "=" + std::to_string(n),
                        std::string("BRANCHKIT_FAIL_ERRNO=") + f.errno_name});
      SCOPED_TRACE(std::string(f.name) + " fault at " + std::to_string(n) + "\n" + r.out + r.err);
      EXPECT_EQ(r.code, 2);
      EXPECT_NE(r.err.find(f.said), std::string::npos);
      EXPECT_EQ(r.err.find("changed by another program"), std::string::npos);
      std::string vol = volume_of(img, vol_off, vol_bytes);
      std::string report;
      harness::fsck_clean(vol, &report);
      std::string from = f.name;
      if (from == "from") {
        EXPECT_EQ(fsck_faults(img, c, vol_off, vol_bytes), "");
      } else {
        EXPECT_EQ(beyond_free_count(report, vol), "") << report;
      }
      Tree after = read_tree(img);
      EXPECT_EQ(check(c, before, after), "");
      EXPECT_EQ(harness::wrong_after_failure(c.works_on, c.work, before, after), "");
      if (HasFailure()) return;
    }
  }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

std::string case_name(const testing::TestParamInfo<std::tuple<Case, Format>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

// Every case on every format; the runs of many files (with_many) on the
// volumes that hold them, by themselves, alone.
std::vector<std::tuple<Case, Format>> runs(bool with_many) {
  std::vector<std::tuple<Case, Format>> out;
  for (const Case& c : kCases)
    for (const Format& f : kFormats)
      if (c.many == 0 || (with_many && f.kib >= 1000 && *f.table == '\0')) out.emplace_back(c, f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Runs, Crash, testing::ValuesIn(runs(true)), case_name);
INSTANTIATE_TEST_SUITE_P(Runs, FailingDisk, testing::ValuesIn(runs(false)), case_name);

}  // namespace
