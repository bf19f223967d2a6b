// The network installation: driver file from a server, drivers, target
// drive, disk label, installation server, boot code, disk preparation, the
// packages and configuration scripts the server sends, post-install and the
// wait for the server's termination message.
#include "sources/net_install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console/terminal.h"
#include "disk/boot_files.h"
#include "disk/drive_probe.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/target_disk.h"
#include "netinstall/net_install_client.h"
#include "netwire/payload.h"
#include "packages/install_pipe.h"
#include "posix/io.h"
#include "sources/disk_label.h"
#include "sources/file_buffer.h"
#include "sources/flow_common.h"
#include "sources/flows.h"
#include "sources/screens.h"

const char installerVersion[] = "1.0";

namespace {

// Sizes of the flow's buffers: the identity fields go into the server
// search's message, the second also receives the offer's text field.
constexpr size_t kIdentity1Size = 10;
constexpr size_t kIdentity2Size = 512;
constexpr size_t kLabelSize = 32;
constexpr size_t kFileNameSize = 32;
constexpr size_t kScriptPathSize = 80;
constexpr size_t kCopyBlockSize = 4096;
// Enough of /proc/cpuinfo and /proc/meminfo for their first lines of interest.
constexpr size_t kProcTextSize = 4096;

// The value of the first "<key>\t: value" line of /proc/cpuinfo, up to its end.
std::string fieldOf(const char* text, const char* key) {
  size_t keyLength = strlen(key);
  for (const char* line = text; *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) end = line + strlen(line);
    if (strncmp(line, key, keyLength) == 0) {
      const char* colon = static_cast<const char*>(memchr(line, ':', size_t(end - line)));
      if (colon != nullptr) {
        const char* value = colon + 1;
        while (value < end && (*value == ' ' || *value == '\t')) ++value;
        return std::string(value, size_t(end - value));
      }
    }
    line = *end == '\n' ? end + 1 : end;
  }
  return "";
}

// A name from the server as the console shows it: anything but printable
// ASCII as \xNN, so that a hostile name cannot drive the terminal.
std::string shownName(const char* name) { return printable(name, kNoLimit); }

// The next block of the file the session is receiving, as a PackageSource
// gives it: the count, 0 at the file's end, -1 after "\nFATAL ERROR: bad
// network connection".
long readSessionBlock(NetInstallClient& client, char* block, size_t capacity) {
  int n = client.read(block, capacity);
  if (n < 0) puts("\nFATAL ERROR: bad network connection");
  return n;
}

bool isConfigScript(const char* name) {
  size_t length = strlen(name);
  return length > 4 && strcmp(name + length - 4, ".scr") == 0;
}

void printInterfaces(const NetInstallClient& client) {
  puts("");
  for (uint32_t i = 0; i < client.linkCount; ++i) {
    printf("mac-address: %s\n", client.linkAddressText(i));
  }
}

// Step by step: every file the server sends, until its list is over. The
// names of packages that the installer child refused go into `refused`
// (", " between names). A server that stops answering when asked for the
// next file is a failure, with the count of files that arrived: taken for
// the end of the list, it would make an installation with files missing
// pass for a whole one.
bool receiveFiles(NetInstallClient& client, std::string& refused) {
  char name[kFileNameSize];
  int32_t size = 0;
  unsigned received = 0;
  for (;; ++received) {
    NextFile next = client.nextFile(name, sizeof name, &size);
    if (next == NextFile::kListOver) break;
    if (next == NextFile::kNoAnswer) {
      printf("\nFATAL ERROR: %u file%s arrived, then the server stopped answering\n", received,
             received == 1 ? "" : "s");
      return false;
    }
    // The name becomes a path below /mnt; one that could lead anywhere
    // else, or onto the target's root itself, is refused before anything
    // of its file is written.
    if (!isAcceptableFileName(name)) {
      printf("\nFATAL ERROR: the server sent an unusable file name \"%s\"\n",
             shownName(name).c_str());
      return false;
    }
    if (isConfigScript(name)) {
      char path[kScriptPathSize];
      snprintf(path, sizeof path, "/mnt/%s", name);
      // An empty script goes to the installer's own file system.
      if (size == 0) snprintf(path, sizeof path, "%s", "/empty");
      puts("Writing configuration...");
      if (!writeConfigFile(client, path)) return false;
    } else {
      bool notInstalled = false;
      const std::string what = "package " + shownName(name) + " not installed";
      if (!installFromSession(client, "/mnt", InstallInto::kNewSystem, what.c_str(), &notInstalled))
        return false;
      if (notInstalled) addRefused(refused, shownName(name));
    }
  }
  return true;
}

}  // namespace

