// Paths up to 259 characters, on a host folder and on a FAT image: a branch
// far deeper than the 65 characters of old DOS paths is listed whole by
// ROSTER and removed whole by RAZE, and on a host folder the same holds for
// a branch of long names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

using harness::Result;

namespace {

// Fourteen levels of eight characters below D: the deepest directory's full
// path is 2 + 2 + 14 * 9 = 130 characters.
constexpr int kLevels = 14;
std::string level(int i) { return "DEEPLV" + std::string(i < 10 ? "0" : "") + std::to_string(i); }

class DeepBranch : public testing::TestWithParam<int> {};

TEST_P(DeepBranch, ListedAndRemovedWhole) {
  if (harness::no_card_here(GetParam())) GTEST_SKIP() << "no FUSE driver here";
  harness::Disk d(GetParam());
  const std::string drive = std::string(1, d.letter) + ":";
  std::string rel = "D", dos = "\\D";
  d.md(rel);
  std::vector<std::string> dirs = {dos};
  for (int i = 1; i <= kLevels; i++) {
    rel += "/" + level(i);
    dos += "\\" + level(i);
    d.md(rel);
    dirs.push_back(dos);
  }
  d.put(rel + "/DEEP.TXT", "twelve bytes");
  d.put("KEEP.TXT", "kept");
  ASSERT_GT(dos.size() + 2, 120u);

  Result r = d.run("roster", {"DEEP.TXT", "/b"});
  EXPECT_EQ(r.out, "\n Roster of " + drive + "\\\n Filespec:  \"DEEP.TXT\"\n\n" +
                       "DEEP     TXT      12 " + dos + "\n      1 file(s)  12 bytes\n");

  r = d.run("raze", {drive + "\\D"}, "y");
  std::string want = "Entire subdirectory " + drive + "\\D will be removed.\n" +
                     "Are you sure (Y/N)? y\n" + "Deleting " + drive + dos + "\\DEEP.TXT\n";
  for (size_t k = dirs.size(); k-- > 0;) want += "Removing " + drive + dirs[k] + "\n";
  want += std::to_string(kLevels + 1) + " subdirectories, 1 files, 12 bytes removed\n";
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(d.listing(), "KEEP.TXT\n");
  d.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Drives, DeepBranch, testing::ValuesIn(harness::kDriveKinds),
                         harness::kind_name);

// A host branch of long names, 20 levels deep: every level is shown by an
// alias of eight characters, so its DOS path is 2 + 20 * 9 = 182 characters
// while the host path is far longer.
TEST(DeepBranch, LongHostNamesListedAndRemovedWhole) {
  harness::Disk d(false);
  std::string rel = "Project Archive 2024";
  for (int i = 1; i < 20; i++) rel += "/level " + std::to_string(i) + " of the branch";
  harness::make_dirs(d.host + "/" + rel);
  harness::write_file(d.host + "/" + rel + "/notes for the deepest level.txt", "deep");
  ASSERT_GT(rel.size(), 259u);

  Result r = d.run("roster", {"*.txt", "/b"});
  EXPECT_NE(r.out.find("      1 file(s)  4 bytes\n"), std::string::npos) << r.out;
  r = d.run("raze", {"Project Archive 2024"}, "y");
  EXPECT_NE(r.out.find("20 subdirectories, 1 files, 4 bytes removed\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(harness::tree(d.host), "");
}

// The current directory at the longest full path there is (259 characters)
// is copied whole wherever a tool asks for it (the companion's drive list
// among them), within its buffer; the sanitizer build runs this too.
TEST(DeepBranch, LongestPathFitsItsBuffers) {
  harness::Disk d(false);
  std::string rel, dos;
  for (int i = 0; i < 28; i++) {
    rel += (rel.empty() ? "" : "/") + std::string("LEVEL") + std::to_string(100 + i);
    dos += "\\LEVEL" + std::to_string(100 + i);
  }
  rel += "/ABCD";
  dos += "\\ABCD";
  harness::make_dirs(d.host + "/" + rel);
  ASSERT_EQ(2 + dos.size(), 259u);
  Result r = d.m.run(d.host + "/" + rel, "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("C:" + dos), std::string::npos) << r.out;
}

// Levels deeper than 31 below the start are passed over, as the walks'
// stacks hold 32; each walk says so once on standard error, and RAZE, whose
// directory then stays, ends with exit code 2.
TEST(DeepBranch, LevelsBeyondTheStackAreToldOf) {
  harness::Disk d(false);
  std::string rel = "T";
  for (int i = 0; i < 33; i++) rel += "/D";
  harness::make_dirs(d.host + "/" + rel);
  harness::write_file(d.host + "/" + rel + "/X.TXT", "deep");
  const std::string told = "directories more than 31 levels below the start were passed over";
  Result r = d.run("roster", {"*.*", "/b"}, "", "T");
  EXPECT_NE(r.err.find("roster: " + told), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 0);
  r = d.run("branchkit", {"size", "T"});
  EXPECT_NE(r.err.find("size: " + told), std::string::npos) << r.err;
  r = d.run("raze", {"T"}, "y");
  EXPECT_NE(r.err.find("raze: " + told), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("raze: C:\\T was not removed"), std::string::npos) << r.err;
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(harness::exists(d.host + "/" + rel + "/X.TXT"));
}

}  // namespace
