/*
 * Checks the drive record by direct calls, with no real device: its empty state, the two flags
 * derived from a geometry, copying, the cut of long paths and the partition names. Two tests run a
 * table of cases, adding the row's input to failure messages because EXPECT_EQ lets the loop go
 * on.
 */
#include "disk/target_disk.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(TargetDisk, EmptyRecord) {
  // No braces are needed here: the default member initializers fill the record.
  TargetDisk disk;
  EXPECT_STREQ("", disk.devicePath);
  EXPECT_EQ(0u, disk.cylinders);
  EXPECT_FALSE(disk.over1023Cylinders);
  EXPECT_FALSE(disk.over40MiB);
}

// Both limits are exclusive, so rows come in pairs around them: 1023 and 1024 cylinders, or 5 *
// 8388608 = 41943040 bytes and one cylinder more.
TEST(TargetDisk, GeometryFlags) {
  struct Case {
    uint32_t cylinders, cylinderBytes;
    bool over1023, over40;
  } cases[] = {
      {1023, 8225280, false, true},
      {1024, 8225280, true, true},
      {5, 8388608, false, false},   // exactly 40 MiB
      {6, 8388608, false, true},    // one cylinder more
      {1, 41943040, false, false},  // exactly 40 MiB in one cylinder
      {1, 41943041, false, true},
      // 65536 * 65536 wraps to 0 in 32 bits; as 64 bits it is 4 GiB.
      {65536, 65536, true, true},
      {4294967295u, 4294967295u, true, true},
      {0, 0, false, false},
  };
  for (const Case& c : cases) {
    // A new record starts with both flags false, so a true one comes from this row's call.
    TargetDisk disk;
    disk.setGeometry(c.cylinders, c.cylinderBytes);
    EXPECT_EQ(c.cylinders, disk.cylinders);
    EXPECT_EQ(c.cylinderBytes, disk.cylinderBytes);
    EXPECT_EQ(c.over1023, disk.over1023Cylinders) << c.cylinders << "x" << c.cylinderBytes;
    EXPECT_EQ(c.over40, disk.over40MiB) << c.cylinders << "x" << c.cylinderBytes;
  }
}

TEST(TargetDisk, SetGeometryKeepsPathAndCopyCopiesAll) {
  TargetDisk disk;
  disk.setDevicePath("/dev/sda");
  disk.setGeometry(2000, 8225280);
  EXPECT_STREQ("/dev/sda", disk.devicePath);
  // The path is an array inside the record, so the copy holds its own characters.
  TargetDisk copy = disk;
  EXPECT_STREQ("/dev/sda", copy.devicePath);
  EXPECT_EQ(2000u, copy.cylinders);
  EXPECT_EQ(8225280u, copy.cylinderBytes);
  EXPECT_TRUE(copy.over1023Cylinders);
  EXPECT_TRUE(copy.over40MiB);
}

TEST(TargetDisk, DevicePathIsCutToFit) {
  TargetDisk disk;
  std::string longPath(100, 'x');
  disk.setDevicePath(longPath.c_str());
  // Of 100 characters 31 remain, as snprintf keeps the last of the 32 bytes for the NUL.
  EXPECT_EQ(size_t(TargetDisk::kDevicePathSize - 1), strlen(disk.devicePath));
}

TEST(TargetDisk, PartitionPaths) {
  struct Case {
    const char* device;
    int number;
    const char* partition;
  } cases[] = {
      {"/dev/sda", 1, "/dev/sda1"},
      {"/dev/hdb", 2, "/dev/hdb2"},
      {"/dev/vda", 1, "/dev/vda1"},
      // A name that ends in a digit gets a "p" before the number.
      {"/dev/loop0", 1, "/dev/loop0p1"},
      {"/dev/loop12", 2, "/dev/loop12p2"},
      {"/dev/mmcblk0", 1, "/dev/mmcblk0p1"},
      {"/dev/nvme0n1", 2, "/dev/nvme0n1p2"},
      {"", 1, "1"},
  };
  for (const Case& c : cases) {
    TargetDisk disk;
    disk.setDevicePath(c.device);
    // One side is a std::string, so this compares text, not pointers.
    EXPECT_EQ(c.partition, disk.partitionPath(c.number)) << c.device;
  }
}
