// The network flow's own steps: the hardware summary and the
// configuration-file writer's refusal to follow a link.
#include "sources/net_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netinstall/net_install_client.h"

namespace {

// These tests check describeHardware's wording and truncation, and two ways writeConfigFile can
// fail. The ConfigFileTest cases share a temporary directory, and its helper captures the printed
// message, so message and result are checked together.
TEST(NetInstallTest, HardwareSummary) {
  const char cpuinfo[] =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: QEMU Virtual CPU version 2.5+\n"
      "flags\t\t: fpu\n";
  // 250236 kB / 1024 is 244.37; the integer division cuts it to 244 MiB.
  const char meminfo[] = "MemTotal:         250236 kB\nMemFree:          200000 kB\n";
  char text[512];
  describeHardware(cpuinfo, meminfo, 2, text, sizeof text);
  EXPECT_STREQ("cpu QEMU Virtual CPU version 2.5+, 244 MiB, 2 network cards", text);
  describeHardware("", "", 1, text, sizeof text);
  EXPECT_STREQ("cpu unknown, 0 MiB, 1 network card", text);
  // Ten bytes leave room for nine characters and the terminating NUL, so the text ends after "cpu
  // QEMU ".
  char small[10];
  describeHardware(cpuinfo, meminfo, 1, small, sizeof small);
  EXPECT_STREQ("cpu QEMU ", small);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/netcfgXXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be a writable array.
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  // The flow's output while writing into `path` for a session that has no
  // server (every read fails).
  std::string writeWithoutServer(const std::string& path, bool* result) {
    NetInstallClient client("no-such-card");
    // Text still buffered from earlier would otherwise land in the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    *result = writeConfigFile(client, path.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  std::string dir_;
};

TEST_F(ConfigFileTest, ALinkAtTheScriptsPlaceIsNotFollowed) {
  std::string target = dir_ + "/outside";
  // The temporary stream closes at the end of this statement, so the content is on disk before the
  // link is opened.
  std::ofstream(target) << "precious";
  std::string link = dir_ + "/autorun.scr";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  // Starts true so that only writeConfigFile can make the check below pass.
  bool result = true;
  EXPECT_EQ("\nFATAL ERROR: couldn't make a file\n", writeWithoutServer(link, &result));
  EXPECT_FALSE(result);
  std::stringstream kept;
  kept << std::ifstream(target).rdbuf();
  EXPECT_EQ("precious", kept.str());
}

// Here the open succeeds and the first read fails, so the loop ends with n at -1 and the result is
// false.
TEST_F(ConfigFileTest, AServerThatStopsAnsweringIsABadConnection) {
  std::string path = dir_ + "/autorun.scr";
  bool result = true;
  EXPECT_EQ("\nFATAL ERROR: bad network connection\n", writeWithoutServer(path, &result));
  EXPECT_FALSE(result);
}

}  // namespace
