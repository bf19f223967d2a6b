/*
 * Checks the boot files written below a root directory and the handling of sector 0, using
 * temporary directories and plain files in place of a mounted target and a drive. One table of
 * disk layouts gives the expected fstab, lilo.conf and marker, and tests about old files and
 * unopenable paths borrow entries from it by index. The sector tests start from an image holding
 * another program's code, so that both what is replaced and what must survive can be seen. They
 * call the sector functions with the default Xen check, so they expect a host that is not an
 * unprivileged Xen guest.
 */
#include "disk/boot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "disk/disk_test_support.h"
#include "disk/target_disk.h"

namespace {

bool exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
// missing file gives 0, which matches none of the modes expected here.
mode_t permissions(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TargetDisk makeDisk(const char* path, uint32_t cylinders, uint32_t cylinderBytes) {
  TargetDisk disk;
  disk.setDevicePath(path);
  disk.setGeometry(cylinders, cylinderBytes);
  return disk;
}

// 516,096 bytes: 81 such cylinders stay just within 40 MiB (41,943,040 bytes), 82 would exceed it.
constexpr uint32_t kSmallCylinder = 16 * 63 * 512;  // 16 heads, 63 sectors
constexpr uint32_t kLargeCylinder = 255 * 63 * 512;

// The two lines that end every fstab.
const std::string kNoneLines =
    "none /proc proc defaults 0 0\n"
    "none /dev/pts devpts gid=5,mode=620 0 0\n";

// lilo.conf differs between the layouts only in its boot and root lines.
std::string liloConf(const std::string& boot, const std::string& root) {
  return "boot=" + boot + "\n" +
         "map=/boot/map\n"
         "install=/boot/boot.b\n"
         "lba32\n"
         "image=/boot/vmlinuz\n"
         "  label=System\n"
         "  root=" + root + "\n" +
         "  read-only\n";
}

// The expected texts are compared whole, so spacing and line order count. noFsck goes with an ext3
// root, whatever the number of partitions.
struct LayoutCase {
  const char* name;
  TargetDisk disk;
  std::string fstab;
  std::string liloConf;
  bool noFsck;
};

// Size and cylinder count are varied separately: 1023 cylinders still give one partition and 1024
// give two, while 1024 cylinders of 512 bytes (524,288 bytes in all) need two partitions but keep
// an ext2 root. The table must stay below kNoneLines, since its initializers use that string and
// globals of one file are initialized in order of definition.
const LayoutCase kLayouts[] = {
    {"one ext2 partition on /dev/hda, 40 MiB at most",
     makeDisk("/dev/hda", 81, kSmallCylinder),  // 40,808,448 bytes
     "/dev/hda1  /     ext2 defaults 1 1\n" + kNoneLines,
     liloConf("/dev/hda1", "/dev/hda1"), false},
    {"one ext3 partition on /dev/hda",
     makeDisk("/dev/hda", 1023, kLargeCylinder),
     "/dev/hda1  /     ext3 defaults 1 1\n" + kNoneLines,
     liloConf("/dev/hda1", "/dev/hda1"), true},
    {"boot and ext3 root partitions on /dev/sda",
     makeDisk("/dev/sda", 1024, kLargeCylinder),
     "/dev/sda2  /     ext3 defaults 1 1\n"
     "/dev/sda1  /boot ext2 defaults 1 2\n" + kNoneLines,
     liloConf("/dev/sda1", "/dev/sda2"), true},
    {"boot and ext2 root partitions, 1024 tiny cylinders",
     makeDisk("/dev/sda", 1024, 512),
     "/dev/sda2  /     ext2 defaults 1 1\n"
     "/dev/sda1  /boot ext2 defaults 1 2\n" + kNoneLines,
     liloConf("/dev/sda1", "/dev/sda2"), false},
    {"boot and ext3 root partitions on /dev/mmcblk0, whose partitions take a p",
     makeDisk("/dev/mmcblk0", 1024, kLargeCylinder),
     "/dev/mmcblk0p2  /     ext3 defaults 1 1\n"
     "/dev/mmcblk0p1  /boot ext2 defaults 1 2\n" + kNoneLines,
     liloConf("/dev/mmcblk0p1", "/dev/mmcblk0p2"), true},
};

TEST(BootFiles, LayoutsInAFreshRoot) {
  for (const LayoutCase& c : kLayouts) {
    SCOPED_TRACE(c.name);
    // A new root for each layout: the marker left by an ext3 case would otherwise make a later
    // ext2 case fail.
    TempDir root;
    ASSERT_TRUE(writeFstab(c.disk, root.path().c_str()));
    ASSERT_TRUE(writeLiloConf(c.disk, root.path().c_str()));
    // The directory's mode is 0755 less the umask, with no chmod afterwards, so this needs a umask
    // such as 022. The two files get their mode from chmod and do not depend on it.
    EXPECT_EQ(0755u, permissions(root / "etc"));
    EXPECT_EQ(c.fstab, readFile(root / "etc/fstab"));
    EXPECT_EQ(c.liloConf, readFile(root / "etc/lilo.conf"));
    EXPECT_EQ(0644u, permissions(root / "etc/fstab"));
    EXPECT_EQ(0644u, permissions(root / "etc/lilo.conf"));
    EXPECT_EQ(c.noFsck, exists(root / ".nofsck"));
    if (c.noFsck) {
      EXPECT_EQ("", readFile(root / ".nofsck"));
    }
  }
}

// An old system's files: longer than the new ones and with other permissions,
// so that emptying and the explicit mode both show.
TEST(BootFiles, ReplaceExistingFiles) {
  const LayoutCase& c = kLayouts[2];
  TempDir root;
  ASSERT_EQ(0, mkdir((root / "etc").c_str(), 0700));
  std::string old(2000, 'x');
  root.write("etc/fstab", old, 0600);
  root.write("etc/lilo.conf", old, 0666);
  ASSERT_TRUE(writeFstab(c.disk, root.path().c_str()));
  ASSERT_TRUE(writeLiloConf(c.disk, root.path().c_str()));
  EXPECT_EQ(c.fstab, readFile(root / "etc/fstab"));
  EXPECT_EQ(c.liloConf, readFile(root / "etc/lilo.conf"));
  EXPECT_EQ(0644u, permissions(root / "etc/fstab"));
  EXPECT_EQ(0644u, permissions(root / "etc/lilo.conf"));
  EXPECT_EQ(0700u, permissions(root / "etc"));  // an existing etc stays as it is
}

TEST(BootFiles, UnopenableFiles) {
  // An ext3 layout, so a successful writeFstab would also leave the marker; its absence below
  // shows that the function returned before that step.
  const TargetDisk disk = kLayouts[1].disk;
  {
    SCOPED_TRACE("root does not exist");
    // mkdir creates one level only, so "etc" cannot be made below a missing root and fopen fails
    // in turn.
    EXPECT_FALSE(writeFstab(disk, "/nonexistent/root"));
    EXPECT_FALSE(writeLiloConf(disk, "/nonexistent/root"));
  }
  {
    SCOPED_TRACE("etc is a file");
    TempDir root;
    root.write("etc", "");
    EXPECT_FALSE(writeFstab(disk, root.path().c_str()));
    EXPECT_FALSE(writeLiloConf(disk, root.path().c_str()));
    EXPECT_FALSE(exists(root / ".nofsck"));
  }
  {
    SCOPED_TRACE("the files are directories");
    TempDir root;
    ASSERT_EQ(0, mkdir((root / "etc").c_str(), 0755));
    // Opening a directory for writing fails even for root, which a file without write permission
    // would not ensure.
    ASSERT_EQ(0, mkdir((root / "etc/fstab").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root / "etc/lilo.conf").c_str(), 0755));
    EXPECT_FALSE(writeFstab(disk, root.path().c_str()));
    EXPECT_FALSE(writeLiloConf(disk, root.path().c_str()));
  }
}

// A root of 72 characters: "<root>/etc" fits in the 80-character buffer,
// "<root>/etc/fstab" does not. Cut to fit, the path would name "etc/fst".
TEST(BootFiles, RootTooLongForThePath) {
  TempDir base;
  std::string root = base.path() + "/";
  // The base path must be shorter than 72 characters, or the unsigned subtraction wraps. With the
  // NUL, "/etc" makes 77 bytes, "/etc/fstab" 83 and "/etc/lilo.conf" 87.
  root.append(72 - root.size(), 'r');
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  const TargetDisk disk = kLayouts[1].disk;
  EXPECT_FALSE(writeFstab(disk, root.c_str()));
  EXPECT_FALSE(writeLiloConf(disk, root.c_str()));
  EXPECT_TRUE(exists(root + "/etc"));
  // rmdir removes only an empty directory, so success rules out a file under any name, a cut one
  // included.
  EXPECT_EQ(0, rmdir((root + "/etc").c_str())) << "something was written into etc";
}

TEST(BootCode, Layout) {
  const char error[] = "Error loading operating system";
  const char missing[] = "Missing operating system";
  // sizeof counts the NUL: 31 bytes from 124 end just before 155, and the 25 bytes of the second
  // text end just before 180.
  EXPECT_EQ(0, memcmp(bootCode + 124, error, sizeof error));
  EXPECT_EQ(0, memcmp(bootCode + 155, missing, sizeof missing));
  const uint8_t tail[4] = {};
  EXPECT_EQ(0, memcmp(bootCode + 180, tail, sizeof tail));
  EXPECT_EQ(0xFA, bootCode[0]);  // cli
  // jmp 0000:061D, the instruction after it in the copy at 0000:0600.
  const uint8_t farJump[] = {0xEA, 0x1D, 0x06, 0x00, 0x00};
  // The five bytes of the jump fill 0x18 to 0x1C, so the next instruction is at 0x1D, which is
  // 0x061D in the copy at 0x0600.
  EXPECT_EQ(0, memcmp(bootCode + 0x1D - sizeof farJump, farJump, sizeof farJump));
}

// Another boot program's code everywhere, then a partition table and the
// signature of its own.
void fillForeignSector(uint8_t* sector) {
  memset(sector, 0xCC, kBootSectorSize);
  // Multiplying by 7 and keeping the low byte gives 64 different values, so a shifted or partly
  // overwritten table shows.
  for (size_t i = kPartitionTableOffset; i < 510; ++i) sector[i] = uint8_t(i * 7);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

TEST(BootCode, PutIntoASectorWithAnotherProgram) {
  uint8_t sector[kBootSectorSize], before[kBootSectorSize];
  fillForeignSector(sector);
  memcpy(before, sector, kBootSectorSize);
  putBootCode(sector);
  EXPECT_EQ(0, memcmp(sector, bootCode, kBootCodeSize));
  for (size_t i = kBootCodeSize; i < kPartitionTableOffset; ++i) {
    ASSERT_EQ(0, sector[i]) << "byte " << i;
  }
  EXPECT_EQ(0, memcmp(sector + kPartitionTableOffset, before + kPartitionTableOffset,
                      kBootSectorSize - kPartitionTableOffset));
}

// The length is passed because a sector may contain zero bytes, at which a plain C string would
// end.
std::string sectorText(const uint8_t* sector) {
  return std::string(reinterpret_cast<const char*>(sector), kBootSectorSize);
}

// A drive image: a foreign sector 0 and two more sectors behind it.
std::string driveImage() {
  uint8_t sector[kBootSectorSize];
  fillForeignSector(sector);
  return sectorText(sector) + std::string(2 * kBootSectorSize, 'd');
}

TEST(BootSector, ReadAndWriteADriveImage) {
  TempDir dir;
  const std::string image = dir.write("drive", driveImage());
  uint8_t sector[kBootSectorSize];
  ASSERT_TRUE(readBootSector(image.c_str(), sector));
  EXPECT_EQ(driveImage().substr(0, kBootSectorSize), sectorText(sector));

  memset(sector, 0x5A, kBootSectorSize);
  ASSERT_TRUE(writeBootSector(image.c_str(), sector));
  // The two sectors behind the first must survive; opening with truncation would lose them.
  EXPECT_EQ(sectorText(sector) + driveImage().substr(kBootSectorSize), readFile(image));
}

TEST(BootSector, InstallBootCode) {
  TempDir dir;
  TargetDisk disk;
  disk.setDevicePath(dir.write("drive", driveImage()).c_str());
  installBootCode(disk);
  uint8_t expected[kBootSectorSize];
  fillForeignSector(expected);
  putBootCode(expected);
  EXPECT_EQ(sectorText(expected) + driveImage().substr(kBootSectorSize),
            readFile(disk.devicePath));
}

// The message is the entire stderr output: perror's prefix, the system's error text and a newline.
struct FailureCase {
  const char* name;
  std::string path;
  std::string message;
};

TEST(BootSector, ReadFailures) {
  TempDir dir;
  dir.write("short", std::string(100, 's'));
  // A directory can be opened for reading, so it fails only at the read; for writing, the open
  // itself fails. The 100-byte file causes no system error, so its text comes from the EIO that
  // readBootSector sets.
  const FailureCase cases[] = {
      {"missing", dir / "missing", "could not open MBR: No such file or directory\n"},
      {"directory", dir.path(), "could not read MBR: Is a directory\n"},
      {"shorter than a sector", dir / "short", "could not read MBR: Input/output error\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t sector[kBootSectorSize];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(readBootSector(c.path.c_str(), sector));
    EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
  }
}

TEST(BootSector, WriteFailures) {
  TempDir dir;
  // "/dev/full" opens normally and refuses each write with ENOSPC, which reaches the write branch
  // without a full disk.
  const FailureCase cases[] = {
      {"missing", dir / "missing", "could not open MBR: No such file or directory\n"},
      {"directory", dir.path(), "could not open MBR: Is a directory\n"},
      {"full", "/dev/full", "could not write MBR: No space left on device\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t sector[kBootSectorSize] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeBootSector(c.path.c_str(), sector));
    EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
  }
  EXPECT_FALSE(exists(dir / "missing")) << "a missing device was created";
}

// A sector image whose read failed is never written back: a drive image
// shorter than a sector could be written (it would grow), but is left alone.
TEST(BootSector, InstallBootCodeAfterAFailedRead) {
  TempDir dir;
  TargetDisk disk;
  const std::string content(100, 's');
  disk.setDevicePath(dir.write("short", content).c_str());
  testing::internal::CaptureStderr();
  installBootCode(disk);
  // The read's message alone: an attempted write that failed would add a second line.
  EXPECT_EQ("could not read MBR: Input/output error\n", testing::internal::GetCapturedStderr());
  EXPECT_EQ(content, readFile(disk.devicePath));
}

TEST(BootSector, XenGuest) {
  struct Case {
    const char* name;
    // The directory and the file share the name "xen", so a case sets at most one of them, and the
    // store needs the directory.
    bool makeDirectory, makeFile, makeStore;
    bool guest;
  } cases[] = {
      {"no /proc/xen", false, false, false, false},
      {"/proc/xen without xsd_kva", true, false, false, true},
      {"/proc/xen with xsd_kva (privileged domain)", true, false, true, false},
      {"/proc/xen not a directory", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string xen = dir / "xen";
    if (c.makeDirectory) {
      ASSERT_EQ(0, mkdir(xen.c_str(), 0755));
    }
    if (c.makeFile) dir.write("xen", "");
    if (c.makeStore) dir.write("xen/xsd_kva", "");
    // The path must leave room for "/xsd_kva" in the 80-byte buffer, so at most 71 characters; a
    // longer one gives false even for a guest.
    EXPECT_EQ(c.guest, isXenGuest(xen.c_str()));
  }
}

}  // namespace
