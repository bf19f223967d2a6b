// The target drive record.
#include "disk/target_disk.h"

#include <cctype>
#include <cstdio>
#include <cstring>

void TargetDisk::setGeometry(uint32_t newCylinders, uint32_t newCylinderBytes) {
  cylinders = newCylinders;
  cylinderBytes = newCylinderBytes;
  over1023Cylinders = cylinders > 1023u;
  // The product can exceed 32 bits: compare it as a 64-bit number.
  over40MiB = uint64_t(cylinders) * cylinderBytes > kJournalThresholdBytes;
}

void TargetDisk::setDevicePath(const char* path) {
  snprintf(devicePath, sizeof devicePath, "%s", path);
}

std::string TargetDisk::partitionPath(int number) const {
  size_t length = strlen(devicePath);
  bool digit = length > 0 && isdigit(static_cast<unsigned char>(devicePath[length - 1]));
  return devicePath + std::string(digit ? "p" : "") + std::to_string(number);
}