void readDiskLabel(char* label, size_t capacity) {
  label[0] = '\0';
  if (mount("/dev/fd0", "/floppy", "vfat", 0, nullptr) == 0) {
    FILE* file = fopen("/floppy/label.txt", "r");
    if (file != nullptr) {
      if (fgets(label, int(capacity), file) == nullptr) label[0] = '\0';
      fclose(file);
    }
    umount("/floppy");
    keepLabelCharacters(label);
  }
  if (label[0] == '\0') snprintf(label, capacity, "%s", "delvarin");
}

void describeHardware(const char* cpuinfo, const char* meminfo, unsigned cards, char* out,
                      size_t capacity) {
  std::string cpu = fieldOf(cpuinfo, "model name");
  if (cpu.empty()) cpu = "unknown";
  int64_t memory = meminfoBytes(meminfo, "MemTotal");
  long mib = memory < 0 ? 0 : long(memory / (1024 * 1024));
  snprintf(out, capacity, "cpu %s, %ld MiB, %u network card%s", cpu.c_str(), mib, cards,
           cards == 1 ? "" : "s");
}

bool installFromSession(NetInstallClient& client, const char* root, InstallInto into,
                        const char* what, bool* refused) {
  if (refused != nullptr) *refused = false;
  auto source = [&client](char* block, size_t capacity) {
    return readSessionBlock(client, block, capacity);
  };
  switch (installThroughChild(root, into, source)) {
    case ChildInstall::kInstalled:
      return true;
    case ChildInstall::kRefused:
      // A package that the child refuses (it said why) does not stop the
      // flow, unless the installation system trusts signing keys.
      if (refused != nullptr) *refused = true;
      return true;
    case ChildInstall::kNotStarted:
      puts("\nFATAL ERROR: couldn't start install");
      return false;
    case ChildInstall::kSourceFailed:
      return false;
    case ChildInstall::kWriteFailed:
      // The installer child has ended early and said why.
      puts("");
      return false;
    case ChildInstall::kRefusedUnderTrust:
      printf("\nFATAL ERROR: %s\n", what);
      return false;
  }
  return false;
}

bool writeConfigFile(NetInstallClient& client, const char* path) {
  // O_NOFOLLOW: a link that a package put at this name must not carry the
  // script anywhere else, such as into the installer's own root.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    puts("\nFATAL ERROR: couldn't make a file");
    return false;
  }
  char block[kCopyBlockSize];
  long n;
  while ((n = readSessionBlock(client, block, sizeof block)) > 0) {
    if (!writeAll(fd, block, size_t(n))) {
      printf("\nFATAL ERROR: installation failed: %s\n", errnoText().c_str());
      break;
    }
  }
  close(fd);
  return n == 0;
}

namespace {

// The installation speaks IPv4 broadcasts alone, and the installation
// system has no use for IPv6. With it on, the kernel starts traffic of its
// own on a card the moment the card's link comes up (address checks, router
// and listener messages), and in the VM the exchange behind that moment
// lost a second every time: the first round that reached the server, or a
// request right after it, went unanswered until it was sent again. So it
// is off for every card before the session brings them up; a kernel
// without IPv6 has nothing to turn off.
void turnOffIpv6() {
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    writeAll(fd, "1\n", 2);
    close(fd);
  }
}

