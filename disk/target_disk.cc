// The target drive record.
#include "disk/target_disk.h"

#include <cstdio>

#include "disk/partition_name.h"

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
  return ::partitionPath(devicePath, number);
}
