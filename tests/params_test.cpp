// The argument library: the table of command lines, and each question it answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "params/params.h"

namespace {

// Holds one command line and its parsed result. words keeps the text as given, while argv points
// into the writable copies in storage, so unchanged() can compare the two after getargs has run.
struct Parsed {
  ARGS* p = nullptr;
  std::vector<std::string> words;
  std::vector<std::vector<char>> storage;
  std::vector<char*> argv;

  explicit Parsed(const std::vector<std::string>& w) : words(w) {
    // The program name takes argv[0], so words[i] is found at argv[i + 1].
    storage.push_back({'x', '\0'});
    for (const auto& s : w)
      storage.emplace_back(s.begin(), s.end()), storage.back().push_back('\0');
    // Pointers are taken once each word has its closing NUL, since that push_back may move the
    // word's buffer.
    for (auto& s : storage) argv.push_back(s.data());
    p = getargs(static_cast<int>(argv.size()), argv.data());
  }
  ~Parsed() {
    // getargs returns null when no word follows the program name.
    if (p) freeargs(p);
  }
  // The caller's words must be as they were.
  bool unchanged() const {
    // A separator overwritten with NUL would cut argv's word short, so it would show up here as a
    // difference.
    for (size_t i = 0; i < words.size(); i++)
      if (words[i] != argv[i + 1]) return false;
    return true;
  }
  // Letters come out in the order of switchvalues, not as typed: "/usr" reads "RSU", and a switch
  // counted twice appears twice.
  std::string switches() const {
    std::string r;
    for (int i = 0; i < NSWITCHES; i++)
      for (int k = 0; k < p->switches[i]; k++) r += switchvalues[i];
    return r;
  }
  // No filespec and one empty filespec both give "", so a test that must tell them apart checks
  // totalspecs.
  std::string specs() const {
    std::string r;
    for (int i = 0; i < totalspecs(p); i++) r += std::string(i ? "|" : "") + getspec(p, i);
    return r;
  }
};

struct Row {
  std::vector<std::string> words;
  std::string specs;     // stored filespecs joined by '|'
  std::string switches;  // each counted switch, as often as counted
  int error;
};

// A slash with no switch behind it counts as one error, so "//" gives 2 and "/p//b" gives 1. A
// character that is no switch also counts one, and the letters after it still count: "/a b" sets A
// and B.
const Row kTable[] = {
    {{"/p"}, "", "P", 0},
    {{"/pb"}, "", "BP", 0},
    {{"/p/b"}, "", "BP", 0},
    {{"/p", "/b"}, "", "BP", 0},
    {{"*.txt/p"}, "*.txt", "P", 0},
    {{"*.txt/"}, "*.txt", "", 1},
    {{"/"}, "", "", 1},
    {{"//"}, "", "", 2},
    {{"/p//b"}, "", "BP", 1},
    {{"/p1"}, "", "P", 1},
    {{"/P/p"}, "", "PP", 0},
    {{"/?"}, "", "?", 0},
    {{"-p"}, "-p", "", 0},
    {{"/usr"}, "", "RSU", 0},
    {{"/a b"}, "", "AB", 1},
    {{"/a\\b"}, "", "AB", 1},
    {{""}, "", "", 0},
    {{"a", "b/c", "\\x\\*.c"}, "a|b|\\x\\*.c", "C", 0},
};

TEST(Params, TableOfCommandLines) {
  for (const Row& row : kTable) {
    Parsed a(row.words);
    // Stops the whole test, since the checks below read through a.p.
    ASSERT_NE(a.p, nullptr);
    std::string label = row.words[0];
    EXPECT_EQ(a.specs(), row.specs) << label;
    EXPECT_EQ(a.switches(), row.switches) << label;
    EXPECT_EQ(argserror(a.p), row.error) << label;
    EXPECT_TRUE(a.unchanged()) << label;
  }
}

TEST(Params, EmptyWordIsAnEmptyFilespec) {
  Parsed a({""});
  EXPECT_EQ(totalspecs(a.p), 1);
  EXPECT_STREQ(getspec(a.p, 0), "");
}

TEST(Params, NoWordsGiveNullAndFailValidation) {
  char prog[] = "x";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(getargs(1, argv), nullptr);
  EXPECT_EQ(validparams(nullptr, "pb", 1, 1, 0, 1), 0);
}

TEST(Params, SixteenFilespecsAtMost) {
  std::vector<std::string> w;
  for (int i = 0; i < 16; i++) w.push_back("f" + std::to_string(i));
  // The seventeenth filespec is dropped, but the switch attached to it still counts.
  w.push_back("extra/p");
  Parsed a(w);
  EXPECT_EQ(totalspecs(a.p), 16);
  EXPECT_STREQ(getspec(a.p, 15), "f15");
  EXPECT_EQ(a.switches(), "P");
  EXPECT_TRUE(a.unchanged());
}

TEST(Params, GetspecBounds) {
  Parsed a({"one", "two"});
  EXPECT_STREQ(getspec(a.p, 1), "two");
  EXPECT_EQ(getspec(a.p, 2), nullptr);
  EXPECT_EQ(getspec(a.p, -1), nullptr);
  EXPECT_EQ(getspec(a.p, 16), nullptr);
}

TEST(Params, Questions) {
  Parsed a({"x", "/pB"});
  EXPECT_EQ(switchset(a.p, "p"), 1);
  EXPECT_EQ(switchset(a.p, "P"), 1);
  EXPECT_EQ(switchset(a.p, "pb"), 1);
  // Every letter asked for must be set, and an empty question is answered 0.
  EXPECT_EQ(switchset(a.p, "pa"), 0);
  EXPECT_EQ(switchset(a.p, ""), 0);
  EXPECT_EQ(ismulti(a.p, ""), 0);
  EXPECT_EQ(ismulti(a.p, "pb"), 0);
  EXPECT_EQ(validswitches(a.p, "pb"), 1);
  // The list must cover every switch given: B is set but not listed. An empty list therefore
  // passes only when no switch was given.
  EXPECT_EQ(validswitches(a.p, "p"), 0);
  EXPECT_EQ(validswitches(a.p, ""), 0);
  Parsed none({"x"});
  EXPECT_EQ(validswitches(none.p, ""), 1);
  Parsed twice({"/pp"});
  EXPECT_EQ(ismulti(twice.p, "p"), 1);
  // The result is an index, so 0 is a valid switch and only -1 means none.
  EXPECT_EQ(validswitch('a'), 0);
  EXPECT_EQ(validswitch('Z'), 25);
  EXPECT_EQ(validswitch('?'), 26);
  EXPECT_EQ(validswitch('1'), -1);
  EXPECT_EQ(validswitch('/'), -1);
}

TEST(Params, Validation) {
  struct Case {
    std::vector<std::string> words;
    // With these arguments exactly one filespec passes, and P and B may each appear once.
    int valid;  // validparams(p, "pb", 1, 1, 0, 1)
  } cases[] = {
      {{"*.c"}, 1},        {{"*.c", "/p", "/B"}, 1}, {{"*.c/pb"}, 1}, {{"/p"}, 0},
      {{"a", "b"}, 0},     {{"*.c", "/x"}, 0},       {{"*.c/?"}, 0},  {{"*.c", "/p/p"}, 0},
      {{"*.c", "/pp"}, 0}, {{"*.c", "/"}, 0},        {{"*.c//p"}, 0},
  };
  for (const Case& c : cases) {
    Parsed a(c.words);
    EXPECT_EQ(validparams(a.p, "pb", 1, 1, 0, 1), c.valid) << c.words[0] << " " << c.words.size();
  }
  Parsed tolerant({"*.c", "/p/"});
  // With the last argument 0, the stray slash no longer fails the line.
  EXPECT_EQ(validparams(tolerant.p, "pb", 1, 1, 0, 0), 1);
  Parsed multi({"*.c", "/pp"});
  // The fifth argument set to 1 admits a repeated switch.
  EXPECT_EQ(validparams(multi.p, "pb", 1, 1, 1, 1), 1);
}

TEST(Params, CountersNeverWrapOnLongLinuxCommandLines) {
  Parsed a({"/" + std::string(300, 'p') + std::string(40000, '1')});
  // P has index 15. Its count stops at 127, where 300 wrapped to eight bits would read 44.
  EXPECT_EQ(a.p->switches[15], 127);
  EXPECT_EQ(argserror(a.p), 32767);
}

}  // namespace
