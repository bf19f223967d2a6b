// The flows' last lines, with and without refused packages; the check that
// the packages fit the drive.
#include "sources/flow_common.h"

#include <gtest/gtest.h>

#include "disk/disk_test_support.h"
#include "disk/partition.h"
#include "disk/target_disk.h"
#include "libinstall/package.h"

namespace {

// Checks the shared steps by their return values and, where they print, by the exact text captured
// from standard output. Refused names pass through addRefused into reportInstalled as a flow would
// pass them, so separators and order are checked along with the closing lines. The drive check
// runs on a geometry set by hand, and the size sum on files in a temporary directory, so no real
// drive is needed.
TEST(ReportInstalled, LastLinesOfAFlow) {
  struct Case {
    std::vector<std::string> refused;
    RefusedLine line;
    bool result;
    std::string output;
  } cases[] = {
      {{}, RefusedLine::kFatal, true, "\nSoftware installed.\n"},
      {{}, RefusedLine::kError, true, "\nSoftware installed.\n"},
      {{"base-1.0"}, RefusedLine::kFatal, false,
       "\nFATAL ERROR: these packages were not installed: base-1.0\n"},
      {{"base-1.0", "dhcp-2.1", "ssh"}, RefusedLine::kFatal, false,
       "\nFATAL ERROR: these packages were not installed: base-1.0, dhcp-2.1, ssh\n"},
      {{"base-1.0", "ssh"}, RefusedLine::kError, false,
       "\nERROR: these packages were not installed: base-1.0, ssh\nSoftware installed.\n"},
  };
  for (const Case& c : cases) {
    std::string refused;
    for (const std::string& name : c.refused) addRefused(refused, name);
    testing::internal::CaptureStdout();
    bool result = reportInstalled(refused, c.line);
    fflush(stdout);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout()) << refused;
    EXPECT_EQ(c.result, result) << refused;
  }
}

TEST(PackagesFitDrive, UpToTheRoomOfTheNewRoot) {
  TargetDisk disk;
  disk.setDevicePath("/dev/sda");
  disk.setGeometry(14, 8225280);  // 115 MB: one ext3 root
  const uint64_t room = rootFileSpace(disk);
  // Pins the layout's result, about 96.2 MiB, because the message expected below depends on it.
  ASSERT_EQ(100883840u, room);
  testing::internal::CaptureStdout();
  EXPECT_TRUE(packagesFitDrive(room, disk));
  EXPECT_TRUE(packagesFitDrive(0, disk));
  // One byte over the room is the smallest need that is refused; a need equal to the room still
  // passes.
  EXPECT_FALSE(packagesFitDrive(room + 1, disk));
  fflush(stdout);
  EXPECT_EQ("\nFATAL ERROR: the packages need 97 MiB unpacked, the new system's file system "
            "on this drive holds 96 MiB\nNothing on the disk has been changed.\n",
            testing::internal::GetCapturedStdout());
  // A geometry that holds no layout has no room.
  disk.setGeometry(0, 8225280);
  // Captured only to keep the fatal lines out of the test's own output; the text is not compared
  // here.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(packagesFitDrive(1, disk));
  testing::internal::GetCapturedStdout();
}

TEST(UnpackedBytes, TheChosenFilesSizes) {
  TempDir dir;
  PackageFile a, b, missing;
  a.path = dir.write("a.vrp", std::string(10240, 'a'));
  b.path = dir.write("b.vrp", std::string(1536, 'b'));
  missing.path = dir / "missing.vrp";
  // 10240 + 1536 = 11776: the missing file fails stat and adds nothing.
  EXPECT_EQ(11776u, unpackedBytes({&a, &b, &missing}));
  EXPECT_EQ(0u, unpackedBytes({}));
}

}  // namespace
