// sfdisk - the installation system's /sbin/sfdisk: the cylinder-unit forms
// the installer uses, in front of util-linux's sfdisk (/sbin/sfdisk.util-linux).
//
//   sfdisk -g [DEVICE...]   "DEV: C cylinders, H heads, S sectors/track" per drive
//   sfdisk -d -uC DEVICE    the table in the old dump form (sectors), used entries only
//   sfdisk -q -uC DEVICE    reads "start,size,type,flag" lines in cylinders, writes the table
//
// Today's sfdisk refuses cylinder units and writes a disk identifier into
// bytes 440-443 of the first sector, where the installer's boot code (and
// its zeros) must stay; this layer converts the units and puts bytes 0-445
// back after the real tool wrote the table. The table is always written
// whole, as a new DOS label: an empty entry ("0,0,0") leaves its slot empty,
// and so does every slot that no line names, whatever it held before.
// Partitions start and end on cylinder boundaries, the one at cylinder 0 a
// track in (sector 63 with 63 sectors per track). Any other command line is
// handed to the real sfdisk unchanged. SFDISK_UTIL_LINUX names another real
// sfdisk (for tests on the build machine).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/sfdisk/sfdisk_layer.h"
#include "posix/io.h"

// The build gives every file 64-bit offsets and times (CMakeLists.txt):
// drives and image files past 2 GiB.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "needs _FILE_OFFSET_BITS=64 and _TIME_BITS=64");

namespace {

constexpr char kRealSfdisk[] = "/sbin/sfdisk.util-linux";
constexpr size_t kSectorSize = 512;
// Bytes 0-445 of the first sector: boot code, the disk identifier field
// (440-443) and the two bytes before the table.
// (Not the installer's kBootCodeSize, its 184 bytes of code alone.)
constexpr size_t kBootAreaSize = 446;
constexpr size_t kMaxTableLines = 64;

const char* realSfdisk() {
  const char* path = getenv("SFDISK_UTIL_LINUX");
  return path && *path ? path : kRealSfdisk;
}

void complain(const std::string& what) { fprintf(stderr, "sfdisk: %s\n", what.c_str()); }
void complainErrno(const std::string& what) { complain(systemError(what)); }

// One whole sector at `offset`; false when the device ends before it.
bool readSector(int fd, unsigned char* sector, off_t offset) {
  return readFullAt(fd, sector, kSectorSize, offset) == ssize_t(kSectorSize);
}

// Heads and sectors from HDIO_GETGEO (a device or file without them gets
// the fallback), the size from BLKGETSIZE64 or the file's length.
bool deviceGeometry(const std::string& path, DriveGeometry* geometry) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return complainErrno(path), false;
  struct stat status;
  uint64_t size = 0;
  struct hd_geometry kernel = {};
  bool known = fstat(fd, &status) == 0;
  if (known && S_ISBLK(status.st_mode)) {
    known = ioctl(fd, BLKGETSIZE64, &size) == 0;
    if (ioctl(fd, HDIO_GETGEO, &kernel) != 0) kernel = {};
  } else if (known) {
    size = uint64_t(status.st_size);
  }
  if (!known) complainErrno(path);
  close(fd);
  *geometry = makeGeometry(kernel.heads, kernel.sectors, size);
  return known;
}

// The drives' names: /sys/block, or /proc/partitions where sysfs is not
// mounted (the installation system mounts only proc).
std::vector<std::string> driveNames() {
  std::vector<std::string> names;
  if (DIR* listing = opendir("/sys/block")) {
    while (struct dirent* entry = readdir(listing)) names.push_back(entry->d_name);
    closedir(listing);
  } else if (FILE* partitions = fopen("/proc/partitions", "r")) {
    char line[256], name[128];
    unsigned major, minor;
    unsigned long long blocks;
    while (fgets(line, sizeof line, partitions))
      if (sscanf(line, "%u %u %llu %127s", &major, &minor, &blocks, name) == 4) names.push_back(name);
    fclose(partitions);
    names = wholeDrives(names);
  }
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isHardDriveName(n); }),
              names.end());
  std::sort(names.begin(), names.end(), driveNameBefore);
  return names;
}

int listGeometry(std::vector<std::string> devices) {
  if (devices.empty())
    for (const std::string& name : driveNames()) devices.push_back(driveDevicePath(name));
  int status = 0;
  for (const std::string& device : devices) {
    DriveGeometry geometry;
    if (!deviceGeometry(device, &geometry)) {
      status = 1;
      continue;
    }
    if (geometry.totalSectors == 0) continue;  // a drive without a medium
    printf("%s\n", geometryLine(device, geometry).c_str());
  }
  return status;
}

