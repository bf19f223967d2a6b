// The built sfdisk-layer program on disk image files and a loop device, with
// the build machine's util-linux sfdisk behind it: the tables it writes,
// the first sector's boot code kept, the dump and the geometry lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/sfdisk/sfdisk_layer.h"

namespace {

constexpr char kHostSfdisk[] = "/sbin/sfdisk";
constexpr uint64_t kCylinderSectors = 255 * 63;  // the geometry of drives without HDIO_GETGEO
constexpr uint64_t kCylinders = 1030;

std::string readFileText(const std::string& path) {
  std::string text;
  if (FILE* file = fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    fclose(file);
  }
  return text;
}

std::string layerProgram() {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "";
  return std::string(dirname(self)) + "/sfdisk-layer";
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs a program with `input` on its standard input.
ToolRun runProgram(const std::vector<std::string>& args, const std::string& input) {
  char outName[] = "/tmp/sfdisk-out-XXXXXX", errName[] = "/tmp/sfdisk-err-XXXXXX";
  int out = mkstemp(outName), err = mkstemp(errName), in[2];
  EXPECT_EQ(0, pipe(in));
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SFDISK_UTIL_LINUX", kHostSfdisk, 1);
    dup2(in[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in[1]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  EXPECT_EQ(ssize_t(input.size()), write(in[1], input.data(), input.size()));
  close(in[1]);
  ToolRun run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readFileText(outName);
  run.err = readFileText(errName);
  close(out);
  close(err);
  unlink(outName);
  unlink(errName);
  return run;
}

ToolRun runLayer(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), layerProgram());
  return runProgram(args, input);
}

std::vector<unsigned char> firstSector(const std::string& path) {
  std::vector<unsigned char> sector(512);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(512, pread(fd, sector.data(), 512, 0));
  close(fd);
  return sector;
}

std::vector<DumpEntry> tableOf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  std::vector<DumpEntry> entries = readPartitionTable([fd](uint64_t index, unsigned char* out) {
    return pread(fd, out, 512, off_t(index * 512)) == 512;
  });
  close(fd);
  return entries;
}

// Entries as "number start size type bootmark" for comparing.
std::vector<std::string> describe(const std::vector<DumpEntry>& entries) {
  std::vector<std::string> lines;
  for (const DumpEntry& e : entries)
    lines.push_back(std::to_string(e.number) + " " + std::to_string(e.start) + " " + std::to_string(e.size) +
                    " " + std::to_string(e.type) + (e.bootable ? " *" : " -"));
  return lines;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

class SfdiskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kHostSfdisk, X_OK) != 0) GTEST_SKIP() << "no util-linux sfdisk at " << kHostSfdisk;
    ASSERT_EQ(0, access(layerProgram().c_str(), X_OK)) << layerProgram();
    char name[] = "/tmp/sfdisk-run-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(name));
    dir_ = name;
    image_ = dir_ + "/disk.img";
    // A sparse image of 1030 whole cylinders, its first sector holding boot
    // code that runs right up to the table (disk identifier bytes included).
    int fd = open(image_.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, off_t(kCylinders * kCylinderSectors * 512)));
    bootCode_.resize(446);
    for (size_t i = 0; i < bootCode_.size(); ++i) bootCode_[i] = static_cast<unsigned char>(i * 31 + 7);
    ASSERT_EQ(446, pwrite(fd, bootCode_.data(), 446, 0));
    close(fd);
  }

  void TearDown() override {
    if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 8, FTW_DEPTH | FTW_PHYS);
  }

  void expectBootCodeKept(const std::string& device) {
    std::vector<unsigned char> sector = firstSector(device);
    EXPECT_TRUE(std::equal(bootCode_.begin(), bootCode_.end(), sector.begin())) << "bytes 0-445 changed";
    EXPECT_EQ(0x55, sector[510]);
    EXPECT_EQ(0xAA, sector[511]);
  }

  std::string dir_, image_;
  std::vector<unsigned char> bootCode_;
};

