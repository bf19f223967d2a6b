// Tests of the installation server's configuration file.
#include "installserver/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace installserver {
namespace {

// Feeds configuration texts to parseConfig and checks the settings, the per-client answers and the
// error messages that come out. The fixture writes small package files into a fresh directory,
// since listed files must exist and their sizes are read. Its parse helper fills the shared
// config_, which the tests then query through driverFor, keepFor, filesFor and clientNames. Error
// tests check that a message begins with the configuration's path, followed by the line where one
// is at fault. The last tests cover the limit on replies in one session and the count behind it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/install-server-config.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The size matters: the first test expects to read 5000 back from the parsed entry.
    write("system.vrp", std::string(5000, 's'));
    write("ppp.vrp", "ppp");
    write("autorun.scr", "echo hi\n");
    write("drivers-686.vrp", "drivers for 686");
    write("drivers.vrp", "default drivers");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // parse looks at the file.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // No test writes this file. parseConfig gets the text directly and uses the path for its
  // messages and as the base of relative paths.
  std::string path() const { return dir_ + "/server.conf"; }
  bool parse(const std::string& text, std::string* error) {
    return parseConfig(path(), text, &config_, error);
  }

  std::string dir_;
  ServerConfig config_;
};

// One text uses nearly every keyword, so that settings which disturb each other would show. Client
// sections come last because the lines after a client line belong to that client.
TEST_F(ConfigTest, ReadsEverySettingWithOverridesPerClient) {
  std::string error;
  ASSERT_TRUE(parse("# lab 3\n"
                    "interface  veth-lab3 \n"
                    "offer Delvarin lab 3, rack B\n"
                    "keep no\n"
                    "forget-after 120\n"
                    "reply-copies 2\n"
                    "send-ahead 3\n"
                    "unicast-frames yes\n"
                    "status-file run/status.json\n"
                    "web [::1]:8081\n"
                    "trusted-key keys/lab.pub\n"
                    "trusted-key /etc/keys/other.pub\n"
                    "driver 6.1.0-28-686 drivers-686.vrp\n"
                    "driver default " + dir_ + "/drivers.vrp\n"
                    "\n"
                    "file system.vrp\n"
                    "   # indented comment\n"
                    "file ppp.vrp\n"
                    "file autorun.scr\n"
                    "client 52:54:00:aa:00:01\n"
                    "  name rack B, slot 7\n"
                    "  keep yes\n"
                    "client 52:54:00:AA:00:02\n"
                    "  file autorun.scr\n"
                    "  file system.vrp\n",
                    &error))
      << error;
  // The text has two blanks before the name and one after it; neither may end up in the value.
  EXPECT_EQ(config_.interface, "veth-lab3");
  EXPECT_EQ(config_.offerText, "Delvarin lab 3, rack B");
  EXPECT_EQ(config_.forgetAfterSeconds, 120);
  EXPECT_EQ(config_.replyCopies, 2);
  EXPECT_EQ(config_.sendAhead, 3);
  EXPECT_TRUE(config_.unicastFrames);
  // An explicit yes rules out the fallback, while a configuration without the line has both flags
  // true, as the defaults test checks.
  EXPECT_FALSE(config_.framesFallback);
  // Relative paths are taken from the configuration file's directory, not the working directory;
  // the absolute key path below stays as written.
  EXPECT_EQ(config_.statusFile, dir_ + "/run/status.json");
  // The brackets keep the address's colons apart from the port's and are stripped from the host.
  // Without them "::1:8080" is refused, as a case further down shows.
  EXPECT_EQ(config_.webHost, "::1");
  EXPECT_EQ(config_.webPort, 8081);
  EXPECT_EQ(config_.trustedKeys,
            (std::vector<std::string>{dir_ + "/keys/lab.pub", "/etc/keys/other.pub"}));
  ASSERT_EQ(config_.files.size(), 3u);
  EXPECT_EQ(config_.files[0].path, dir_ + "/system.vrp");
  EXPECT_EQ(config_.files[0].name, "system.vrp");
  EXPECT_EQ(config_.files[0].size, 5000);
  EXPECT_EQ(config_.files[2].name, "autorun.scr");

  // ASSERT stops the test here on null, before the next line would dereference it.
  ASSERT_NE(config_.driverFor("6.1.0-28-686"), nullptr);
  EXPECT_EQ(config_.driverFor("6.1.0-28-686")->name, "drivers-686.vrp");
  // This release has no driver line of its own, so the default package answers.
  ASSERT_NE(config_.driverFor("5.10.0-30-686"), nullptr);
  EXPECT_EQ(config_.driverFor("5.10.0-30-686")->name, "drivers.vrp");

  MacAddress first, second, other;
  // The letter case is the opposite of the configuration's for both clients, so the lookups below
  // also prove that case does not matter.
  ASSERT_TRUE(parseMac("52:54:00:AA:00:01", &first));
  ASSERT_TRUE(parseMac("52:54:00:aa:00:02", &second));
  ASSERT_TRUE(parseMac("52:54:00:aa:00:03", &other));
  // The client's own "keep yes" wins over the common "keep no"; the second client sets nothing and
  // gets the common value.
  EXPECT_TRUE(config_.keepFor(first));
  EXPECT_EQ(config_.filesFor(first).size(), 3u);  // keeps the common list
  EXPECT_FALSE(config_.keepFor(second));
  // A client's file lines replace the common list instead of adding to it: 2 files, not 5, and in
  // the client's order, with autorun.scr first.
  ASSERT_EQ(config_.filesFor(second).size(), 2u);
  EXPECT_EQ(config_.filesFor(second)[0].name, "autorun.scr");
  EXPECT_FALSE(config_.keepFor(other));
  EXPECT_EQ(config_.filesFor(other).size(), 3u);
  // Only clients with a name line appear, so the second client is absent although it has a
  // section.
  EXPECT_EQ(config_.clientNames(), (std::map<MacAddress, std::string>{{first, "rack B, slot 7"}}));
}

