// The preparation sequence and the post-install step: the exact console
// output and failure messages, with sfdisk as a script, the other calls
// faked, and the boot files written for real into a temporary root.
#include "disk/prepare.h"

#include <gtest/gtest.h>

#include <regex>

#include "disk/disk_test_support.h"
#include "posix/child.h"

namespace {

using Calls = std::vector<std::string>;

// The path ends in a letter, so the partitions come out as /dev/xda1 and /dev/xda2, with no "p"
// before the number. The geometry alone decides the layout: 1023 cylinders still fit one
// partition, 1024 split into boot and root.
TargetDisk drive(uint32_t cylinders, uint32_t cylinderBytes) {
  TargetDisk disk;
  disk.setDevicePath("/dev/xda");
  disk.setGeometry(cylinders, cylinderBytes);
  return disk;
}

// The two sides of the layout limit, in cylinders of 255 heads * 63 sectors * 512 bytes = 8225280
// bytes.
const TargetDisk kOnePartition = drive(1023, 8225280);
const TargetDisk kTwoPartitions = drive(1024, 8225280);

class PrepareDiskTest : public testing::Test {
 protected:
  // diskCalls keeps bare pointers into root_ and sfdisk_, so neither string may change while a
  // test runs, and a test that wants another root has to set targetRoot itself.
  void SetUp() override {
    root_ = dir_ / "root";
    // The real mkdir, not the faked one: nothing gets mounted on the root, yet the boot files need
    // a directory to be written into.
    ASSERT_EQ(0, ::mkdir(root_.c_str(), 0755));
    // A call with -d prints nothing, so the old table counts no entries and the new one gets no
    // "0,0,0" lines. The closing true makes that call exit with 0 too, where the failed comparison
    // would otherwise leave 1.
    sfdisk_ = dir_.script("sfdisk", "echo \"$@\" >>$D/calls; [ $1 = -q ] && cat >$D/input; true");
    diskCalls.sfdisk = sfdisk_.c_str();
    diskCalls.targetRoot = root_.c_str();
  }
  void TearDown() override { EXPECT_EQ(-1, childPid); }

  // prepareDisk with stdout and stderr captured.
  bool prepare(const TargetDisk& disk, bool keep) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The order a flow has to keep: the old configuration is read first, and prepareDisk runs only
    // if that succeeded. Without keep the pointer stays null and nothing is written back.
    StoreSnapshot* kept = nullptr;
    bool result = readKeptConfiguration(disk, keep, &kept) && prepareDisk(disk, kept);
    fflush(stdout);
    fflush(stderr);
    // A step that takes over a second (the sanitizers on a loaded machine)
    // gets a progress dot more; the lines are compared with three.
    out_ = std::regex_replace(testing::internal::GetCapturedStdout(), std::regex("\\.\\.\\.+\n"),
                              "...\n");
    err_ = testing::internal::GetCapturedStderr();
    return result;
  }
  // The recorded calls that start with prefix.
  Calls callsOf(const std::string& prefix) const {
    // The prefix is compared at position 0 only, so "mount" does not pick up the "umount" calls.
    Calls found;
    for (const std::string& call : fake_.calls) {
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    }
    return found;
  }

  // Declared first because log_ is built from it, and so destroyed last, after the members that
  // use the directory.
  TempDir dir_;
  LogInto log_{dir_};
  FakeDiskCalls fake_;
  std::string root_, sfdisk_, out_, err_;
};

TEST_F(PrepareDiskTest, ASuccessfulRunPrintsTwoProgressLinesOnly) {
  ASSERT_TRUE(prepare(kTwoPartitions, false));
  EXPECT_EQ("Creating partition...\nFormatting disk...\n", out_);
  EXPECT_EQ("", err_);
  // 10 MiB is 10485760 bytes, more than one cylinder of 8225280, so boot takes 2 cylinders and the
  // root the remaining 1024 - 2 = 1022.
  EXPECT_EQ("0,2,83,*\n2,1022,83,-\n", readFile(dir_ / "input"));
  EXPECT_EQ(Calls({"runTool - /sbin/mke2fs " + std::string("/dev/xda1"),
                   "runTool - /sbin/mke2fs -j /dev/xda2"}),
            callsOf("runTool"));
  // The root comes first because the mount point for boot lies on it. The first attempt, ext3 on
  // partition 2, already succeeds, so no other is recorded.
  EXPECT_EQ(
      Calls({"mount /dev/xda2 " + root_ + " ext3 0", "mount /dev/xda1 " + root_ + "/boot ext2 0"}),
      callsOf("mount"));
  // The base directories, a parent before its children.
  EXPECT_EQ(Calls({"mkdir " + root_ + "/boot 755", "mkdir " + root_ + "/proc 755",
                   "mkdir " + root_ + "/vorn 755", "mkdir " + root_ + "/vorn/etc 755",
                   "mkdir " + root_ + "/var 755", "mkdir " + root_ + "/var/pdb 755"}),
            callsOf("mkdir"));
  EXPECT_NE("", readFile(root_ + "/etc/lilo.conf"));
  EXPECT_NE("", readFile(root_ + "/etc/fstab"));
}

