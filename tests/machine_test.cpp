// The machine: the default drives, the drive table and state, the start
// rule, and the failures of the platform that end a run with exit code 2
// before anything is changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/harness.h"

using harness::Machine;
using harness::Result;

namespace {

TEST(Machine, DefaultDrivesInAFreshHome) {
  Machine m;
  Result r = m.run(m.home(), "branchkit", {"drives"});
  EXPECT_EQ(r.code, 0);
  auto line = [](const std::string& mark, const std::string& host, const std::string& cwd) {
    return mark + " folder " + host + std::string(41 - host.size(), ' ') + cwd + "\n";
  };
  EXPECT_EQ(r.out, line("* C:", m.home(), "C:\\") + line("  Z:", "/", "Z:\\"));
}

TEST(Machine, PlatformFailuresStopBeforeAnything) {
  struct Case {
    std::string table;    // the drive table ("" for none)
    std::string state;    // the state file ("" for none)
    std::string cwd;      // where the run starts, below the machine's folder
    std::string message;  // the start of the message after "hop: "
  } cases[] = {
      {"C: /nonexistent-branchkit-root\n", "", "c",
       "DRIVES:1: drive C: /nonexistent-branchkit-root"},
      {"# comment\nC /tmp\n", "", "c", "DRIVES:2: expected a drive letter"},
      {"C: relative/path\n", "", "c", "DRIVES:1: the host path must be absolute"},
      {"C: ROOT\nc: ROOT\n", "", "c", "DRIVES:2: drive C: is given twice"},
      {"C: ROOT\n", "", "", "the working directory"},
      {"C: ROOT\n", "", "c/deep", "the working directory"},
      {"C: ROOT\n", "current C\nbogus line\n", "c", "STATE:2: this line of the machine state"},
  };
  for (const Case& c : cases) {
    Machine m;
    std::string root = m.path("c");
    std::string deep = root;
    for (int i = 0; i < 8; i++) deep += "/levelno" + std::to_string(i);
    harness::make_dirs(deep);
    auto fill = [&](std::string s) {
      for (size_t p; (p = s.find("ROOT")) != std::string::npos;) s.replace(p, 4, root);
      for (size_t p; (p = s.find("DRIVES")) != std::string::npos;)
        s.replace(p, 6, m.home() + "/drives");
      for (size_t p; (p = s.find("STATE")) != std::string::npos;)
        s.replace(p, 5, m.home() + "/state");
      return s;
    };
    m.drives_file(fill(c.table));
    if (!c.state.empty()) harness::write_file(m.home() + "/state", c.state);
    // "c/deep" is a host folder whose DOS path is longer than DOS allows.
    std::string cwd = c.cwd == "c/deep" ? deep : m.path(c.cwd);
    Result r = m.run(cwd, "hop", {"\\"});
    EXPECT_EQ(r.code, 2) << c.table;
    EXPECT_EQ(r.out, "") << c.table;
    EXPECT_EQ(r.err.rfind("hop: " + fill(c.message), 0), 0u) << r.err;
    EXPECT_EQ(m.state(), c.state) << "the state is left as it was";
  }
}

TEST(Machine, StateNamesAVanishedDirectory) {
  Machine m;
  std::string root = m.path("c");
  harness::make_dirs(root + "/a/b/c");
  m.drive('C', root);
  ASSERT_EQ(m.run(root, "hop", {"c"}).code, 0);
  EXPECT_NE(m.state().find("cwd C \\A\\B\\C\n"), std::string::npos);
  rmdir((root + "/a/b/c").c_str());
  rmdir((root + "/a/b").c_str());
  // The nearest existing parent is current.
  ASSERT_EQ(m.run(root, "hop", {"nothing"}).code, 1);
  EXPECT_NE(m.state().find("cwd C \\A\n"), std::string::npos);
}

TEST(Machine, MountUseUnmountAndTheShellDirectory) {
  Machine m;
  std::string c = m.path("c"), d = m.path("d");
  harness::make_dirs(c + "/work");
  harness::make_dirs(d + "/sub/inner");
  m.drive('C', c);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "D:", d}).code, 0);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "D:", d}).code, 2);
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "E:", m.path("missing")}).code, 2);
  // A relative host path is taken from the working directory.
  EXPECT_EQ(m.run(c, "branchkit", {"mount", "E:", "../d"}).code, 0);
  EXPECT_NE(harness::read_file(m.home() + "/drives").find("E: " + c + "/../d\n"),
            std::string::npos);
  EXPECT_EQ(m.run(c, "branchkit", {"unmount", "E:"}).code, 0);
  EXPECT_EQ(m.run(c, "branchkit", {"use", "D:\\SUB"}).code, 0);
  Result r = m.run(c, "branchkit", {"drives"});
  EXPECT_NE(r.out.find("* D: folder " + d), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("D:\\SUB\n"), std::string::npos) << r.out;
  // From the same host folder the state stands; a utility ending on a host
  // drive tells the shell where it is.
  std::string cdfile = m.path("cdfile");
  r = m.run(c, "hop", {"inner"}, "", {"BRANCHKIT_CDFILE=" + cdfile});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(harness::read_file(cdfile), d + "/sub/inner\n");
  EXPECT_EQ(m.run(c, "branchkit", {"use", "D:\\NOPE"}).code, 1);
  EXPECT_EQ(m.run(c, "branchkit", {"unmount", "D:"}).code, 0);
  r = m.run(c, "branchkit", {"drives"});
  EXPECT_EQ(r.out.find("D:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(0, 5), "* C: ");
}

}  // namespace