TEST_F(SfdiskRunTest, WritesTheInstallersTablesAndKeepsTheBootCode) {
  ToolRun two = runLayer({"-q", "-uC", image_}, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n");
  ASSERT_EQ(0, two.status) << two.err;
  EXPECT_EQ(std::vector<std::string>({"1 63 32067 131 *", "2 32130 16418430 131 -"}), describe(tableOf(image_)));
  expectBootCodeKept(image_);

  ToolRun dump = runLayer({"-d", "-uC", image_});
  ASSERT_EQ(0, dump.status) << dump.err;
  EXPECT_EQ("# partition table of " + image_ + "\nunit: sectors\n\n" + image_ +
                "1 : start=       63, size=    32067, Id=83, bootable\n" + image_ +
                "2 : start=    32130, size= 16418430, Id=83\n",
            dump.out);

  // Rewritten with one partition: the old second entry goes.
  ToolRun one = runLayer({"-q", "-uC", image_}, "0,1023,83,*\n0,0,0\n");
  ASSERT_EQ(0, one.status) << one.err;
  EXPECT_EQ(std::vector<std::string>({"1 63 16434432 131 *"}), describe(tableOf(image_)));
  expectBootCodeKept(image_);

  // An empty first slot stays empty.
  ToolRun gap = runLayer({"-q", "-uC", image_}, "0,0,0\n5,10,83,-\n");
  ASSERT_EQ(0, gap.status) << gap.err;
  EXPECT_EQ(std::vector<std::string>({"2 80325 160650 131 -"}), describe(tableOf(image_)));
  expectBootCodeKept(image_);
}

TEST_F(SfdiskRunTest, BadTablesLeaveTheDriveAlone) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"0,2,83,*\nrubbish\n", "input line 2"},
      {"0,2000,83,*\n", "beyond the drive"},
      {"0,10,83,*\n5,10,83,-\n", "overlaps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ToolRun run = runLayer({"-q", "-uC", image_}, c.input);
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    std::vector<unsigned char> sector = firstSector(image_);
    EXPECT_TRUE(std::all_of(sector.begin() + 446, sector.end(), [](unsigned char b) { return b == 0; }));
  }
}

TEST_F(SfdiskRunTest, OtherCommandLinesGoToTheRealSfdisk) {
  ToolRun run = runLayer({"--version"});
  EXPECT_EQ(0, run.status);
  EXPECT_NE(std::string::npos, run.out.find("util-linux")) << run.out;
  ToolRun dump = runLayer({"-d", image_});  // without -uC: today's dump
  EXPECT_NE(0, dump.status);            // no table yet
}

// The layer on a loop device: geometry, table and boot code through the
// block device. Whether the kernel then sees the new partitions is for the
// VM tests (tests/vm/test_disk.py), on the kernel that runs the layer; this
// machine's kernel may read no DOS tables at all.
TEST_F(SfdiskRunTest, LoopDeviceGetsItsPartitions) {
  ToolRun attach = runProgram({"/sbin/losetup", "-f", "--show", "-P", image_}, "");
  if (attach.status != 0) GTEST_SKIP() << "no loop device: " << attach.err;
  std::string loop = attach.out.substr(0, attach.out.find('\n'));
  // Detached on every way out of the test, failed assertions included.
  struct Detach {
    std::string device;
    ~Detach() { runProgram({"/sbin/losetup", "-d", device}, ""); }
  } detach{loop};

  ToolRun geometry = runLayer({"-g", loop});
  EXPECT_EQ(loop + ": 1030 cylinders, 255 heads, 63 sectors/track\n", geometry.out) << geometry.err;
  ToolRun write = runLayer({"-q", "-uC", loop}, "0,2,83,*\n2,1022,83,-\n");
  EXPECT_EQ(0, write.status) << write.err;  // BLKRRPART included
  EXPECT_EQ(std::vector<std::string>({"1 63 32067 131 *", "2 32130 16418430 131 -"}), describe(tableOf(loop)));
  ToolRun dump = runLayer({"-d", "-uC", loop});
  EXPECT_NE(std::string::npos, dump.out.find(loop + "p2 : start=    32130")) << dump.out;
  expectBootCodeKept(loop);
}

}  // namespace
