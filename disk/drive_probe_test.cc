// Drive discovery: the parsing of the geometry listing as a table of lines,
// and the probe and the search with a stand-in for sfdisk.
#include "disk/drive_probe.h"

#include <gtest/gtest.h>

#include "disk/disk_test_support.h"
#include "posix/child.h"

namespace {

// One recorded table entry reduced to what the parsing tests compare. The over1023Cylinders flag
// is left out here; the probe test checks it on driveTable itself.
struct Drive {
  std::string path;
  uint32_t cylinders, cylinderBytes;
};

// Runs readDriveTable over the listing as an in-memory stream and copies the first count entries
// out of table. With unread given, it also collects what the parser left in the stream.
std::vector<Drive> parse(const std::string& listing, TargetDisk (&table)[maxDrives], int& count,
                         std::string* unread = nullptr) {
  FILE* in = fmemopen(const_cast<char*>(listing.data()), listing.size(), "r");
  count = readDriveTable(in, table);
  if (unread != nullptr) {
    // Reading goes on through the same FILE, so text already buffered but not yet consumed is
    // included. The variable is an int so that EOF stays distinct from every byte.
    for (int c; (c = fgetc(in)) != EOF;) *unread += char(c);
  }
  fclose(in);
  std::vector<Drive> drives;
  for (int i = 0; i < count; ++i) {
    drives.push_back({table[i].devicePath, table[i].cylinders, table[i].cylinderBytes});
  }
  return drives;
}

// EXPECT_EQ on two vectors of Drive needs this comparison, and the output operator below makes a
// mismatch readable, for example "/dev/sda 1024x8225280".
bool operator==(const Drive& a, const Drive& b) {
  return a.path == b.path && a.cylinders == b.cylinders && a.cylinderBytes == b.cylinderBytes;
}
std::ostream& operator<<(std::ostream& out, const Drive& d) {
  return out << d.path << " " << d.cylinders << "x" << d.cylinderBytes;
}

// The expected cylinder size is heads * sectors * 512 bytes: 255 * 63 * 512 = 8225280 and 16 * 63
// * 512 = 516096. The overflow case has 65536 * 256 * 512 = 2^33, which wraps to 0 in 32 bits, and
// the drive is still recorded. A line counts only when "/dev/" is at its very start, so the
// indented /dev/sdc is skipped.
TEST(ReadDriveTable, LinesOfTheListing) {
  // With 127 characters in front, the next piece begins exactly at "/dev/sdb", which the parser
  // cannot tell from the start of a line.
  const std::string pad(127, '-');  // one whole piece of the line reader
  // The word has 85 characters, and with the 40 that follow it the line still fits into one piece
  // of 127. So the skip in that case comes from the word's length and not from a split line.
  const std::string word85 = "/dev/" + std::string(80, 'a');
  struct Case {
    const char* what;
    std::string listing;
    // Expected entries in table order. In the case of the cut path, "/dev/" and 26 letters make 31
    // characters, which leaves one byte for the terminator in a field of 32.
    std::vector<Drive> drives;
  } cases[] = {
      {"device word with colon",
       "/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track\n",
       {{"/dev/sda", 1024, 8225280}}},
      {"device word without colon",
       "/dev/hda 1023 cylinders, 16 heads, 63 sectors/track\n",
       {{"/dev/hda", 1023, 516096}}},
      {"headings, warnings and empty lines are skipped",
       "Disk /dev/sdb: 20 GiB\nsfdisk: Warning: /dev/sdb is in use\n\n"
       "/dev/sdb: 2610 cylinders, 255 heads, 63 sectors/track\n  /dev/sdc: 1 cylinders, 1 heads, 1 "
       "sectors\n",
       {{"/dev/sdb", 2610, 8225280}}},
      {"fewer than four values",
       "/dev/sda: 1024 cylinders, 255 heads\n/dev/sdb: 1024 cylinders\n/dev/sdc:\n"
       "/dev/sdd: many cylinders, 16 heads, 63 sectors/track\n/dev/sde: 5 cylinders, 1 heads, 1 "
       "sectors\n",
       {{"/dev/sde", 5, 512}}},
      {"no newline at the end",
       "/dev/vda: 10 cylinders, 4 heads, 32 sectors/track",
       {{"/dev/vda", 10, 65536}}},
      {"only the last colon goes",
       "/dev/x::: 1 cylinders, 2 heads, 3 sectors/track\n",
       {{"/dev/x::", 1, 3072}}},
      {"a long line arrives in pieces, the rest is no drive",
       "/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track " + std::string(200, 'x') + "\n",
       {{"/dev/sda", 1024, 8225280}}},
      {"a piece that starts with /dev/ counts as a line of its own",
       pad + "/dev/sdb: 3 cylinders, 2 heads, 1 sectors/track\n",
       {{"/dev/sdb", 3, 1024}}},
      {"a device word too long for its buffer is skipped, not overflowed",
       word85 +
           " 10 cylinders, 4 heads, 32 sectors/track\n/dev/sdc: 7 cylinders, 1 heads, 2 sectors\n",
       {{"/dev/sdc", 7, 1024}}},
      {"a device word cut to the device path field",
       "/dev/" + std::string(40, 'b') + ": 10 cylinders, 4 heads, 32 sectors/track\n",
       {{"/dev/" + std::string(26, 'b'), 10, 65536}}},
      {"bytes per cylinder in unsigned 32-bit arithmetic",
       "/dev/sda: 2 cylinders, 65536 heads, 256 sectors/track\n",
       {{"/dev/sda", 2, 0}}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, so no entry of an earlier case can pass for a result.
    TargetDisk table[maxDrives];
    int count;
    EXPECT_EQ(c.drives, parse(c.listing, table, count)) << c.what;
    // parse returns an empty vector for a negative count as well as for 0; only this check tells
    // the two apart.
    EXPECT_EQ(int(c.drives.size()), count) << c.what;
  }
}

TEST(ReadDriveTable, FiveDrivesFillFourEntriesAndTheRestIsNotRead) {
  std::string listing;
  // A std::string and not a bare literal: the loop over a literal would also visit its terminating
  // null and add a sixth line.
  for (char d : std::string("abcde")) {
    listing += std::string("/dev/sd") + d + ": 100 cylinders, 16 heads, 63 sectors/track\n";
  }
  TargetDisk table[maxDrives];
  int count;
  std::string unread;
  std::vector<Drive> drives = parse(listing, table, count, &unread);
  // ASSERT and not EXPECT, because the lines below index up to drives[3].
  ASSERT_EQ(4, count);
  EXPECT_EQ("/dev/sda", drives[0].path);
  EXPECT_EQ("/dev/sdd", drives[3].path);
  // The fifth line is still complete in the stream: the parser stops right after the line that
  // fills the last entry, without reading ahead.
  EXPECT_EQ("/dev/sde: 100 cylinders, 16 heads, 63 sectors/track\n", unread);
}

TEST(DriveDisplayName, Table) {
  const char* ide[][2] = {
      {"/dev/hda", "IDE Primary master (disk C)"},
      {"/dev/hdb", "IDE Primary slave (disk D)"},
      {"/dev/hdc", "IDE Secondary master (disk E)"},
      {"/dev/hdd", "IDE Secondary slave (disk F)"},
  };
  for (const auto& c : ide) EXPECT_STREQ(c[1], driveDisplayName(c[0])) << c[0];
  // "/dev/sda" to "/dev/sdh": "SATA 1" to "SATA 8".
  for (char letter = 'a'; letter <= 'h'; ++letter) {
    const std::string path = std::string("/dev/sd") + letter;
    // The number is the letter's place in the alphabet: 'c' - 'a' + 1 = 3 gives "SATA 3".
    EXPECT_EQ("SATA " + std::to_string(letter - 'a' + 1), driveDisplayName(path.c_str())) << path;
  }
  // Any other path comes back as it is: the whole path is compared.
  for (const char* path : {"/dev/hde", "/dev/sdi", "/dev/sda1", "/dev/sd", ""})
    EXPECT_STREQ(path, driveDisplayName(path)) << path;
}

// sfdisk stands in as a script that prints "<dir>/listing" (or, once
// "<dir>/late" counts down to 0, "<dir>/listing.late") and records its calls.
class DriveProbeTest : public testing::Test {
 protected:
  void SetUp() override {
    // driveTable outlives each test, and a probe leaves entries behind its count alone, so
    // leftovers would break the checks for empty entries.
    for (TargetDisk& entry : driveTable) entry = TargetDisk();
    // Each run appends its arguments as one line to "calls", which is what probes() counts. A
    // missing listing prints nothing, and the complaint on stderr comes with every run so that a
    // test can check where it ends up.
    sfdisk_ = dir_.script("sfdisk",
                          "echo \"$@\" >>$D/calls\n"
                          "cat $D/listing 2>/dev/null\n"
                          "echo 'sfdisk: cannot open /dev/fd0' >&2");
    diskCalls.sfdisk = sfdisk_.c_str();
  }
  void TearDown() override {
    // -1 means that no child stream is open. A probe that left its stream open would make the next
    // one fail, so this is checked after each test.
    EXPECT_EQ(-1, childPid);
    for (TargetDisk& entry : driveTable) entry = TargetDisk();
  }
  // Takes effect at the next run of the script, which reads the file anew each time; so a test can
  // change the drives between two probes.
  void list(const std::string& drives) { dir_.write("listing", drives); }
  // findTargetDisk with what it printed.
  std::string search(TargetDisk& disk, bool found) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(found, findTargetDisk(disk));
    // Text still in the stdio buffer has to reach the captured file before it is read back.
    fflush(stdout);
    // The real progress dots run meanwhile; on a loaded machine twenty probes
    // can take over a second and add dots of their own. Only the text counts.
    std::string out = testing::internal::GetCapturedStdout();
    const std::string text = "Looking for harddrives...";
    size_t dots = out.find(text);
    // Only dots directly behind the three fixed ones are removed: "harddrives.....\n" becomes
    // "harddrives...\n". When the text is missing, the output is returned unchanged and the
    // caller's comparison shows it.
    if (dots != std::string::npos) {
      dots += text.size();
      out.erase(dots, out.find_first_not_of('.', dots) - dots);
    }
    return out;
  }
  // Counts the runs since the test began, not those of the latest search. It is 0 when the script
  // was never started.
  int probes() {
    std::string calls = readFile(dir_ / "calls");
    return int(std::count(calls.begin(), calls.end(), '\n'));
  }

  // Declared before log_, which is built from it; members are destroyed in reverse order, so the
  // directory also outlasts the log.
  TempDir dir_;
  LogInto log_{dir_};
  FakeDiskCalls fake_;  // only the sleeps are faked here
  std::string sfdisk_;
};

TEST_F(DriveProbeTest, ProbeRunsSfdiskGeometryAndFillsTheTable) {
  list(
      "/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track\n"
      "/dev/sdb: 100 cylinders, 16 heads, 63 sectors/track\n"
      "/dev/hde: 50 cylinders, 16 heads, 63 sectors/track\n");
  EXPECT_EQ(driveTable, probeDrives());
  EXPECT_EQ("-g\n", readFile(dir_ / "calls"));
  EXPECT_STREQ("/dev/sda", driveTable[0].devicePath);
  // 1024 cylinders is the smallest count that sets the flag.
  EXPECT_TRUE(driveTable[0].over1023Cylinders);
  EXPECT_STREQ("/dev/hde", driveTable[2].devicePath);
  EXPECT_STREQ("", driveTable[3].devicePath);
  // The tool's complaints went to the log, not the console.
  EXPECT_EQ("sfdisk: cannot open /dev/fd0\n", log_.contents());

  // A later probe with fewer drives rewrites from the first entry on and
  // leaves the others as they were.
  list("/dev/sdc: 200 cylinders, 16 heads, 63 sectors/track\n");
  EXPECT_EQ(driveTable, probeDrives());
  EXPECT_STREQ("/dev/sdc", driveTable[0].devicePath);
  EXPECT_EQ(200u, driveTable[0].cylinders);
  EXPECT_STREQ("/dev/sdb", driveTable[1].devicePath);
  EXPECT_STREQ("/dev/hde", driveTable[2].devicePath);
  EXPECT_STREQ("", driveTable[3].devicePath);

  // No drive at all, or a tool that fails: null, the table stays.
  list("sfdisk: no devices found\n");
  EXPECT_EQ(nullptr, probeDrives());
  EXPECT_STREQ("/dev/sdc", driveTable[0].devicePath);
  diskCalls.sfdisk = (dir_ / "missing").c_str();
  EXPECT_EQ(nullptr, probeDrives());
}

TEST_F(DriveProbeTest, ProbeFailsWithoutStartingWhileTheChildSlotIsTaken) {
  list("/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track\n");
  // Any value other than -1 marks the slot as taken. The listing does hold a drive, so the null
  // result can only come from the taken slot.
  childPid = getpid();
  EXPECT_EQ(nullptr, probeDrives());
  // Has to be released here, since TearDown expects a free slot.
  childPid = -1;
  EXPECT_EQ(0, probes());
}

TEST_F(DriveProbeTest, SearchFindsTheFirstDrive) {
  // /dev/hde stands first on purpose: the order of the listing decides, not the order of the
  // names. It also has no display name, so the message shows the path itself.
  list(
      "/dev/hde: 50 cylinders, 16 heads, 63 sectors/track\n"
      "/dev/hda: 60 cylinders, 16 heads, 63 sectors/track\n");
  TargetDisk disk;
  EXPECT_EQ("\nLooking for harddrives...\n\nFound harddrive as /dev/hde\n", search(disk, true));
  EXPECT_STREQ("/dev/hde", disk.devicePath);
  EXPECT_EQ(50u, disk.cylinders);
  EXPECT_EQ(1, probes());
  // A drive found by the first probe costs no sleep.
  EXPECT_TRUE(fake_.calls.empty());

  list("/dev/sda: 60 cylinders, 16 heads, 63 sectors/track\n");
  EXPECT_EQ("\nLooking for harddrives...\n\nFound harddrive as SATA 1\n", search(disk, true));
}

TEST_F(DriveProbeTest, SearchWaitsForALateDrive) {
  // The drive appears at the third probe.
  sfdisk_ = dir_.script("sfdisk",
                        "echo \"$@\" >>$D/calls\n"
                        "[ $(wc -l <$D/calls) -ge 3 ] && cat $D/listing\ntrue");
  diskCalls.sfdisk = sfdisk_.c_str();
  list("/dev/sdb: 60 cylinders, 16 heads, 63 sectors/track\n");
  TargetDisk disk;
  EXPECT_EQ("\nLooking for harddrives...\n\nFound harddrive as SATA 2\n", search(disk, true));
  EXPECT_EQ(3, probes());
  // One sleep after each of the two failed probes, none after the successful one.
  EXPECT_EQ(std::vector<std::string>({"sleep 1.0", "sleep 1.0"}), fake_.calls);
}

TEST_F(DriveProbeTest, SearchGivesUpAfterTwentyProbes) {
  list("");
  TargetDisk disk;
  // A marker that no probe could produce, to show that a failed search leaves the caller's disk
  // alone.
  disk.setDevicePath("untouched");
  EXPECT_EQ("\nLooking for harddrives...\n\nFATAL ERROR: no harddrives found\n",
            search(disk, false));
  EXPECT_STREQ("untouched", disk.devicePath);
  EXPECT_EQ(20, probes());
  // The 20th failed probe is followed by its sleep too.
  EXPECT_EQ(std::vector<std::string>(20, "sleep 1.0"), fake_.calls);
}

TEST_F(DriveProbeTest, SleepGoesOnWhenTheDotsInterruptIt) {
  list("");
  // The first sleep is cut short by the alarm of the dots, once.
  int interrupted = 0;
  // Only the first call reports EINTR; all later ones succeed.
  fake_.answer = [&](const std::string&) { return interrupted++ == 0 ? EINTR : 0; };
  TargetDisk disk;
  search(disk, false);
  EXPECT_EQ(20, probes());
  // 20 sleeps and one repeat of the interrupted one. The probe count stays at 20, so an
  // interruption does not use up an attempt.
  EXPECT_EQ(21u, fake_.calls.size());
}

}  // namespace
