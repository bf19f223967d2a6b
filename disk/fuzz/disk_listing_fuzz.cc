// libFuzzer target for what the installer reads from the partitioning tool:
// the drive listing of "sfdisk -g" (readDriveTable) and the old table's dump
// of "sfdisk -d" (countTableEntries). Both come from a program that reads
// whatever the drives hold, so every byte is possible.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/dot_ticker.h"
#include "console/install_log.h"
#include "disk/disk_calls.h"
#include "disk/drive_probe.h"
#include "disk/partition.h"
#include "disk/tool_runner.h"

// The probe and partitioning also start tools and print dots; the parsers
// under test never do. These stand in for them at link time only.
pid_t childPid = -1;
FILE* runToolReading(const char*, std::initializer_list<const char*>) { return nullptr; }
FILE* runToolWriting(const char*, std::initializer_list<const char*>) { return nullptr; }
int runTool(const char*, const char*, std::initializer_list<const char*>) { return -1; }
int closeChildPipe(FILE*) { return -1; }
void DotTicker::start(const char*) {}
void DotTicker::stop() {}
bool installLogActive() { return false; }
bool writeInstallLog(const char*, std::string*) { return false; }

namespace {

size_t linesIn(const uint8_t* data, size_t size) {
  size_t lines = 1;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* listing = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (listing == nullptr) return 0;
  TargetDisk table[maxDrives];
  int count = readDriveTable(listing, table);
  if (count < 0 || count > maxDrives) abort();
  for (int i = 0; i < count; ++i) {
    const TargetDisk& entry = table[i];
    // A path always ends inside its buffer and came from a "/dev/" line.
    if (memchr(entry.devicePath, '\0', sizeof entry.devicePath) == nullptr) abort();
    if (strncmp(entry.devicePath, "/dev/", 5) != 0) abort();
    if (entry.over1023Cylinders != (entry.cylinders > 1023)) abort();
    driveDisplayName(entry.devicePath);
  }
  rewind(listing);
  int entries = countTableEntries(listing);
  // Lines of more than 255 characters arrive in pieces; still at most one
  // count per 255 bytes or line.
  if (entries < 0 || size_t(entries) > linesIn(data, size) + size / 255) abort();
  fclose(listing);
  return 0;
}
