// The boot files of the new root (fstab, lilo.conf, .nofsck) and sector 0 of
// the target drive with the installer's boot code.
#include "disk/boot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "disk/target_disk.h"
#include "posix/io.h"

namespace {

constexpr mode_t kEtcMode = 0755;
constexpr mode_t kConfigMode = 0644;

// Forms "<root><suffix>" in path. A root so long that the result would be cut
// gives false: a cut path names some other file, which must not be written.
bool pathBelow(char (&path)[kBootPathSize], const char* root, const char* suffix) {
  int length = snprintf(path, sizeof path, "%s%s", root, suffix);
  return length >= 0 && size_t(length) < sizeof path;
}

// Creates "<root>/etc"; it may exist already, and any other failure shows
// when the file inside it cannot be opened.
void makeEtcDirectory(const char* root) {
  char path[kBootPathSize];
  if (pathBelow(path, root, "/etc")) mkdir(path, kEtcMode);
}

// Opens "<root><suffix>" for writing, created or emptied; null on failure.
FILE* openConfig(char (&path)[kBootPathSize], const char* root, const char* suffix) {
  makeEtcDirectory(root);
  if (!pathBelow(path, root, suffix)) return nullptr;
  return fopen(path, "w");
}

// fopen leaves an existing file's mode as it was and a new one to the umask.
void closeConfig(FILE* file, const char* path) {
  fclose(file);
  chmod(path, kConfigMode);
}

// "<root>/.nofsck", empty; failure does not matter.
void createNoFsckMarker(const char* root) {
  char path[kBootPathSize];
  if (!pathBelow(path, root, "/.nofsck")) return;
  FILE* marker = fopen(path, "w");
  if (marker != nullptr) fclose(marker);
}

}  // namespace

bool writeFstab(const TargetDisk& disk, const char* root) {
  char path[kBootPathSize];
  FILE* file = openConfig(path, root, "/etc/fstab");
  if (file == nullptr) return false;
  const char* rootType = disk.over40MiB ? "ext3" : "ext2";
  if (disk.over1023Cylinders) {
    fprintf(file, "%s  /     %s defaults 1 1\n", disk.partitionPath(2).c_str(), rootType);
    fprintf(file, "%s  /boot ext2 defaults 1 2\n", disk.partitionPath(1).c_str());
  } else {
    fprintf(file, "%s  /     %s defaults 1 1\n", disk.partitionPath(1).c_str(), rootType);
  }
  fputs("none /proc proc defaults 0 0\n", file);
  fputs("none /dev/pts devpts gid=5,mode=620 0 0\n", file);
  closeConfig(file, path);
  // A journaled root needs no check at boot; the marker tells the
  // installed system so.
  if (disk.over40MiB) createNoFsckMarker(root);
  return true;
}

bool writeLiloConf(const TargetDisk& disk, const char* root) {
  char path[kBootPathSize];
  FILE* file = openConfig(path, root, "/etc/lilo.conf");
  if (file == nullptr) return false;
  fprintf(file, "boot=%s\n", disk.partitionPath(1).c_str());
  fputs("map=/boot/map\n", file);
  fputs("install=/boot/boot.b\n", file);
  fputs("lba32\n", file);
  fputs("image=/boot/vmlinuz\n", file);
  fputs("  label=System\n", file);
  fprintf(file, "  root=%s\n", disk.partitionPath(disk.over1023Cylinders ? 2 : 1).c_str());
  fputs("  read-only\n", file);
  closeConfig(file, path);
  return true;
}

bool isXenGuest(const char* procXen) {
  struct stat info;
  if (stat(procXen, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Only the privileged domain has the store's page: its absence marks a guest.
  char path[kBootPathSize];
  if (!pathBelow(path, procXen, "/xsd_kva")) return false;
  return stat(path, &info) != 0;
}

bool readBootSector(const char* devicePath, uint8_t* sector) {
  if (isXenGuest()) {
    memset(sector, 0, kBootSectorSize);
    return false;
  }
  int fd = open(devicePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("could not open MBR");
    return false;
  }
  ssize_t got = readFull(fd, sector, kBootSectorSize);
  // A device that ends before a whole sector fails with EIO, so that perror
  // has a cause to print.
  if (got >= 0 && got < ssize_t(kBootSectorSize)) errno = EIO;
  bool ok = got == ssize_t(kBootSectorSize);
  if (!ok) perror("could not read MBR");
  close(fd);
  return ok;
}

bool writeBootSector(const char* devicePath, const uint8_t* sector) {
  if (isXenGuest()) return false;
  // No O_CREAT or O_TRUNC: a missing device must not become a file under
  // /dev, and a drive image must keep everything behind its first sector.
  int fd = open(devicePath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    perror("could not open MBR");
    return false;
  }
  // The write only reaches the page cache; fsync makes a failing drive say so.
  bool ok = writeAll(fd, sector, kBootSectorSize) && fsync(fd) == 0;
  if (!ok) perror("could not write MBR");
  close(fd);
  return ok;
}

void putBootCode(uint8_t* sector) {
  memcpy(sector, bootCode, kBootCodeSize);
  memset(sector + kBootCodeSize, 0, kPartitionTableOffset - kBootCodeSize);
}

void installBootCode(const TargetDisk& disk) {
  uint8_t sector[kBootSectorSize];
  if (!readBootSector(disk.devicePath, sector)) return;
  putBootCode(sector);
  writeBootSector(disk.devicePath, sector);
}
