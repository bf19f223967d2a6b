// Partitioning, formatting and mounting: the table lines for a table of
// geometries, sfdisk as a script that records its calls and input, mke2fs
// and mount through the fake calls.
#include "disk/partition.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "disk/disk_test_support.h"
#include "posix/child.h"

namespace {

using Calls = std::vector<std::string>;

TargetDisk drive(uint32_t cylinders, uint32_t cylinderBytes, const char* path = "/dev/xda") {
  TargetDisk disk;
  disk.setDevicePath(path);
  disk.setGeometry(cylinders, cylinderBytes);
  return disk;
}

// 255 heads, 63 sectors per track.
constexpr uint32_t kBigCylinder = 8225280;

TEST(WritePartitionTable, LinesForGeometries) {
  struct Case {
    uint32_t cylinders, cylinderBytes;
    int oldEntries;
    const char* lines;  // null: the layout does not fit, nothing written
  } cases[] = {
      {1023, kBigCylinder, 0, "0,1023,83,*\n"},
      {1024, kBigCylinder, 0, "0,2,83,*\n2,1022,83,-\n"},
      // 10 MiB in whole cylinders: exactly 10 of 1 MiB, 11 of a byte less.
      {2000, 1048576, 0, "0,10,83,*\n10,1990,83,-\n"},
      {2000, 1048575, 0, "0,11,83,*\n11,1989,83,-\n"},
      {2000, 1048577, 0, "0,10,83,*\n10,1990,83,-\n"},
      // A cylinder larger than 10 MiB: one cylinder. The largest one heads
      // times sectors times 512 can give, where a 32-bit sum would wrap to 0.
      {1024, 20971520, 0, "0,1,83,*\n1,1023,83,-\n"},
      {1024, 4294966784u, 0, "0,1,83,*\n1,1023,83,-\n"},
      // Empty entries for an old table of four.
      {1024, kBigCylinder, 4, "0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n"},
      {500, kBigCylinder, 4, "0,500,83,*\n0,0,0\n0,0,0\n0,0,0\n"},
      {500, kBigCylinder, 1, "0,500,83,*\n"},
      {1024, kBigCylinder, 2, "0,2,83,*\n2,1022,83,-\n"},
      {1024, kBigCylinder, 3, "0,2,83,*\n2,1022,83,-\n0,0,0\n"},
      // Geometries that cannot hold the layout.
      {0, kBigCylinder, 4, nullptr},
      {1024, 0, 0, nullptr},
      {500, 0, 0, nullptr},
      {1024, 512, 0, nullptr},    // the boot partition alone needs 20480
      {1024, 10240, 0, nullptr},  // 1024 cylinders for boot: no room for the root
      {1025, 10240, 0, "0,1024,83,*\n1024,1,83,-\n"},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    bool written = writePartitionTable(out, drive(c.cylinders, c.cylinderBytes), c.oldEntries);
    fclose(out);
    std::string what = std::to_string(c.cylinders) + "x" + std::to_string(c.cylinderBytes);
    EXPECT_EQ(c.lines != nullptr, written) << what;
    EXPECT_EQ(c.lines ? c.lines : "", std::string(text, size)) << what;
    free(text);
  }
}

TEST(CountTableEntries, DumpLines) {
  struct Case {
    std::string dump;
    int entries;
  } cases[] = {
      {"label: dos\nlabel-id: 0x1234\ndevice: /dev/sda\nunit: sectors\n\n"
       "/dev/sda1 : start=        2048, size=      204800, type=83, bootable\n"
       "/dev/sda2 : start=      206848, size=     1843200, type=83\n",
       2},
      // Old sfdisk lists all four entries, empty ones too.
      {"# partition table of /dev/hda\nunit: cylinders\n\n"
       "/dev/hda1 : start=    0, size= 1023, Id=83, bootable\n/dev/hda2 : start=    0, size=    0, "
       "Id= 0\n"
       "/dev/hda3 : start=    0, size=    0, Id= 0\n/dev/hda4 : start=    0, size=    0, Id= 0\n",
       4},
      // A long line counts once: its later pieces do not start with /dev/.
      {"/dev/sda1 : start=2048, name=\"" + std::string(600, 'n') + "\"\n", 1},
      {" /dev/sda1 : indented\n/dev\n", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    FILE* in = fmemopen(const_cast<char*>(c.dump.data()), c.dump.size(), "r");
    EXPECT_EQ(c.entries, countTableEntries(in)) << c.dump;
    fclose(in);
  }
}

// sfdisk as a script: "-d" prints "<dir>/dump", "-q" stores its input in
// "<dir>/input", complains on both outputs and exits with the status in
// "<dir>/status" (0 without); every call is recorded.
class PartitionDiskTest : public testing::Test {
 protected:
  void SetUp() override {
    sfdisk_ = dir_.script("sfdisk",
                          "echo \"$@\" >>$D/calls\n"
                          "case $1 in\n"
                          "-d) cat $D/dump ;;\n"
                          "-q) cat >$D/input; echo checking; echo warning >&2; [ -f $D/status ] && exit $(cat $D/status) ;;\n"
                          "esac\n"
                          "exit 0");
    diskCalls.sfdisk = sfdisk_.c_str();
  }
  void TearDown() override {
    diskCalls = realDiskCalls;
    EXPECT_EQ(-1, childPid);
  }

  TempDir dir_;
  LogInto log_{dir_};
  std::string sfdisk_;
};

TEST_F(PartitionDiskTest, DumpsTheOldTableThenWritesTheNewOne) {
  dir_.write("dump",
             "unit: cylinders\n/dev/sdb1 : start= 0\n/dev/sdb2 :\n/dev/sdb3 :\n/dev/sdb4 :\n");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(partitionDisk(drive(1024, kBigCylinder, "/dev/sdb")));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_EQ("-d -uC /dev/sdb\n-q -uC /dev/sdb\n", readFile(dir_ / "calls"));
  EXPECT_EQ("0,2,83,*\n2,1022,83,-\n0,0,0\n0,0,0\n", readFile(dir_ / "input"));
  EXPECT_EQ("checking\nwarning\n", log_.contents());
}

// A table that the tool could not write (a drive that fails its writes,
// one it refuses) leaves the old partitions in place: formatting them would
// end in an installation that does not match its fstab.
TEST_F(PartitionDiskTest, FailsWhenTheTableIsNotWritten) {
  dir_.write("dump", "/dev/sda1 : start= 63\n/dev/sda2 :\n");
  for (const char* status : {"1", "2"}) {
    dir_.write("status", status);
    EXPECT_FALSE(partitionDisk(drive(1024, kBigCylinder, "/dev/sda"))) << status;
  }
  EXPECT_EQ("0,2,83,*\n2,1022,83,-\n", readFile(dir_ / "input"));
}

TEST_F(PartitionDiskTest, AnEmptyDriveGetsNoEmptyEntries) {
  dir_.write("dump", "sfdisk: /dev/sda: does not contain a recognized partition table\n");
  EXPECT_TRUE(partitionDisk(drive(1023, kBigCylinder, "/dev/sda")));
  EXPECT_EQ("0,1023,83,*\n", readFile(dir_ / "input"));
}

TEST_F(PartitionDiskTest, FailsWhenAToolCannotBeStarted) {
  childPid = getpid();
  EXPECT_FALSE(partitionDisk(drive(1023, kBigCylinder)));
  childPid = -1;
  EXPECT_EQ("", readFile(dir_ / "calls"));
}

TEST_F(PartitionDiskTest, AGeometryWithoutRoomTouchesNothing) {
  EXPECT_FALSE(partitionDisk(drive(1024, 512)));
  EXPECT_FALSE(partitionDisk(drive(0, kBigCylinder)));
  EXPECT_EQ("", readFile(dir_ / "calls"));
}

TEST(FormatDisk, FileSystemsForLayouts) {
  const int failed = 1 << 8;  // wait status of exit code 1
  struct Case {
    const char* what;
    uint32_t cylinders, cylinderBytes;
    int failingRun;  // 1 or 2; 0 for none
    bool result;
    Calls calls;
  } cases[] = {
      {"one small partition: ext2", 80, 524288, 0, true, {"runTool - /sbin/mke2fs /dev/xda1"}},
      {"exactly 40 MiB: ext2", 5, 8388608, 0, true, {"runTool - /sbin/mke2fs /dev/xda1"}},
      {"one large partition: ext3", 6, 8388608, 0, true, {"runTool - /sbin/mke2fs -j /dev/xda1"}},
      {"two partitions, at most 40 MiB: ext2 twice",
       1024,
       40960,
       0,
       true,
       {"runTool - /sbin/mke2fs /dev/xda1", "runTool - /sbin/mke2fs /dev/xda2"}},
      {"two partitions, large: ext2 boot, ext3 root",
       1024,
       kBigCylinder,
       0,
       true,
       {"runTool - /sbin/mke2fs /dev/xda1", "runTool - /sbin/mke2fs -j /dev/xda2"}},
      {"first run fails: the second is not made",
       1024,
       kBigCylinder,
       1,
       false,
       {"runTool - /sbin/mke2fs /dev/xda1"}},
      {"second run fails",
       1024,
       kBigCylinder,
       2,
       false,
       {"runTool - /sbin/mke2fs /dev/xda1", "runTool - /sbin/mke2fs -j /dev/xda2"}},
      {"one partition fails", 6, 8388608, 1, false, {"runTool - /sbin/mke2fs -j /dev/xda1"}},
  };
  for (const Case& c : cases) {
    FakeDiskCalls fake;
    int run = 0;
    fake.answer = [&](const std::string&) { return ++run == c.failingRun ? failed : 0; };
    EXPECT_EQ(c.result, formatDisk(drive(c.cylinders, c.cylinderBytes))) << c.what;
    EXPECT_EQ(c.calls, fake.calls) << c.what;
  }
  // A drive whose name ends in a digit: its partitions take a "p".
  {
    FakeDiskCalls fake;
    EXPECT_TRUE(formatDisk(drive(1024, kBigCylinder, "/dev/loop0")));
    EXPECT_EQ(Calls({"runTool - /sbin/mke2fs /dev/loop0p1", "runTool - /sbin/mke2fs -j /dev/loop0p2"}),
              fake.calls);
  }
  // Any status but 0 fails: a tool killed by a signal, a fork that failed.
  for (int status : {-1, SIGKILL}) {
    FakeDiskCalls fake;
    fake.answer = [&](const std::string&) { return status; };
    EXPECT_FALSE(formatDisk(drive(80, 524288))) << status;
  }
}

TEST(MountTarget, OrderOfAttempts) {
  const std::string p1 = "mount /dev/xda1 /m ", p2 = "mount /dev/xda2 /m ";
  struct Case {
    const char* what;
    std::vector<std::string> mounting;  // the calls that succeed
    bool withBoot, result;
    Calls calls;
  } cases[] = {
      {"new two-partition system with boot",
       {p2 + "ext3 0", "mount /dev/xda1 /m/boot ext2 0"},
       true,
       true,
       {p2 + "ext3 0", "mkdir /m/boot 755", "mount /dev/xda1 /m/boot ext2 0"}},
      {"old ext3 root on partition 2, without boot", {p2 + "ext3 0"}, false, true, {p2 + "ext3 0"}},
      {"one ext3 partition: boot is not looked for",
       {p1 + "ext3 0"},
       true,
       true,
       {p2 + "ext3 0", p1 + "ext3 0"}},
      {"two partitions with an ext2 root",
       {p2 + "ext2 0", "mount /dev/xda1 /m/boot ext2 0"},
       true,
       true,
       {p2 + "ext3 0", p1 + "ext3 0", p2 + "ext2 0", "mkdir /m/boot 755",
        "mount /dev/xda1 /m/boot ext2 0"}},
      {"old one-partition ext2 system: the fourth attempt",
       {p1 + "ext2 0"},
       false,
       true,
       {p2 + "ext3 0", p1 + "ext3 0", p2 + "ext2 0", p1 + "ext2 0"}},
      {"nothing mounts",
       {},
       true,
       false,
       {p2 + "ext3 0", p1 + "ext3 0", p2 + "ext2 0", p1 + "ext2 0"}},
      {"the boot partition does not mount: the root is unmounted",
       {p2 + "ext3 0", "mkdir /m/boot 755"},
       true,
       false,
       {p2 + "ext3 0", "mkdir /m/boot 755", "mount /dev/xda1 /m/boot ext2 0", "umount /m"}},
  };
  for (const Case& c : cases) {
    FakeDiskCalls fake;
    fake.answer = [&](const std::string& call) {
      // mkdir fails (as for an existing directory) unless listed; that is fine.
      bool listed = std::find(c.mounting.begin(), c.mounting.end(), call) != c.mounting.end();
      if (call.rfind("umount", 0) == 0) return 0;
      return listed ? 0 : (call.rfind("mkdir", 0) == 0 ? EEXIST : EINVAL);
    };
    EXPECT_EQ(c.result, mountTarget(drive(1024, kBigCylinder), "/m", c.withBoot)) << c.what;
    EXPECT_EQ(c.calls, fake.calls) << c.what;
  }
}

TEST(RootPartitionBytes, TheWholeDriveOrWhatTheBootPartitionLeaves) {
  EXPECT_EQ(1023ull * kBigCylinder, rootPartitionBytes(drive(1023, kBigCylinder)));
  EXPECT_EQ(1022ull * kBigCylinder, rootPartitionBytes(drive(1024, kBigCylinder)));
  EXPECT_EQ(1990ull * 1048576, rootPartitionBytes(drive(2000, 1048576)));
  EXPECT_EQ(0u, rootPartitionBytes(drive(1024, 10240)));
  EXPECT_EQ(0u, rootPartitionBytes(drive(0, kBigCylinder)));
}

// Free bytes of the file system that mke2fs (the host's, of the same
// defaults as the installation system's) makes on an image of `bytes`.
uint64_t mke2fsFreeBytes(const TempDir& dir, uint64_t bytes, bool journal) {
  const std::string image = dir / "fs.img";
  // Emptied first: a sparse file of the new size, whatever it held before.
  FILE* file = fopen(image.c_str(), "w");
  if (file == nullptr) return 0;
  fclose(file);
  if (truncate(image.c_str(), off_t(bytes)) != 0) return 0;
  const std::string make = std::string("/sbin/mke2fs -q -F ") + (journal ? "-j " : "") +
                           "-E lazy_itable_init=1,lazy_journal_init=1 " + image;
  if (system(make.c_str()) != 0) return 0;
  FILE* dump = popen(("/sbin/dumpe2fs -h " + image + " 2>/dev/null").c_str(), "r");
  if (dump == nullptr) return 0;
  uint64_t freeBlocks = 0, blockSize = 0;
  char line[256];
  while (fgets(line, sizeof line, dump) != nullptr) {
    sscanf(line, "Free blocks: %" SCNu64, &freeBlocks);
    sscanf(line, "Block size: %" SCNu64, &blockSize);
  }
  pclose(dump);
  return freeBlocks * blockSize;
}

TEST(RootFileSpace, JustBelowWhatMke2fsLeavesFree) {
  TempDir dir;
  // ext2 below 40 MiB, ext3 with 1 KiB blocks, ext3 with 4 KiB blocks,
  // larger journals, and a root behind a boot partition.
  const uint32_t cylinderCounts[] = {3, 6, 8, 14, 16, 63, 70, 130, 300, 1024};
  for (uint32_t cylinders : cylinderCounts) {
    TargetDisk disk = drive(cylinders, kBigCylinder);
    uint64_t free = mke2fsFreeBytes(dir, rootPartitionBytes(disk), disk.over40MiB);
    ASSERT_NE(0u, free) << cylinders << " cylinders: mke2fs or dumpe2fs failed";
    uint64_t space = rootFileSpace(disk);
    EXPECT_LE(space, free) << cylinders << " cylinders";
    EXPECT_GE(space, free - free / 25) << cylinders << " cylinders";
  }
}

}  // namespace
