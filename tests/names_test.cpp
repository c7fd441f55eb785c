// Wildcards as DOS matches them, and the short names of host entries.
#include <gtest/gtest.h>

#include "platform/names.h"

using dos::detail::fcb_match;
using dos::detail::fcb_pattern;
using dos::detail::short_names;
using dos::detail::valid83;

TEST(Names, FcbMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.*", "README", true},
      {"*.*", "A.TXT", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*", "README", true},
      {"*", "A.TXT", false},
      {"*.", "DATA", true},
      {"*.", "DATA.OLD", false},
      {"*.", "..", true},
      {"*.c", "MAIN.C", true},
      {"*.C", "MAIN.CPP", false},
      {"m*.c", "MAIN.C", true},
      {"*AIN.C", "XYZ.C", true},
      {"?.TXT", "A.TXT", true},
      {"?.TXT", "AB.TXT", false},
      {"A?.TXT", "A.TXT", true},
      {"report.txt", "REPORT.TXT", true},
      {"REPORT", "REPORT.TXT", false},
      {"*.T?", "A.T", true},
      {"DATA.OLD", "DATA.OLD", true},
      {".", ".", true},
      {".", "..", false},
      {"..", "..", true},
      {"LONGNAMEXYZ.TXT", "LONGNAME.TXT", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fcb_match(fcb_pattern(c.pattern), c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Names, Valid83) {
  for (const char* ok : {"A", "README", "A.TXT", "LONGNAME.EXT", "A-B_C.~1", "X!#$.%&'"})
    EXPECT_TRUE(valid83(ok)) << ok;
  for (const char* bad : {"", ".", "..", "A.", ".A", "TOOLONGNAME", "A.TEXT", "A.B.C", "A B", "A*",
                          "A?", "A/B", "A\\B", "a+b", "A;B", "A[1]"})
    EXPECT_FALSE(valid83(bad)) << bad;
}

TEST(Names, ShortNamesKeepValidNamesAndAliasTheRest) {
  std::vector<std::string> host = {
      "readme.txt", "Makefile", "long file name.txt", "long filename.doc", ".bashrc",
      "a.b.c",      "x\\y",     "Same.txt",           "SAME.TXT",          "LONGFI~1.TXT"};
  std::vector<std::string> want = {"README.TXT", "MAKEFILE",    "LONGFI~2.TXT", "LONGFI~1.DOC",
                                   "BASHRC~1",   "AB~1.C",      "X_Y~1",        "SAME~2.TXT",
                                   "SAME~1.TXT", "LONGFI~1.TXT"};
  EXPECT_EQ(short_names(host), want);
}

TEST(Names, AliasesDependOnTheNamesNotTheirOrder) {
  std::vector<std::string> a = {"Zeta file", "alpha file", "beta file"};
  std::vector<std::string> b = {"beta file", "Zeta file", "alpha file"};
  std::vector<std::string> sa = short_names(a), sb = short_names(b);
  EXPECT_EQ(sa[0], sb[1]);
  EXPECT_EQ(sa[1], sb[2]);
  EXPECT_EQ(sa[2], sb[0]);
}

TEST(Names, ManyAliasesShortenTheBasis) {
  std::vector<std::string> host;
  for (int i = 0; i < 12; i++) host.push_back("document " + std::to_string(i) + ".txt");
  std::vector<std::string> s = short_names(host);
  // Numbered in byte order of the host names: 0, 1, 10, 11, 2, ... 9.
  EXPECT_EQ(s[0], "DOCUME~1.TXT");
  EXPECT_EQ(s[10], "DOCUME~3.TXT");
  EXPECT_EQ(s[8], "DOCUM~11.TXT");
}
