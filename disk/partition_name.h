// How the kernel names the partitions of a drive. Shared by the installer
// and the sfdisk layer of the installation image, which must agree on every
// partition path they use or write.
#pragma once

#include <cctype>
#include <string>

// The path of partition `number` (from 1) of the drive at `device`: the
// number behind the drive's path ("/dev/sda1"), or behind a "p" when the
// path ends in a digit ("/dev/loop0p1", "/dev/mmcblk0p1", "/dev/nvme0n1p2").
inline std::string partitionPath(const std::string& device, int number) {
  bool digit = !device.empty() && std::isdigit(static_cast<unsigned char>(device.back()));
  return device + (digit ? "p" : "") + std::to_string(number);
}
