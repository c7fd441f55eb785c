// The man pages: one for every program, each rendering without a single
// groff warning, with the sections a reader looks for.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace {

// clear and size are run as `branchkit clear` and `branchkit size`: the
// base system has commands of those names, and pages too.
const char* const pages[] = {"roster",  "sweep", "branchkit-size", "raze",     "branchkit-clear",
                             "scatter", "hop",   "burrow",         "branchkit"};

// The pages live in man/ beside this file's folder.
std::string page_path(const std::string& name) {
  std::string here = __FILE__;
  std::string tests = here.substr(0, here.rfind('/'));
  return tests.substr(0, tests.rfind('/')) + "/man/" + name + ".1";
}

TEST(ManPages, RenderWithoutWarnings) {
  ASSERT_EQ(harness::sh("command -v groff >/dev/null"), 0)
      << "groff is needed to check the man pages (apt-get install groff-base)";
  for (const char* name : pages) {
    std::string path = page_path(name);
    ASSERT_TRUE(harness::exists(path)) << path;
    EXPECT_EQ(harness::sh_out("groff -man -ww -z " + harness::q(path) + " 2>&1"), "") << path;
  }
}

TEST(ManPages, HoldTheSectionsOfAPage) {
  for (const char* name : pages) {
    std::string text = harness::read_file(page_path(name));
    EXPECT_EQ(text.rfind(".TH " + harness::upper(name) + " 1 ", 0), 0u) << name;
    EXPECT_NE(text.find(".SH NAME\n" + std::string(name) + " \\- "), std::string::npos) << name;
    for (const char* section : {"SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DOS CONVENTIONS",
                                "ENVIRONMENT", "EXAMPLES", "SEE ALSO"})
      EXPECT_NE(text.find(std::string("\n.SH ") + section + "\n"), std::string::npos)
          << name << ": " << section;
  }
}

}  // namespace
