// Drive discovery through the partitioning tool's geometry listing.
#include "disk/drive_probe.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "console/dot_ticker.h"
#include "disk/disk_calls.h"
#include "disk/tool_runner.h"
#include "posix/child.h"
#include "posix/io.h"

TargetDisk driveTable[maxDrives];

namespace {

// A drive that is still being set up by the kernel shows up late: this many
// probes, one second apart, cover about 20 seconds.
constexpr int kProbeAttempts = 20;
// fgets takes at most 127 characters; a longer line arrives in pieces, each
// handled as a line of its own.
constexpr int kLineSize = 128;
// The device word's buffer. The read is bounded by the "%79s" below: a word
// that does not fit leaves its rest where a number is expected, and the line
// is skipped instead of overflowing the buffer.
constexpr int kWordSize = 80;

const struct {
  const char* path;
  const char* name;
} kDisplayNames[] = {
    {"/dev/hda", "IDE Primary master (disk C)"},
    {"/dev/hdb", "IDE Primary slave (disk D)"},
    {"/dev/hdc", "IDE Secondary master (disk E)"},
    {"/dev/hdd", "IDE Secondary slave (disk F)"},
    {"/dev/sda", "SATA 1"},
    {"/dev/sdb", "SATA 2"},
    {"/dev/sdc", "SATA 3"},
    {"/dev/sdd", "SATA 4"},
    {"/dev/sde", "SATA 5"},
    {"/dev/sdf", "SATA 6"},
    {"/dev/sdg", "SATA 7"},
    {"/dev/sdh", "SATA 8"},
};

// One line of the listing, "/dev/sda: 1024 cylinders, 255 heads, 63
// sectors/track", into entry. False for headings, warnings and lines with
// fewer than the four values; entry is then untouched.
bool parseGeometryLine(const char* line, TargetDisk& entry) {
  if (strncmp(line, "/dev/", 5) != 0) return false;
  char word[kWordSize] = {};
  unsigned cylinders = 0, heads = 0, sectors = 0;
  if (sscanf(line, "%79s %u %*s %u %*s %u", word, &cylinders, &heads, &sectors) != 4) return false;
  size_t length = strlen(word);
  if (length > 0 && word[length - 1] == ':') word[length - 1] = '\0';
  entry.setDevicePath(word);
  entry.setGeometry(cylinders, uint32_t(heads) * sectors * 512u);
  return true;
}

// One second, also when the progress dots' alarm interrupts the sleep.
void sleepOneSecond() { sleepSeconds(1, diskCalls.nanosleep); }

}  // namespace

int readDriveTable(FILE* geometry, TargetDisk* table) {
  int count = 0;
  char line[kLineSize];
  while (count < maxDrives && fgets(line, sizeof line, geometry) != nullptr) {
    if (parseGeometryLine(line, table[count])) ++count;
  }
  return count;
}

TargetDisk* probeDrives() {
  FILE* geometry = runToolReading(diskCalls.sfdisk, {"-g"});
  if (geometry == nullptr) return nullptr;
  int count = readDriveTable(geometry, driveTable);
  closeChildPipe(geometry);  // the tool's status is not looked at
  return count > 0 ? driveTable : nullptr;
}

bool findTargetDisk(TargetDisk& disk) {
  puts("");
  DotTicker::start("Looking for harddrives...");
  TargetDisk* table = nullptr;
  for (int attempt = 0; attempt < kProbeAttempts && table == nullptr; ++attempt) {
    table = probeDrives();
    if (table == nullptr) sleepOneSecond();
  }
  DotTicker::stop();
  if (table == nullptr) {
    puts("\nFATAL ERROR: no harddrives found");
    return false;
  }
  disk = table[0];
  printf("\nFound harddrive as %s\n", driveDisplayName(disk.devicePath));
  return true;
}

const char* driveDisplayName(const char* devicePath) {
  for (const auto& entry : kDisplayNames) {
    if (strcmp(devicePath, entry.path) == 0) return entry.name;
  }
  return devicePath;
}
