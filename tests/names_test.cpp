// Wildcards as DOS matches them, and the short names of host entries.
#include <gtest/gtest.h>

#include "platform/names.h"

using dos::detail::alias_of;
using dos::detail::fcb_match;
using dos::detail::fcb_pattern;
using dos::detail::field_match;
using dos::detail::long_match;
using dos::detail::long_name_allowed;
using dos::detail::shaped83;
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
  std::vector<std::string> host = {"readme.txt", "Makefile", "long file name.txt", ".bashrc",
                                   "a.b.c",      "x\\y",     "Same.txt",           "SAME.TXT",
                                   "index.html", "...",      "\xc3\xa9.txt",       "Long Folder A"};
  // The hash digits are the same on every machine and in every run.
  std::vector<std::string> want = {"README.TXT",   "MAKEFILE", "LO~GI0DQ.TXT", "BA~G6HOY",
                                   "AB~72V5R.C",   "X_~SV5HO", "SA~9TI8Y.TXT", "SAME.TXT",
                                   "IN~Y8A97.HTM", "_~XI7KVG", "__~FU6NF.TXT", "LO~MUDTQ"};
  EXPECT_EQ(short_names(host), want);
}

// An alias is made from its own name alone: siblings that come and go, and
// the order the host lists them in, never move it to another name.
TEST(Names, AliasesHoldWhileSiblingsComeAndGo) {
  std::vector<std::string> before = {"report-draft.txt", "notes.txt"};
  std::vector<std::string> after = {"report-2024-a.txt", "notes.txt", "report-2024-b.txt",
                                    "report-draft.txt"};
  EXPECT_EQ(short_names(before)[0], "RE~3H707.TXT");
  EXPECT_EQ(short_names(after)[3], "RE~3H707.TXT");
  EXPECT_EQ(short_names(after)[0], alias_of("report-2024-a.txt"));
  EXPECT_NE(short_names(after)[0], short_names(after)[2]);
}

// Two names whose aliases collide, or an alias that a name shown as itself
// holds already: the entry that came first keeps the name, the later ones
// take the next free seed (a real file named like an alias that was there
// first is aliased itself), the same way whatever order the host lists them
// in; where the host tells no arrival, byte order settles it.
TEST(Names, CollidingNamesGoToTheEntryThatCameFirst) {
  using dos::detail::Arrival;
  const std::string a = "photo 126005.jpg", b = "photo 89201.jpg", real = "ph~y2kxd.jpg";
  ASSERT_EQ(alias_of(a), "PH~Y2KXD.JPG");
  ASSERT_EQ(alias_of(b), "PH~Y2KXD.JPG");
  std::vector<std::string> ab = short_names({a, b}), ba = short_names({b, a});
  EXPECT_EQ(ab[0], "PH~Y2KXD.JPG");
  EXPECT_EQ(ab[1], alias_of(b, 1));
  EXPECT_EQ(ba[0], ab[1]);
  EXPECT_EQ(ba[1], ab[0]);
  struct Case {
    std::vector<std::string> names;
    std::vector<Arrival> came;  // birth time, inode
    std::vector<std::string> want;
  } cases[] = {
      // b came first: it keeps the alias, whatever the byte order says.
      {{a, b}, {{20, 1}, {10, 2}}, {alias_of(a, 1), "PH~Y2KXD.JPG"}},
      // The same birth time: the lower inode came first.
      {{a, b}, {{10, 9}, {10, 2}}, {alias_of(a, 1), "PH~Y2KXD.JPG"}},
      // The real file came last: the alias stays with a, the file is aliased.
      {{a, real}, {{10, 1}, {20, 2}}, {"PH~Y2KXD.JPG", alias_of(real)}},
      // The real file came first: it keeps its own name; both long names move on.
      {{b, real, a}, {{30, 1}, {10, 2}, {20, 3}}, {alias_of(b, 1), "PH~Y2KXD.JPG", alias_of(a, 1)}},
  };
  for (const Case& c : cases) {
    auto came = [&](size_t i) { return c.came[i]; };
    EXPECT_EQ(short_names(c.names, came), c.want) << testing::PrintToString(c.names);
  }
  // The alias a later name takes, wanted by a name that came later still,
  // stays with the one that took it first.
  const std::string a1 = alias_of(b, 1);
  auto came = [](size_t i) { return Arrival{static_cast<int64_t>(i), 0}; };
  std::vector<std::string> before = short_names({a, b}, came);
  EXPECT_EQ(before[1], a1);
  // A real file named like b's second alias arrives: b keeps it.
  std::string lower = a1;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::vector<std::string> after = short_names({a, b, lower}, came);
  EXPECT_EQ(after[0], "PH~Y2KXD.JPG");
  EXPECT_EQ(after[1], a1);
  EXPECT_NE(after[2], a1);
}

