// disk-probe-tool: runs single steps of the disk subsystem on a real kernel,
// for the VM tests (tests/vm/test_disk.py). It boots as process 1 of an
// installation image in the installer's place, runs the steps named by its
// arguments in order, prints their results on lines starting with "@@ ",
// and reboots (which ends qemu under -no-reboot).
//
// Steps: loadmodules | load=NAME,NAME... | probe | find | use=N | partition
// | format | mount | mount-boot | umount | mounts | prepare | prepare-keep |
// postinstall | copy=SOURCE:TARGET | log=PATH | showlog | filesystems |
// partitions | sleep=SECONDS | kernel-table | clock
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/install_log.h"
#include "disk/drive_probe.h"
#include "disk/modules.h"
#include "disk/partition.h"
#include "disk/prepare.h"

namespace {

TargetDisk disk;

void printEntry(const char* what, const TargetDisk& entry) {
  printf("@@ %s %s %u %u %d %d\n", what, entry.devicePath[0] ? entry.devicePath : "-",
         entry.cylinders, entry.cylinderBytes, entry.over1023Cylinders, entry.over40MiB);
}

// The lines of /proc/mounts for "/mnt" and below.
void printMounts() {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, point;
    fields >> device >> point;
    if (point.compare(0, 4, "/mnt") == 0) printf("@@ mounted %s\n", line.c_str());
  }
}

// The target's partitions as the kernel sees them (sysfs, mounted by the
// image's /init): "@@ kernel-partition N START SIZE" in 512-byte sectors.
void printKernelTable() {
  for (int number = 1; number <= 4; ++number) {
    const std::string partition = disk.partitionPath(number);
    std::string base = "/sys/class/block/" + partition.substr(partition.rfind('/') + 1) + "/";
    std::ifstream start(base + "start"), size(base + "size");
    unsigned long long first = 0, count = 0;
    if (start >> first && size >> count) printf("@@ kernel-partition %d %llu %llu\n", number, first, count);
  }
}

void makeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
}

bool copyFile(const std::string& spec) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  std::string source = spec.substr(0, colon), target = spec.substr(colon + 1);
  struct stat status;
  if (stat(source.c_str(), &status) != 0) return false;
  makeParents(target);
  std::ifstream in(source, std::ios::binary);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  return chmod(target.c_str(), status.st_mode & 07777) == 0 && out.good();
}

void loadNamed(const std::string& list) {
  std::vector<std::string> names;
  std::stringstream split(list);
  for (std::string name; std::getline(split, name, ',');) names.push_back(name);
  std::vector<const char*> pointers;
  for (const std::string& name : names) pointers.push_back(name.c_str());
  pointers.push_back(nullptr);
  loadModules(pointers.data());
}

const char* yes(bool value) { return value ? "true" : "false"; }

bool runStep(const std::string& step) {
  std::string value = step.find('=') == std::string::npos ? "" : step.substr(step.find('=') + 1);
  if (step == "loadmodules") {
    loadModules(diskModules);
    loadModules(usbModules);
  } else if (step.rfind("load=", 0) == 0) {
    loadNamed(value);
  } else if (step == "probe") {
    printf("@@ probe %s\n", probeDrives() != nullptr ? "found" : "none");
    for (const TargetDisk& entry : driveTable) printEntry("entry", entry);
  } else if (step == "find") {
    printf("@@ find %s\n", yes(findTargetDisk(disk)));
    printEntry("target", disk);
  } else if (step.rfind("use=", 0) == 0) {
    disk = driveTable[atoi(value.c_str()) % maxDrives];
    printEntry("target", disk);
  } else if (step == "partition") {
    printf("@@ partition %s\n", yes(partitionDisk(disk)));
  } else if (step == "format") {
    printf("@@ format %s\n", yes(formatDisk(disk)));
  } else if (step == "mount" || step == "mount-boot") {
    printf("@@ mount %s\n", yes(mountTarget(disk, "/mnt", step == "mount-boot")));
    printMounts();
  } else if (step == "umount") {
    umount("/mnt/boot");
    umount("/mnt");
  } else if (step == "mounts") {
    printMounts();
  } else if (step == "kernel-table") {
    printKernelTable();
  } else if (step == "clock") {
    // The guest's own time, for waits measured where they happen.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    printf("@@ clock %.3f\n", double(now.tv_sec) + double(now.tv_nsec) / 1e9);
  } else if (step == "prepare" || step == "prepare-keep") {
    printf("@@ prepare begin\n");
    fflush(stdout);
    StoreSnapshot* kept;
    bool prepared = readKeptConfiguration(disk, step == "prepare-keep", &kept) && prepareDisk(disk, kept);
    printf("@@ prepare %s\n", yes(prepared));
    printMounts();
  } else if (step == "postinstall") {
    printf("@@ postinstall begin\n");
    fflush(stdout);
    runPostInstall(disk);
    printf("@@ postinstall end\n");
    printMounts();
  } else if (step.rfind("copy=", 0) == 0) {
    printf("@@ copy %s\n", yes(copyFile(value)));
  } else if (step.rfind("log=", 0) == 0) {
    snprintf(logPath, sizeof logPath, "%s", value.c_str());
    fclose(fopen(logPath, "w"));
  } else if (step == "showlog") {
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) printf("@@ log %s\n", line.c_str());
  } else if (step == "filesystems") {
    std::ifstream filesystems("/proc/filesystems");
    for (std::string line; std::getline(filesystems, line);) {
      if (line.find("ext") != std::string::npos)
        printf("@@ filesystem %s\n", line.c_str() + line.find("ext"));
    }
  } else if (step == "partitions") {
    // The kernel's view of the drives: "major minor blocks name".
    std::ifstream partitions("/proc/partitions");
    for (std::string line; std::getline(partitions, line);) {
      if (line.find("sd") != std::string::npos) printf("@@ partitions %s\n", line.c_str());
    }
  } else if (step.rfind("sleep=", 0) == 0) {
    sleep(unsigned(atoi(value.c_str())));
  } else {
    printf("@@ unknown step %s\n", step.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // As in the installer: a tool that ends early fails writes instead of
  // ending us, and the device list of the partitioning tool needs /proc.
  signal(SIGPIPE, SIG_IGN);
  mount("proc", "/proc", "proc", 0, nullptr);
  for (int i = 1; i < argc; ++i) {
    printf("@@ step %s\n", argv[i]);
    if (!runStep(argv[i])) break;
    fflush(stdout);
  }
  printf("@@ done\n");
  fflush(stdout);
  sync();
  if (getpid() == 1) reboot(RB_AUTOBOOT);
  return 0;
}