TEST_F(PrepareDiskTest, KeepingWithoutAnOldSystemPrintsNothingMore) {
  // The four attempts to mount the old system fail; the new one mounts.
  fake_.answer = FakeDiskCalls::failing("mount", 4);
  ASSERT_TRUE(prepare(kOnePartition, true));
  EXPECT_EQ("Creating partition...\nFormatting disk...\n", out_);
  EXPECT_EQ("", err_);
  // Four failed attempts for the old system, then two for the new one: the root and /boot. The
  // fake accepts partition 2 even on this one-partition drive, so the boot mount follows here as
  // well.
  EXPECT_EQ(6u, callsOf("mount").size());
}

// Keeping was asked for and the store cannot be read (an entry whose status
// cannot be read, here a dangling link): the drive stays as it was, since
// going on would erase the only copy of the store.
TEST_F(PrepareDiskTest, AStoreThatCannotBeKeptStopsBeforeTheDriveIsWritten) {
  // The faked mount succeeds without covering root_, so the files made here play the part of the
  // old system's store.
  ASSERT_EQ(0, ::mkdir((root_ + "/vorn").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir((root_ + "/vorn/store").c_str(), 0755));
  ASSERT_EQ(0, symlink("nowhere", (root_ + "/vorn/store/dangling").c_str()));
  EXPECT_FALSE(prepare(kOnePartition, true));
  EXPECT_EQ(
      "Reading old configuration...\n"
      "ERROR: couldn't keep config - probably not enough memory\n"
      "Nothing on the disk has been changed.\n"
      "To install without the old configuration, reboot and answer n to keeping it.\n",
      out_);
  // The old system was mounted to be read and unmounted again; no tool ran.
  EXPECT_EQ(Calls({"mount /dev/xda2 " + root_ + " ext3 0", "umount " + root_ + "/boot", "umount " + root_}),
            fake_.calls);
  // sfdisk runs as a child and never shows up in fake_.calls, so its own record has to be checked
  // separately.
  EXPECT_EQ("", readFile(dir_ / "calls"));
}

TEST_F(PrepareDiskTest, ABaseDirectoryThatCannotBeMadeIsReportedAndPassedOver) {
  // A nonzero answer is the errno that the faked mkdir fails with. The second failure comes after
  // the first in the list, which shows that the loop goes on past an error.
  fake_.answer = [&](const std::string& call) {
    if (call == "mkdir " + root_ + "/proc 755") return EEXIST;
    if (call == "mkdir " + root_ + "/var/pdb 755") return ENOSPC;
    return 0;
  };
  ASSERT_TRUE(prepare(kOnePartition, false));
  EXPECT_EQ("Creating partition...\nFormatting disk...\n", out_);
  EXPECT_EQ("/proc: " + std::string(strerror(EEXIST)) + "\n/var/pdb: " + strerror(ENOSPC) + "\n",
            err_);
  EXPECT_EQ(6u, callsOf("mkdir " + root_ + "/").size());  // boot and the five
}

TEST_F(PrepareDiskTest, EachFailingStepPrintsItsMessageAndStops) {
  const std::string progress = "Creating partition...\nFormatting disk...\n";
  // Zero cylinders cannot hold a layout, so partitioning fails before the formatting line appears.
  // The 256 is the wait status of exit code 1. For the boot files the obstacle is real: a plain
  // file named etc keeps lilo.conf from being created, and a directory named fstab lets lilo.conf
  // through but blocks the file after it.
  struct Case {
    const char* what;
    TargetDisk disk;
    FakeDiskCalls::Answer answer;
    std::function<void(const TempDir&, const std::string&)> arrange;
    std::string out;
    // 0 when the sequence stops before mounting, 4 when every attempt at the root fails, 2 when
    // root and boot are both mounted.
    size_t mounts;
  } cases[] = {
      {"partitioning", drive(0, 8225280), nullptr, nullptr,
       "Creating partition...\nERROR: could not create partitions\n", 0},
      {"formatting", kOnePartition, FakeDiskCalls::failing("runTool", -1, 256), nullptr,
       progress + "ERROR: could not format partitions\n", 0},
      {"mounting", kTwoPartitions, FakeDiskCalls::failing("mount"), nullptr,
       progress + "ERROR: could not mount filesystem\n", 4},
      {"lilo.conf", kOnePartition, nullptr,
       [](const TempDir& dir, const std::string&) { dir.write("root/etc", "not a directory"); },
       progress + "ERROR: could not create lilo.conf\n", 2},
      {"fstab", kOnePartition, nullptr,
       [](const TempDir&, const std::string& root) {
         ::mkdir((root + "/etc").c_str(), 0755);
         ::mkdir((root + "/etc/fstab").c_str(), 0755);
       },
       progress + "ERROR: could not create fstab\n", 2},
  };
  for (Case& c : cases) {
    // A new directory for each case, so that an obstacle arranged for one does not stop the next.
    TempDir dir;
    std::string root = dir / "root";
    ::mkdir(root.c_str(), 0755);
    diskCalls.targetRoot = root.c_str();
    if (c.arrange) c.arrange(dir, root);
    // fake_ outlives the cases: without clearing, the mount counts would add up, and an old answer
    // would go on failing calls in a case that sets none.
    fake_.calls.clear();
    fake_.answer = c.answer ? c.answer : [](const std::string&) { return 0; };
    EXPECT_FALSE(prepare(c.disk, false)) << c.what;
    EXPECT_EQ(c.out, out_) << c.what;
    EXPECT_EQ(c.mounts, callsOf("mount").size()) << c.what;
    // No base directory after a failed step, and nothing is unmounted.
    EXPECT_EQ(Calls(), callsOf("mkdir " + root + "/proc")) << c.what;
    EXPECT_EQ(Calls(), callsOf("umount")) << c.what;
  }
}

TEST_F(PrepareDiskTest, PartitioningFailsWhileTheChildSlotIsTaken) {
  // Any value but -1 marks the slot as taken, so sfdisk cannot be started; the test's own process
  // id serves for that.
  childPid = getpid();
  bool result = prepare(kOnePartition, false);
  // Freed before the first check, as TearDown expects -1. The result is kept in a variable for the
  // same reason.
  childPid = -1;
  EXPECT_FALSE(result);
  EXPECT_EQ("Creating partition...\nERROR: could not create partitions\n", out_);
}

TEST(RunPostInstall, Steps) {
  // The calls that begin every case, whatever the layout or the script's status. /boot is
  // unmounted even where it was never mounted, and before the root, which could not be unmounted
  // with it still in place.
  const Calls script = {"runTool /r /bin/bash -c /etc/rc.d/rc.postinstall", "writeInstallLog /r", "sync",
                        "umount /r/boot"};
  // The device is the fixed one in runPostInstall, not the /dev/xda of the test drives.
  const std::string remount = "mount /dev/hda1 /r ext3 remount,ro";
  const std::string fsck = "runTool /r /sbin/fsck -d -v";
  // What follows a check that exits with 0. Cases take it apart by index because the sequence can
  // end after clean[0], the remount without "ro" that makes the root writable.
  const Calls clean = {"mount /dev/hda1 /r ext3 remount", "writeInstallLog /r", "sync", "umount /r"};
  struct Case {
    const char* what;
    TargetDisk disk;
    // Null keeps the fake's own answer, under which the calls succeed. A lambda returning bool
    // gives status 1 for the calls it matches, which for fsck means that the root is not made
    // writable again.
    FakeDiskCalls::Answer answer;
    Calls after;
    const char* out;
  } cases[] = {
      {"one partition: checked read-only, then the log again with the clean check",
       kOnePartition,
       nullptr,
       {remount, fsck, clean[0], clean[1], clean[2], clean[3]},
       "Checking disk integrity...\n"},
      {"two partitions: no check", kTwoPartitions, nullptr, {"umount /r"}, ""},
      {"the remount fails: no check, no message",
       kOnePartition,
       FakeDiskCalls::failing("mount"),
       {remount, "umount /r"},
       ""},
      {"failing script, unmounts and check change nothing; a repairing check leaves the root read-only",
       kOnePartition,
       [](const std::string& call) { return call.rfind("runTool", 0) == 0 || call.rfind("umount", 0) == 0; },
       {remount, fsck, "umount /r"},
       "Checking disk integrity...\n"},
      {"the root cannot be made writable again: the first log stays",
       kOnePartition,
       [](const std::string& call) { return call == "mount /dev/hda1 /r ext3 remount" ? EINVAL : 0; },
       {remount, fsck, clean[0], "umount /r"},
       "Checking disk integrity...\n"},
      {"a log that cannot be written: one line each time, nothing else changes",
       kOnePartition,
       FakeDiskCalls::failing("writeInstallLog"),
       {remount, fsck, clean[0], clean[1], clean[2], clean[3]},
       "ERROR: could not write the installation log: refused by the test\n"
       "Checking disk integrity...\n"
       "ERROR: could not write the installation log: refused by the test\n"},
  };
  for (const Case& c : cases) {
    FakeDiskCalls fake;
    // Set after the fake is made. "/r" need not exist, since every call that would touch it is
    // faked.
    diskCalls.targetRoot = "/r";
    if (c.answer) fake.answer = c.answer;
    testing::internal::CaptureStdout();
    runPostInstall(c.disk);
    fflush(stdout);
    EXPECT_EQ(c.out, testing::internal::GetCapturedStdout()) << c.what;
    Calls expected = script;
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    // The whole record is compared, so an extra call or a changed order fails as well.
    EXPECT_EQ(expected, fake.calls) << c.what;
  }
}

TEST(WriteOutNewSystem, SyncsEachFileSystemAndReportsAFailedWriteBack) {
  TempDir dir;
  const std::string root = dir / "root", boot = root + "/boot";
  // These directories have to be real: writeOut opens them itself and only the syncfs on the
  // descriptor is faked.
  ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(boot.c_str(), 0755));
  const std::string failed = "\nFATAL ERROR: could not write the new system to the drive: Input/output error\n";
  struct Case {
    const char* what;
    TargetDisk disk;
    // A failure set for "syncfs " + boot leaves the root's call alone, so both calls are recorded;
    // one set for plain "syncfs" hits the root first, and boot is then not tried.
    FakeDiskCalls::Answer answer;
    bool written;
    Calls calls;
    std::string out;
  } cases[] = {
      {"one partition", kOnePartition, nullptr, true, {"syncfs " + root}, ""},
      {"two partitions: the boot partition too", kTwoPartitions, nullptr, true,
       {"syncfs " + root, "syncfs " + boot}, ""},
      {"the root's write-back failed", kTwoPartitions, FakeDiskCalls::failing("syncfs", 1, EIO), false,
       {"syncfs " + root}, failed},
      {"the boot partition's write-back failed", kTwoPartitions,
       FakeDiskCalls::failing("syncfs " + boot, 1, EIO), false, {"syncfs " + root, "syncfs " + boot},
       failed},
  };
  for (const Case& c : cases) {
    FakeDiskCalls fake;
    diskCalls.targetRoot = root.c_str();
    if (c.answer) fake.answer = c.answer;
    testing::internal::CaptureStdout();
    bool written = writeOutNewSystem(c.disk);
    fflush(stdout);
    EXPECT_EQ(c.out, testing::internal::GetCapturedStdout()) << c.what;
    EXPECT_EQ(c.written, written) << c.what;
    EXPECT_EQ(c.calls, fake.calls) << c.what;
  }
  // A root that cannot be opened cannot be known to be written.
  FakeDiskCalls fake;
  // Never created, so open fails with ENOENT and that error reaches the message. The string needs
  // a name because targetRoot only points into it.
  const std::string missing = dir / "missing";
  diskCalls.targetRoot = missing.c_str();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(writeOutNewSystem(kOnePartition));
  fflush(stdout);
  EXPECT_EQ("\nFATAL ERROR: could not write the new system to the drive: No such file or directory\n",
            testing::internal::GetCapturedStdout());
  // No syncfs is attempted without a descriptor.
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
