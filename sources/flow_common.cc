// The flows' shared steps.
#include "sources/flow_common.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "disk/partition.h"
#include "disk/target_disk.h"
#include "libinstall/package.h"
#include "sources/flows.h"

// Measures a package selection against the target drive before anything is written, and gathers
// refused names for the closing report. A total such as unpackedBytes returns goes to
// packagesFitDrive, which holds it against rootFileSpace. The string that addRefused builds, empty
// when nothing was refused, decides reportInstalled's result.
volatile sig_atomic_t installFinished = 0;

namespace {

constexpr mode_t kMarkerMode = 0600;
constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

void createMarker(const char* path) {
  int fd = creat(path, kMarkerMode);
  if (fd >= 0) close(fd);
}

uint64_t unpackedBytes(const std::list<PackageFile*>& chosen) {
  uint64_t bytes = 0;
  for (const PackageFile* package : chosen) {
    struct stat status;
    if (stat(package->path.c_str(), &status) == 0 && status.st_size > 0) bytes += uint64_t(status.st_size);
  }
  return bytes;
}

bool packagesFitDrive(uint64_t needed, const TargetDisk& disk) {
  uint64_t room = rootFileSpace(disk);
  if (needed <= room) return true;
  // Rounding the need up and the room down keeps the printed figures apart: one byte more than 96
  // MiB shows as 97 against 96.
  printf("\nFATAL ERROR: the packages need %llu MiB unpacked, the new system's file system "
         "on this drive holds %llu MiB\n",
         static_cast<unsigned long long>((needed + kMiB - 1) / kMiB),
         static_cast<unsigned long long>(room / kMiB));
  puts("Nothing on the disk has been changed.");
  return false;
}

void addRefused(std::string& refused, const std::string& name) {
  refused += (refused.empty() ? "" : ", ") + name;
}

bool reportInstalled(const std::string& refused, RefusedLine line) {
  puts("");
  if (!refused.empty()) {
    if (line == RefusedLine::kFatal) {
      printf("FATAL ERROR: these packages were not installed: %s\n", refused.c_str());
      return false;
    }
    printf("ERROR: these packages were not installed: %s\n", refused.c_str());
  }
  puts("Software installed.");
  // Refused names get this far only under kError, so the result can be false even after the
  // success line.
  return refused.empty();
}
