// Installation: `cmake --install` into a staging folder puts exactly the
// programs, man pages and documents in place, and the installed programs
// run; the Debian package holds the same suite and declares what it needs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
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

// What an installation holds below its prefix (@), sorted as the listing is:
// the suite's one executable in bin/, the utilities as links to it in a
// folder of their own, and links in bin/ to those whose names no command of
// the base system has.
const char* const installed = R"(@
@/bin
@/bin/branchkit
@/bin/burrow
@/bin/hop
@/bin/raze
@/bin/roster
@/bin/scatter
@/bin/sweep
@/libexec
@/libexec/branchkit
@/libexec/branchkit/burrow
@/libexec/branchkit/clear
@/libexec/branchkit/hop
@/libexec/branchkit/raze
@/libexec/branchkit/roster
@/libexec/branchkit/scatter
@/libexec/branchkit/size
@/libexec/branchkit/sweep
@/share
@/share/doc
@/share/doc/branchkit
@/share/doc/branchkit/README.md
@/share/doc/branchkit/copyright
@/share/man
@/share/man/man1
@/share/man/man1/branchkit-clear.1.gz
@/share/man/man1/branchkit-size.1.gz
@/share/man/man1/branchkit.1.gz
@/share/man/man1/burrow.1.gz
@/share/man/man1/hop.1.gz
@/share/man/man1/raze.1.gz
@/share/man/man1/roster.1.gz
@/share/man/man1/scatter.1.gz
@/share/man/man1/sweep.1.gz
)";

const char* const in_bin[] = {"roster", "sweep", "raze", "scatter", "hop", "burrow"};

std::string expected_tree(const std::string& prefix) {
  std::string text;
  for (const char* c = installed; *c != '\0'; c++) text += *c == '@' ? prefix : std::string(1, *c);
  return text;
}

// Runs an installed program (a path below the staging folder) in the host
// folder c/ of the machine, drive C:; its standard output.
std::string installed_command(const harness::Machine& m, const std::string& program,
                              const std::string& args) {
  return "cd " + q(m.path("c")) + " && BRANCHKIT_HOME=" + q(m.home()) + " HOME=" + q(m.home()) +
         " " + q(program) + " " + args;
}
std::string run_installed(const harness::Machine& m, const std::string& program,
                          const std::string& args) {
  return harness::sh_out(installed_command(m, program, args));
}

// Installs the build tree with the given prefix below the staging folder
// dest/ of the machine; the staging folder.
std::string install(const harness::Machine& m, const std::string& prefix) {
  std::string dest = m.path("dest");
  EXPECT_EQ(harness::sh("DESTDIR=" + q(dest) + " cmake --install " + q(builddir()) + " --prefix " +
                        prefix + " >/dev/null"),
            0);
  return dest;
}

TEST(Install, PutsProgramsAndManPagesInPlace) {
  harness::Machine m;
  std::string dest = install(m, "/usr");
  EXPECT_EQ(listing(dest), expected_tree("usr"));
  for (const char* prog : programs) {
    std::string where = dest + "/usr/libexec/branchkit/" + prog;
    if (std::string(prog) == "branchkit") where = dest + "/usr/bin/branchkit";
    EXPECT_EQ(access(where.c_str(), X_OK), 0) << prog;
  }
  // One executable, bin/branchkit: each utility is a link to it, relative,
  // so the installation works wherever it is unpacked.
  for (const char* prog : programs) {
    if (std::string(prog) == "branchkit") continue;
    EXPECT_EQ(harness::sh_out("readlink " + q(dest + "/usr/libexec/branchkit/" + prog)),
              "../../bin/branchkit\n")
        << prog;
  }
  std::string exe = dest + "/usr/bin/branchkit";
  EXPECT_EQ(harness::sh_out("find " + q(dest) + " -type f -perm -u+x"), exe + "\n");
#ifndef __SANITIZE_ADDRESS__
  // Stripped, and small: the suite as a whole under 3 MB.
  struct stat st {};
  ASSERT_EQ(stat(exe.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 3 << 20);
  EXPECT_EQ(harness::sh_out("readelf -S " + q(exe) + " | grep -c '\\.symtab' || true"), "0\n");
#endif
  // The links in bin/ are relative too.
  for (const char* prog : in_bin)
    EXPECT_EQ(harness::sh_out("readlink " + q(dest + "/usr/bin/" + prog)),
              std::string("../libexec/branchkit/") + prog + "\n");

  // The installed programs work from where they were put: a utility by its
  // link in bin/, and each of the eight through the companion.
  harness::make_dirs(m.path("c"));
  harness::write_file(m.path("c/notes.txt"), "hello");
  m.drive('C', m.path("c"));
  const std::string listed = R"(
 Roster of C:\
 Filespec:  "*.txt"

NOTES    TXT       5 
      1 file(s)  5 bytes
)";
  EXPECT_EQ(run_installed(m, dest + "/usr/bin/roster", "'*.txt' /b"), listed);
  EXPECT_EQ(run_installed(m, dest + "/usr/bin/branchkit", "roster '*.txt' /b"), listed);
  for (const char* prog : programs) {
    if (std::string(prog) == "branchkit") continue;
    EXPECT_EQ(run_installed(m, dest + "/usr/bin/branchkit", std::string(prog) + " --version"),
              std::string(prog) + " (branchkit) " BRANCHKIT_VERSION "\n");
  }
  // Its exit code and its words are the utility's own.
  EXPECT_EQ(harness::sh(installed_command(m, dest + "/usr/bin/branchkit", "clear >/dev/null")), 1);
  std::string report = run_installed(m, dest + "/usr/bin/branchkit", "size .");
  EXPECT_NE(report.find("\n[.] contains 5 bytes using "), std::string::npos) << report;
}

