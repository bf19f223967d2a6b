// The record of one hard drive: its device path, geometry and the two flags
// that decide the installation's layout on it.
#pragma once

#include <cstdint>
#include <string>

struct TargetDisk {
  static constexpr int kDevicePathSize = 32;
  // 40 MiB: larger drives get a journaled (ext3) root file system.
  static constexpr uint64_t kJournalThresholdBytes = 40ull * 1024 * 1024;

  char devicePath[kDevicePathSize] = {};  // "/dev/sda"; see partitionPath
  uint32_t cylinders = 0;
  uint32_t cylinderBytes = 0;  // heads * sectors * 512, unsigned 32-bit
  bool over1023Cylinders = false;  // two-partition layout (boot + root)
  bool over40MiB = false;          // ext3 root instead of ext2

  // Stores the geometry and derives both flags from it; devicePath stays.
  void setGeometry(uint32_t cylinders, uint32_t cylinderBytes);
  // Copies path into devicePath, cut to fit with its terminating NUL.
  void setDevicePath(const char* path);
  // The path of partition `number` (from 1) as the kernel names it
  // ("/dev/sda1", "/dev/loop0p1"; the rule is in disk/partition_name.h,
  // shared with the sfdisk layer). Every partition path the installer uses
  // or writes comes from here.
  std::string partitionPath(int number) const;
};