// The first steps: the network cards, and the driver file from a server
// installed into the installer's own system. False after its message.
bool installDriversFromServer(NetInstallClient& client) {
  if (!client.hasLinks()) {
    puts("\nFATAL ERROR: no network card found");
    return false;
  }
  printInterfaces(client);
  puts("");
  puts("Waiting for drivers...");
  fflush(stdout);
  if (!client.fetchDrivers()) {
    puts("\nFATAL ERROR: could not retrieve disk drivers");
    return false;
  }
  puts("Retrieving drivers...");
  return installFromSession(client, nullptr, InstallInto::kOwnSystem, "disk drivers not installed");
}

// Asks for a server until one offers (without limit), announcing the disk
// label and this machine; the offer's keep flag into `keep`.
void findInstallationServer(NetInstallClient& client, const char* label, bool* keep) {
  char identity1[kIdentity1Size];
  snprintf(identity1, sizeof identity1, "%s", installerVersion);
  char identity2[kIdentity2Size];
  char cpuinfo[kProcTextSize], meminfo[kProcTextSize];
  readTextFile("/proc/cpuinfo", cpuinfo, sizeof cpuinfo);
  readTextFile("/proc/meminfo", meminfo, sizeof meminfo);
  describeHardware(cpuinfo, meminfo, client.linkCount, identity2, sizeof identity2);
  for (;;) {
    puts("");
    puts("Waiting for installation server...");
    fflush(stdout);
    if (client.findServer(identity1, identity2, label, identity2, sizeof identity2, keep)) break;
    puts("");
    puts("Couldn't find any installation server on network");
  }
  printf("Found server at %s\n", client.serverAddressText());
  // The requests go to the server's card alone; when frames addressed to
  // it got no answer, they are broadcast to the whole segment instead.
  if (client.requestsBroadcast()) puts("Its card did not answer directly: asking by broadcast");
  puts("");
}

}  // namespace

bool netInstall(TargetDisk& disk) {
  showWelcome("remote installation");
  turnOffIpv6();
  NetInstallClient client;
  if (!installDriversFromServer(client)) return false;
  puts("Loading drivers");
  loadModules(diskModules);
  loadModules(usbModules);
  if (!findTargetDisk(disk)) return false;
  uint8_t sector[kBootSectorSize];
  bool sectorRead = readBootSector(disk.devicePath, sector);
  if (sectorRead) putBootCode(sector);
  char label[kLabelSize];
  readDiskLabel(label, sizeof label);
  printf("disk label: %s\n", label);
  bool keep = false;
  findInstallationServer(client, label, &keep);
  // The old store is read before the drive is first written: one that
  // cannot be read stops the flow while it is still the only copy.
  StoreSnapshot* kept = nullptr;
  if (!readKeptConfiguration(disk, keep, &kept)) return false;
  if (sectorRead) writeBootSector(disk.devicePath, sector);
  if (!prepareDisk(disk, kept)) return false;
  puts("");
  if (!client.requestStart()) {
    puts("\nFATAL ERROR: server refused to install");
    return false;
  }
  std::string refused;
  if (!receiveFiles(client, refused)) return false;
  createMarker("/mnt/CDINSTALL");
  if (!writeOutNewSystem(disk)) return false;
  runPostInstall(disk);
  installFinished = 1;
  // As on a CD-ROM installation, the run must not end as a plain success.
  bool installed = reportInstalled(refused, RefusedLine::kError);
  puts("Press ENTER to reboot");
  fflush(stdout);
  // One prompt and one key: a key ends the wait and is used up by it. When
  // the server's TERM ends it instead, a run that refused a package does not
  // reboot by itself but waits for ENTER under the same prompt, so that the
  // error is read.
  if (client.waitForTermination() && !installed) mainTerminal->waitKey('\n');
  return true;
}