int dumpDevice(const std::string& device) {
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return complainErrno(device), 1;
  std::vector<DumpEntry> entries = readPartitionTable([fd](uint64_t index, unsigned char* out) {
    return readSector(fd, out, off_t(index * kSectorSize));
  });
  close(fd);
  fputs(dumpTable(device, entries).c_str(), stdout);
  return 0;
}

// Runs the real sfdisk on the device with the script on its input; its
// output and diagnostics go where ours go. Its exit status, or -1.
int runRealSfdisk(const std::string& device, const std::string& script) {
  int input[2];
  if (pipe(input) != 0) return complainErrno("pipe"), -1;
  pid_t pid = fork();
  if (pid < 0) return complainErrno("fork"), -1;
  if (pid == 0) {
    dup2(input[0], 0);
    close(input[0]);
    close(input[1]);
    const char* real = realSfdisk();
    execl(real, real, "-q", device.c_str(), static_cast<char*>(nullptr));
    complainErrno(real);
    _exit(127);
  }
  close(input[0]);
  // The tool may end before reading all of its input; that is its status to tell.
  signal(SIGPIPE, SIG_IGN);
  bool sent = writeAll(input[1], script.data(), script.size()) || errno == EPIPE;
  close(input[1]);
  int status = waitForChild(pid);
  if (status == -1) return complainErrno("waitpid"), -1;
  if (!sent) complainErrno("writing the table to " + std::string(realSfdisk()));
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Puts the saved bytes 0-445 back into the first sector, then has the
// kernel read the table again (the real tool told it already, but it saw
// the sector as it was before). False after a message.
bool restoreBootCode(const std::string& device, const unsigned char* saved) {
  int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return complainErrno(device), false;
  unsigned char sector[kSectorSize];
  bool done = readSector(fd, sector, 0);
  if (done && memcmp(sector, saved, kBootAreaSize) != 0) {
    memcpy(sector, saved, kBootAreaSize);
    done = writeAllAt(fd, sector, sizeof sector, 0) && fsync(fd) == 0;
  }
  if (!done) complainErrno(device + ": restoring the boot code");
  struct stat status;
  if (done && fstat(fd, &status) == 0 && S_ISBLK(status.st_mode) && ioctl(fd, BLKRRPART) != 0) {
    complainErrno(device + ": BLKRRPART");
    done = false;
  }
  close(fd);
  return done;
}

int writeTable(const std::string& device) {
  std::vector<CylinderEntry> entries;
  char line[256];
  for (size_t number = 1; fgets(line, sizeof line, stdin); ++number) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    CylinderEntry entry;
    std::string error;
    if (number > kMaxTableLines || !parseCylinderLine(text, &entry, &error)) {
      complain("input line " + std::to_string(number) + " \"" + text + "\": " +
               (error.empty() ? "too many lines" : error));
      return 1;
    }
    entries.push_back(entry);
  }
  DriveGeometry geometry;
  std::string script, error;
  if (!deviceGeometry(device, &geometry)) return 1;
  if (!buildSectorScript(entries, geometry, device, &script, &error)) return complain(error), 1;

  unsigned char saved[kSectorSize];
  int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
  bool read = fd >= 0 && readSector(fd, saved, 0);
  if (fd >= 0) close(fd);
  if (!read) return complainErrno(device + ": reading the first sector"), 1;

  int status = runRealSfdisk(device, script);
  // Also after a failed run: whatever it wrote, the boot code stays.
  bool restored = restoreBootCode(device, saved);
  return status == 0 && restored ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool geometry = false, dump = false, quiet = false, cylinders = false, other = false;
  std::vector<std::string> devices;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-g")
      geometry = true;
    else if (arg == "-d")
      dump = true;
    else if (arg == "-q")
      quiet = true;
    else if (arg == "-uC")
      cylinders = true;
    else if (!arg.empty() && arg[0] == '-')
      other = true;
    else
      devices.push_back(arg);
  }
  if (!other && geometry && !dump && !quiet && !cylinders) return listGeometry(devices);
  if (!other && cylinders && devices.size() == 1 && dump != quiet && !geometry)
    return dump ? dumpDevice(devices[0]) : writeTable(devices[0]);
  const char* real = realSfdisk();
  argv[0] = const_cast<char*>(real);
  execv(real, argv);
  complainErrno(real);
  return 127;
}