// No name in bin/ is that of a command the system has already: with the
// installation first on PATH, clear and size are still the system's own.
TEST(Install, ShadowsNoCommandOfTheSystem) {
  harness::Machine m;
  std::string dest = install(m, "/usr/local");
  const std::string system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::string bin = dest + "/usr/local/bin";
  std::istringstream names(harness::sh_out("ls " + q(bin)));
  for (std::string name; std::getline(names, name);)
    EXPECT_NE(harness::sh("PATH=" + system_path + " command -v " + q(name) + " >/dev/null"), 0)
        << name << " is a command of this system already";
  for (const char* name : {"clear", "size"}) {
    EXPECT_FALSE(harness::exists(bin + "/" + name)) << name;
    std::string theirs = "PATH=" + system_path + " command -v " + name;
    if (harness::sh(theirs + " >/dev/null") != 0) continue;  // not installed here
    EXPECT_EQ(harness::sh_out("PATH=" + q(bin) + ":" + system_path + " command -v " + name),
              harness::sh_out(theirs))
        << name;
  }
  // The shell's completion is taken over for the suite's own names only.
  EXPECT_EQ(harness::sh_out("PATH=" + q(bin) + ":" + system_path + " branchkit shell-init bash" +
                            " | grep '^complete'"),
            "complete -F __branchkit_complete branchkit roster sweep raze scatter hop burrow\n");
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
  // A maintainer is a name and an e-mail address.
  EXPECT_EQ(field(deb, "Maintainer"), "the branchkit developers <developers@branchkit.invalid>\n");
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
  // Installed-Size tells what the files take, each link as a link.
  long kib = std::stol(field(deb, "Installed-Size"));
  long files =
      std::stol(harness::sh_out("du -sk --apparent-size " + q(m.path("unpacked")) + " | cut -f1"));
  EXPECT_LE(kib, files + 64) << "files: " << files << " KiB";
  EXPECT_GE(kib, files / 2) << "files: " << files << " KiB";
  // Man pages compressed, as Debian wants them, and readable.
  std::string man = m.path("unpacked/opt/branchkit/share/man/man1");
  std::istringstream pages(harness::sh_out("ls " + q(man)));
  for (std::string page; std::getline(pages, page);) {
    EXPECT_EQ(harness::sh("gzip -t " + q(man + "/" + page)), 0) << page;
    std::string name = page.substr(0, page.find('.'));
    EXPECT_EQ(harness::sh_out("gzip -dc " + q(man + "/" + page) + " | head -1 | cut -d' ' -f1-2"),
              ".TH " + harness::upper(name) + "\n")
        << page;
  }
  // The links in bin/ lead to programs in the package.
  for (const char* prog : in_bin)
    EXPECT_EQ(access(m.path(std::string("unpacked/opt/branchkit/bin/") + prog).c_str(), X_OK), 0)
        << prog;
}

}  // namespace
