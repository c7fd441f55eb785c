// Installation: `cmake --install` into a staging folder puts exactly the
// programs, man pages and documents in place, and the installed programs
// run; the Debian package holds the same suite and declares what it needs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness.h"

namespace {

using harness::q;

const char* const programs[] = {"roster",  "sweep", "size",   "raze",     "clear",
                                "scatter", "hop",   "burrow", "branchkit"};

// The build tree whose install rules are checked: the one holding bin/.
std::string builddir() { return harness::bindir() + "/.."; }

// Every path below root, one a line, sorted, without the leading "./".
std::string listing(const std::string& root) {
  return harness::sh_out("cd " + q(root) +
                         " && find . -mindepth 1 | sed 's|^\\./||' | LC_ALL=C sort");
}

// What an installation holds below its prefix (@), sorted as the listing is.
const char* const installed = R"(@
@/bin
@/bin/branchkit
@/bin/burrow
@/bin/clear
@/bin/hop
@/bin/raze
@/bin/roster
@/bin/scatter
@/bin/size
@/bin/sweep
@/share
@/share/doc
@/share/doc/branchkit
@/share/doc/branchkit/README.md
@/share/doc/branchkit/copyright
@/share/man
@/share/man/man1
@/share/man/man1/branchkit.1
@/share/man/man1/burrow.1
@/share/man/man1/clear.1
@/share/man/man1/hop.1
@/share/man/man1/raze.1
@/share/man/man1/roster.1
@/share/man/man1/scatter.1
@/share/man/man1/size.1
@/share/man/man1/sweep.1
)";

std::string expected_tree(const std::string& prefix) {
  std::string text;
  for (const char* c = installed; *c != '\0'; c++) text += *c == '@' ? prefix : std::string(1, *c);
  return text;
}

TEST(Install, PutsProgramsAndManPagesInPlace) {
  harness::Machine m;
  std::string dest = m.path("dest");
  ASSERT_EQ(harness::sh("DESTDIR=" + q(dest) + " cmake --install " + q(builddir()) +
                        " --prefix /usr >/dev/null"),
            0);
  EXPECT_EQ(listing(dest), expected_tree("usr"));
  for (const char* prog : programs)
    EXPECT_EQ(access((dest + "/usr/bin/" + prog).c_str(), X_OK), 0) << prog;

  // An installed program works from where it was put.
  harness::make_dirs(m.path("c"));
  harness::write_file(m.path("c/notes.txt"), "hello");
  m.drive('C', m.path("c"));
  std::string out =
      harness::sh_out("cd " + q(m.path("c")) + " && BRANCHKIT_HOME=" + q(m.home()) +
                      " HOME=" + q(m.home()) + " " + q(dest + "/usr/bin/roster") + " '*.txt' /b");
  EXPECT_EQ(out, R"(
 Roster of C:\
 Filespec:  "*.txt"

NOTES    TXT       5 
      1 file(s)  5 bytes
)");
}

// Field of the package's control data.
std::string field(const std::string& deb, const std::string& name) {
  return harness::sh_out("dpkg-deb -f " + q(deb) + " " + name);
}

TEST(Install, DebianPackageHoldsTheSuiteAndItsDependencies) {
  ASSERT_EQ(harness::sh("command -v dpkg-deb >/dev/null"), 0) << "dpkg-deb is needed";
  harness::Machine m;
  std::string out = m.path("deb");
  std::string log = m.path("cpack.log");
  ASSERT_EQ(harness::sh("cpack -G DEB --config " + q(builddir() + "/CPackConfig.cmake") + " -B " +
                        q(out) + " >" + q(log) + " 2>&1"),
            0)
      << harness::read_file(log);
  std::string deb = harness::sh_out("ls " + q(out) + "/branchkit_*.deb");
  ASSERT_FALSE(deb.empty());
  deb.pop_back();  // the newline

  EXPECT_EQ(field(deb, "Package"), "branchkit\n");
  EXPECT_EQ(field(deb, "Maintainer"), "the branchkit developers\n");
  EXPECT_EQ(field(deb, "Section"), "utils\n");
  // Depends names the package of every shared library the programs load
  // (the C++ runtime only where it is not linked in).
  std::string depends = field(deb, "Depends");
  std::string needed =
      harness::sh_out("readelf -d " + q(harness::bindir() + "/roster") + " | grep NEEDED");
  const std::pair<const char*, const char*> packages[] = {
      {"libc.so.6", "libc6"}, {"libstdc++.so.6", "libstdc++6"}, {"libgcc_s.so.1", "libgcc-s1"}};
  for (const auto& [soname, package] : packages) {
    if (needed.find(std::string("[") + soname + "]") == std::string::npos) continue;
    EXPECT_NE((", " + depends).find(std::string(", ") + package), std::string::npos)
        << package << " missing from: " << depends;
  }
  EXPECT_NE(needed.find("[libc.so.6]"), std::string::npos) << needed;
  std::string description = field(deb, "Description");
  EXPECT_NE(description.find("Licence: MIT."), std::string::npos) << description;

  // Its files: the same tree as an installation, in a folder of its own.
  harness::make_dirs(m.path("unpacked"));
  ASSERT_EQ(harness::sh("dpkg-deb -x " + q(deb) + " " + q(m.path("unpacked"))), 0);
  EXPECT_EQ(listing(m.path("unpacked")), "opt\n" + expected_tree("opt/branchkit"));
}

}  // namespace