TEST_F(ConfigTest, DefaultsAndNoDriverForAnUnlistedRelease) {
  std::string error;
  ASSERT_TRUE(parse("interface eth0\ndriver 6.1.0-28-686 drivers-686.vrp\n", &error)) << error;
  EXPECT_EQ(config_.offerText, "");
  EXPECT_FALSE(config_.keep);
  EXPECT_EQ(config_.sendAhead, 2);
  EXPECT_TRUE(config_.unicastFrames);
  EXPECT_TRUE(config_.framesFallback);
  EXPECT_EQ(config_.replyCopies, 1);
  EXPECT_EQ(config_.statusFile, "");
  EXPECT_EQ(config_.webPort, 0);  // no page unless asked for
  EXPECT_TRUE(config_.files.empty());
  // Releases match whole: 6.1.0-29-686 does not get the package for 6.1.0-28-686, and with no
  // default the answer is null.
  EXPECT_EQ(config_.driverFor("6.1.0-29-686"), nullptr);
}

// Every bad configuration names the file and the line at fault.
TEST_F(ConfigTest, ABadConfigurationNamesFileAndLine) {
  // One character over the limit of 31. The file is created all the same, so that the refusal
  // comes from its name and not from its absence.
  std::string longName(32, 'n');
  write(longName, "x");
  write("a\x01.scr", "x");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);  // must not block the load
  struct Case {
    std::string text;
    int line;
    std::string says;
  } cases[] = {
      {"interface eth0\nfile missing.vrp\n", 2, "cannot read " + dir_ + "/missing.vrp"},
      {"interface eth0\nfile .\n", 2, "does not end in a file name"},
      {"interface eth0\nfile " + dir_ + "\n", 2, "is not a regular file"},
      {"interface eth0\nfile " + longName + "\n", 2, "longer than 31 characters"},
      {"interface eth0\nfile a\x01.scr\n", 2, "control character"},
      {"interface eth0\nfile\n", 2, "a file path is missing"},
      {"interface eth0\nkeep maybe\n", 2, "'keep' takes yes or no"},
      {"interface eth0\nunicast-frames on\n", 2, "'unicast-frames' takes auto, yes or no"},
      {"interface eth0\nuser root\n", 2, "'user' needs an unprivileged user"},
      {"interface eth0\nuser no-such-user-here\n", 2, "'user' needs an unprivileged user"},
      {"interface eth0\nfile fifo\n", 2, "is not a regular file"},
      {"interface eth0\nkeep yes\nkeep no\n", 3, "given twice (first on line 2)"},
      {"interface eth0\ninterface eth1\n", 2, "'interface' is given twice"},
      {"interface\n", 1, "needs an interface name"},
      {"interface eth0\nofer hello\n", 2, "unknown keyword 'ofer'"},
      {"interface eth0\noffer " + std::string(512, 'o') + "\n", 2, "longer than 511"},
      {"interface eth0\nforget-after soon\n", 2, "'forget-after' takes a number"},
      {"interface eth0\nreply-copies 9\n", 2, "from 1 to 4"},
      {"interface eth0\nsend-ahead yes\n", 2, "'send-ahead' takes a number from 0 to 4"},
      {"interface eth0\ndriver drivers.vrp\n", 2, "needs a kernel release"},
      {"interface eth0\ndriver default drivers.vrp\ndriver default drivers.vrp\n", 3,
       "default driver package is given twice"},
      {"interface eth0\ndriver 6.1 drivers.vrp\n\ndriver 6.1 drivers-686.vrp\n", 4,
       "kernel release 6.1 is given twice"},
      {"interface eth0\nclient 52:54:00:aa:00\n", 2, "needs a hardware address"},
      {"interface eth0\nclient 52:54:00:aa:00:01\nclient 52:54:00:AA:00:01\n", 3,
       "is given twice (first on line 2)"},
      {"interface eth0\nclient 52:54:00:aa:00:01\n  offer x\n", 3,
       "cannot stand in a client section"},
      {"interface eth0\nclient 52:54:00:aa:00:01\nkeep yes\nkeep no\n", 4,
       "'keep' is given twice for this client"},
      {"interface eth0\nclient 52:54:00:aa:00:01\nname a\nname b\n", 4,
       "'name' is given twice for this client"},
      {"interface eth0\nclient 52:54:00:aa:00:01\nname " + std::string(41, 'n') + "\n", 3,
       "1 to 40 characters"},
      {"interface eth0\nclient 52:54:00:aa:00:01\nname a\x1b[2Jb\n", 3,
       "other than printable ASCII"},
      {"interface eth0\nstatus-file\n", 2, "'status-file' needs a path"},
      {"interface eth0\nweb localhost:8080\n", 2, "'web' takes an address and a port"},
      {"interface eth0\nweb 8080\n", 2, "'web' takes an address and a port"},
      {"interface eth0\nweb ::1:8080\n", 2, "'web' takes an address and a port"},
      {"interface eth0\nweb 127.0.0.1:http\n", 2, "'web' takes a number from 1 to 65535"},
      {"interface eth0\nweb 127.0.0.1:0\n", 2, "'web' takes a number from 1 to 65535"},
  };
  // The checks are EXPECT and print the text or the error, so one failing case does not hide those
  // after it.
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse(c.text, &error)) << c.text;
    std::string where = path() + ":" + std::to_string(c.line) + ": ";
    // rfind with position 0 can match only at the start, so this asks whether the error begins
    // with the path and line.
    EXPECT_EQ(error.rfind(where, 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(ConfigTest, AConfigurationWithoutInterfaceNamesTheFile) {
  std::string error;
  EXPECT_FALSE(parse("file system.vrp\n", &error));
  EXPECT_EQ(error, path() + ": no 'interface' line: name the network interface to serve on");
}

// loadConfig opens the path itself, unlike the parseConfig calls above, so this covers the failure
// to read the configuration.
TEST_F(ConfigTest, AFileThatReadsMissingNamesTheFile) {
  ServerConfig config;
  std::string error;
  EXPECT_FALSE(loadConfig(dir_ + "/absent.conf", &config, &error));
  EXPECT_EQ(error.rfind(dir_ + "/absent.conf: cannot read", 0), 0u) << error;
}

// The installer's 16-bit numbering carries at most 65,535 replies a
// session: a list that needs more would fail in the middle of a file.
TEST_F(ConfigTest, AFileListTooLongForOneSessionIsRefusedAtTheFileThatOverflows) {
  // 5 replies for the session and 2 + 20,000 chunks for each file: three
  // files fit in 65,535, the fourth crosses the limit. (A sparse file.)
  write("big.vrp", "");
  // The 100 bytes taken off leave the last chunk partly filled, so the count must round up to
  // reach 20,000.
  ASSERT_EQ(truncate((dir_ + "/big.vrp").c_str(), 20000 * 4076 - 100), 0);
  std::string error;
  // 5 + 3 * 20,002 = 60,011 replies, below the limit; a fourth file makes 80,013.
  EXPECT_TRUE(parse("interface eth0\nfile big.vrp\nfile big.vrp\nfile big.vrp\n", &error))
      << error;
  EXPECT_FALSE(
      parse("interface eth0\nfile big.vrp\nfile big.vrp\nfile big.vrp\nfile big.vrp\n", &error));
  EXPECT_EQ(error.rfind(path() + ":5: the file list needs", 0), 0u) << error;
}

// A file costs its header, its chunks of up to 4076 bytes and one empty chunk to close it. An
// exact multiple therefore still gets the empty chunk: 4076 bytes make 3 replies and 4077 make 4.
TEST(SessionRepliesTest, CountsEveryReplyOfASession) {
  std::vector<ServedFile> files(3);
  files[0].size = 0;     // header, empty chunk
  files[1].size = 4076;  // header, one chunk, empty chunk
  files[2].size = 4077;  // header, two chunks, empty chunk
  EXPECT_EQ(sessionReplies(files, true), 5u + 2 + 3 + 4);
  // With false the share that does not depend on the files is 1 instead of 5.
  EXPECT_EQ(sessionReplies({files[2]}, false), 1u + 4);
}

}  // namespace
}  // namespace installserver