TEST(Names, ShapedAs83) {
  for (const char* yes :
       {"A", "readme.txt", "*.*", "*", "*.", "?.TXT", "LONG*", "A.", ".", "..", "ABCDEFGH.XYZ"})
    EXPECT_TRUE(shaped83(yes)) << yes;
  for (const char* no : {"budget-2019.txt", "index.html", "Long Folder A", "my docs", ".bashrc",
                         "a.b.c", "A+B", "ABCDEFGHI", "*.html", "IMG_2024*.jpg", "", "caf\xc3\xa9"})
    EXPECT_FALSE(shaped83(no)) << no;
}

TEST(Names, LongMatchOverTheWholeName) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"budget-2019.txt", "budget-2019.txt", true},
      {"budget-2019.txt", "budget-2.txt", false},
      {"BUDGET-2019.TXT", "Budget-2019.txt", true},
      {"index.html", "index.htm", false},
      {"*.html", "index.html", true},
      {"*.html", "index.htm", false},
      {"*.html", "a.html.bak", false},
      {"IMG_2024*.jpg", "IMG_20240101_000123.jpg", true},
      {"IMG_2024*.jpg", "IMG_20230101_000123.jpg", false},
      {"Long Folder ?", "Long Folder A", true},
      {"Long Folder ?", "Long Folder AB", false},
      {"*o*o*", "Long Folder", true},
      {"**x", "x", true},
      {"a*b*c", "abxbxc", true},
      {"a*b*c", "abxbx", false},
      {"?", "", false},
      {"*", "", true},
      // A character is a UTF-8 sequence, and letters of every alphabet
      // match in either case; bytes of another encoding are characters.
      {"R?sum? 2024.pdf", "R\xc3\xa9sum\xc3\xa9 2024.pdf", true},
      {"R\xc3\x89SUM\xc3\x89 2024.PDF", "r\xc3\xa9sum\xc3\xa9 2024.pdf", true},
      {"R\xc3\x89SUM\xc3\x89 2024.PDF", "resume 2024.pdf", false},
      {"???.txt", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", true},
      {"??", "\xc3\xa9", false},
      {"a?c",
       "a\xe9"
       "c",
       true},
      {"a\xe9"
       "c",
       "A\xc9"
       "C",
       false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(long_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Names, FieldMatchOfLongNames) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      // '*' takes the rest of its field, whatever its length.
      {"IMG_*.JPG", "IMG_20240101_000123.jpg", true},
      {"IMG_*.JPG", "IMG_20240101_000123.jpeg", false},
      {"REPORT*.TXT", "report-draft.txt", true},
      {"REPORT*.TXT", "report-draft.txt.bak", false},
      {"RE*X.TXT", "report.txt", true},  // what follows '*' in a field is ignored
      {"*.HT*", "index.html", true},
      {"LONG*", "Long Folder A", true},
      // Without '*' a field matches no longer field: nothing is cut to 8.3.
      {"INDEX.HTM", "index.html", false},
      {"INDEX.HTM", "index.htm", true},
      {"BUDGET-2.TXT", "budget-2019.txt", false},
      {"INDEX.HT?", "index.html", false},
      // '?' is one character or the end of its field.
      {"INDEX.HT?", "index.ht", true},
      {"L???", "Li", true},
      {"L???", "Lists", false},
      {"?", "", false},
      // No dot in the pattern: an empty extension. The last dot splits a
      // long name; a leading dot belongs to the base.
      {"*.", "Long Folder A", true},
      {"*.", "python3.11", false},
      {"*", "python3.11", false},
      {"*.*", "python3.11", true},
      {"PYTHON3.1*", "python3.11", true},
      {"*.GZ", "backup.tar.gz", true},
      {"BACKUP.TAR", "backup.tar.gz", false},
      {"*", ".bashrc", true},
      {"*.BASHRC", ".bashrc", false},
      {"*", "..bashrc", true},
      {"NEW", "new.", true},
      // Letters of every alphabet in either case; a character is one UTF-8
      // sequence, or one byte of another encoding.
      {"R?SUM?.PDF", "R\xc3\xa9sum\xc3\xa9.pdf", true},
      {"R?SUM?.PDF", "R\xc3\xa9sum\xc3\xa9s.pdf", false},
      {"CAF?", "caf\xe9", true},
      {"???.TXT", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", true},
      {"??.TXT", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", false},
      {".", ".", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(field_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Names, LongNamesAllowed) {
  for (const char* ok :
       {"Long Folder A", "A+B", "budget-2019.txt", ".bashrc", "caf\xc3\xa9", "a;b"})
    EXPECT_TRUE(long_name_allowed(ok)) << ok;
  for (const char* bad : {"", " ", "   ", ".", "..", "a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b",
                          "a<b", "a>b", "a|b", "a\tb", "a\x7f"})
    EXPECT_FALSE(long_name_allowed(bad)) << bad;
}
