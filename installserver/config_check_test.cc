// Tests of the warnings of install-server --check, with the system calls
// faked: the fake records which packages were verified with which keys.
#include "installserver/config_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace installserver {
namespace {

// Runs configWarnings on parsed configuration text with a fake behind it, so each test decides the
// interface's state, the refused packages and the dependencies. The fixture makes the listed files
// in a fresh directory, because parseConfig refuses a path it cannot read, and fills the fake's
// package table. warningsFor parses a text and returns the warnings, which the tests compare whole
// and in order. A test sets the fake before calling warningsFor and reads its record of verified
// packages afterwards.
class FakeCheckCalls : public CheckCalls {
 public:
  std::string interface = "";  // the problem to report
  std::map<std::string, std::string> refused;  // file name -> what vrp says
  // File name to the package's own name and the names it depends on; a file absent from here
  // counts as one whose metadata cannot be read.
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> packages;
  std::vector<std::string> verified;

  std::string interfaceProblem(const std::string&) override { return interface; }
  bool verifyPackage(const std::string& path, const std::vector<std::string>& keys,
                     std::string* output) override {
    // For a path without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // the name.
    std::string name = path.substr(path.rfind('/') + 1);
    std::string line = name;
    // Directories are dropped because the temporary one differs on each run: ppp.vrp checked with
    // DIR/lab.pub is recorded as "ppp.vrp --key lab.pub".
    for (const std::string& key : keys) line += " --key " + key.substr(key.rfind('/') + 1);
    // Recorded before the refusal is looked up, with order and repeats kept, so a package verified
    // twice would show.
    verified.push_back(line);
    auto it = refused.find(name);
    if (it == refused.end()) return true;
    *output = it->second;
    return false;
  }
  bool packageDepends(const std::string& path, std::string* name,
                      std::vector<std::string>* depends) override {
    auto it = packages.find(path.substr(path.rfind('/') + 1));
    if (it == packages.end()) return false;
    *name = it->second.first;
    *depends = it->second.second;
    return true;
  }
};

class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/install-server-check.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // No key file is made: the tests name lab.pub and k.pub, and parsing accepts them unread.
    for (const char* name : {"system.vrp", "netbase.vrp", "ppp.vrp", "dhcp.vrp", "drivers.vrp",
                             "drivers-686.vrp", "autorun.scr"})
      std::ofstream(dir_ + "/" + name) << name;
    calls_.packages = {{"system.vrp", {"system", {}}},
                       {"netbase.vrp", {"netbase", {"system"}}},
                       {"ppp.vrp", {"ppp", {"netbase", "system"}}},
                       {"dhcp.vrp", {"dhcp", {"netbase"}}},
                       {"drivers.vrp", {"drivers", {}}},
                       {"drivers-686.vrp", {"drivers", {}}}};
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::vector<std::string> warningsFor(const std::string& text) {
    ServerConfig config;
    std::string error;
    EXPECT_TRUE(parseConfig(path(), text, &config, &error)) << error;
    return configWarnings(config, calls_);
  }
  std::string path() const { return dir_ + "/lab.conf"; }

  std::string dir_;
  FakeCheckCalls calls_;
};

// system.vrp stands in the common list and in the client's, yet is expected once; autorun.scr is
// no package and must not reach verifyPackage.
TEST_F(ConfigCheckTest, AGoodConfigurationHasNoWarningsAndEveryPackageIsVerifiedOnce) {
  EXPECT_EQ(warningsFor("interface eth1\n"
                        "driver 6.1.0-28-686 drivers-686.vrp\n"
                        "driver default drivers.vrp\n"
                        "trusted-key lab.pub\n"
                        "file system.vrp\nfile netbase.vrp\nfile ppp.vrp\nfile autorun.scr\n"
                        "client 52:54:00:00:00:01\n  file system.vrp\n  file autorun.scr\n"),
            std::vector<std::string>{});
  EXPECT_EQ(calls_.verified,
            (std::vector<std::string>{"drivers-686.vrp --key lab.pub", "drivers.vrp --key lab.pub",
                                      "system.vrp --key lab.pub", "netbase.vrp --key lab.pub",
                                      "ppp.vrp --key lab.pub"}));
}

TEST_F(ConfigCheckTest, EachProblemIsOneWarningWithItsFileAndLine) {
  calls_.interface = "is down";
  // The newline at the end must be gone from the warning, which is a single line.
  calls_.refused["ppp.vrp"] = "vrp: ppp.vrp: not signed by any of the keys given\n";
  std::string p = path();
  EXPECT_EQ(warningsFor("interface eth1\n"
                        "driver 6.1.0-28-686 drivers-686.vrp\n"
                        "file system.vrp\n"
                        "file ppp.vrp\n"
                        "file dhcp.vrp\n"
                        "client 52:54:00:00:00:01\n"
                        "  file ppp.vrp\n"
                        "  file netbase.vrp\n"),
            (std::vector<std::string>{
                p + ": interface eth1 is down",
                p + ": no 'driver default': an installer running a kernel release other than "
                    "6.1.0-28-686 gets no driver package from this server",
                p + ":4: vrp verify refuses " + dir_ +
                    "/ppp.vrp: vrp: ppp.vrp: not signed by any of the keys given",
                p + ": no 'trusted-key': the packages' signatures were not checked",
                p + ":5: dhcp.vrp (dhcp) depends on netbase, which the file list does not hold",
                // The client's list holds netbase but not system, which netbase needs;
                // its refused ppp.vrp is not looked into.
                p + ":8: netbase.vrp (netbase) depends on system, which the file list of client "
                    "52:54:00:00:00:01 does not hold",
            }));
}

// Without even a release-specific driver the warning has no release to except, so its wording
// differs from the one in the test above.
TEST_F(ConfigCheckTest, NoDriverAtAll) {
  std::vector<std::string> warnings = warningsFor("interface eth1\ntrusted-key k.pub\n");
  EXPECT_EQ(warnings, std::vector<std::string>{
                          path() + ": no 'driver default': no installer gets a driver package "
                                   "from this server"});
}

}  // namespace
}  // namespace installserver
