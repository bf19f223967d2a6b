// The cylinder-unit sfdisk's pure logic: geometry lines, drive names, the
// cylinder table turned into a sector script, and the dump of DOS tables.
#include "image/sfdisk/sfdisk_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

namespace {

// The expected count is the byte size divided by 512 and by heads times sectors, rounded down:
// 500107862016 bytes are 976773168 sectors, and over 16065 that gives 60801 cylinders with 5103
// sectors left out.
TEST(SfdiskGeometry, LinesCarryTheCylindersOfTheWholeDrive) {
  struct Case {
    unsigned heads, sectors;
    uint64_t bytes;
    const char* line;
  } cases[] = {
      {255, 63, 1024ull * 16065 * 512, "/dev/sda: 1024 cylinders, 255 heads, 63 sectors/track"},
      // 500 GB: far past the 65535 cylinders that HDIO_GETGEO can carry.
      {255, 63, 500107862016ull, "/dev/sda: 60801 cylinders, 255 heads, 63 sectors/track"},
      // A partial cylinder at the end does not count.
      {16, 63, 1023ull * 1008 * 512 + 1007 * 512, "/dev/sda: 1023 cylinders, 16 heads, 63 sectors/track"},
      {64, 32, 64ull << 20, "/dev/sda: 64 cylinders, 64 heads, 32 sectors/track"},
      // No geometry from the kernel: the usual translation.
      {0, 0, 40ull * 16065 * 512, "/dev/sda: 40 cylinders, 255 heads, 63 sectors/track"},
      {0, 0, 0, "/dev/sda: 0 cylinders, 255 heads, 63 sectors/track"},
  };
  for (const Case& c : cases) {
    std::string line = geometryLine("/dev/sda", makeGeometry(c.heads, c.sectors, c.bytes));
    EXPECT_EQ(c.line, line);
    // What the installer's drive probe reads from it.
    char device[80] = {};
    unsigned cylinders, heads, sectors;
    // The suppressed %*s conversions skip "cylinders," and "heads," and don't count towards the
    // result, so 4 means the device and all three numbers were read. A change of wording or word
    // order in the line would break this scan.
    EXPECT_EQ(4, sscanf(line.c_str(), "%79s %u %*s %u %*s %u", device, &cylinders, &heads, &sectors));
    EXPECT_STREQ("/dev/sda:", device);
  }
}

TEST(SfdiskGeometry, OnlyHardDrivesAreListedInOrder) {
  std::vector<std::string> names = {"sdb", "sr0", "sdaa", "loop0", "hda", "ram0", "zram0", "fd0",
                                    "sda", "md0", "dm-0", "nbd0", "vda", "sdz", "nvme0n1"};
  // Filtering comes before sorting, as in the program's own listing, so the expected list shows
  // both rules at once: the three-letter names in alphabetical order, then sdaa, then nvme0n1.
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !isHardDriveName(n); }),
              names.end());
  std::sort(names.begin(), names.end(), driveNameBefore);
  EXPECT_EQ(std::vector<std::string>({"hda", "sda", "sdb", "sdz", "vda", "sdaa", "nvme0n1"}), names);
  EXPECT_EQ("/dev/cciss/c0d0", driveDevicePath("cciss!c0d0"));
}

TEST(SfdiskGeometry, WholeDrivesAmongProcPartitions) {
  // Order of input is kept and nothing is filtered by kind, so loop0 and sr0 stay. sdaa begins
  // with "sda" yet counts as a drive of its own, while loop0p1 goes because it continues loop0.
  EXPECT_EQ(std::vector<std::string>({"sda", "sdaa", "loop0", "sr0", "nvme0n1", "mmcblk0", "loop1"}),
            wholeDrives({"sda", "sda1", "sda2", "sdaa", "sdaa1", "loop0", "loop0p1", "sr0", "nvme0n1",
                         "nvme0n1p1", "mmcblk0", "mmcblk0p12", "loop1"}));
}

TEST(SfdiskTable, PartitionPaths) {
  EXPECT_EQ("/dev/sda1", partitionPath("/dev/sda", 1));
  EXPECT_EQ("/dev/hdb4", partitionPath("/dev/hdb", 4));
  // A name that ends in a digit takes a "p" before the number; without it, partition 2 of loop0
  // would read as loop02.
  EXPECT_EQ("/dev/loop0p2", partitionPath("/dev/loop0", 2));
  EXPECT_EQ("/dev/nvme0n1p5", partitionPath("/dev/nvme0n1", 5));
}

// Rejected lines give no expected values: those fields are zero and the loop moves on before
// comparing them.
TEST(SfdiskTable, CylinderLines) {
  struct Case {
    const char* line;
    bool ok;
    uint32_t start, size;
    unsigned type;
    bool bootable;
  } cases[] = {
      {"0,1023,83,*", true, 0, 1023, 0x83, true},
      {"2,1022,83,-", true, 2, 1022, 0x83, false},
      {"0,0,0", true, 0, 0, 0, false},
      {" 4 , 10 , 8e , * ", true, 4, 10, 0x8e, true},
      {"0,5,83", true, 0, 5, 0x83, false},
      {"0,5", false},
      {"", false},
      {"a,5,83,*", false},
      {"-1,5,83,-", false},
      {"0,5,83,+", false},
      {"0,5,0,-", false},  // a partition of type 0 would read as an empty slot
      {"0,5,183,-", false},
      {"0,5,83,*,x", false},
      {"0,99999999999,83,-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A fresh entry for each line, so a value left from an earlier case can't make a later one
    // pass.
    CylinderEntry entry;
    std::string error;
    ASSERT_EQ(c.ok, parseCylinderLine(c.line, &entry, &error)) << error;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(c.start, entry.start);
    EXPECT_EQ(c.size, entry.size);
    // The type is read as hex: "83" must come out as 0x83, which is 131 in decimal.
    EXPECT_EQ(c.type, entry.type);
    EXPECT_EQ(c.bootable, entry.bootable);
  }
}

// Uses EXPECT, since gtest's ASSERT macros need a function returning void. A line that fails to
// parse is reported but still adds an entry, so later lines keep their slot numbers.
std::vector<CylinderEntry> entriesOf(const std::vector<const char*>& lines) {
  std::vector<CylinderEntry> entries;
  for (const char* line : lines) {
    CylinderEntry entry;
    std::string error;
    EXPECT_TRUE(parseCylinderLine(line, &entry, &error)) << line;
    entries.push_back(entry);
  }
  return entries;
}

// Heads each expected script, even that of a table with no used entries.
constexpr char kHeader[] = "label: dos\nunit: sectors\n\n";

// The tables the installer writes, in sectors: 16065 per cylinder here.
TEST(SfdiskTable, SectorScripts) {
  // 1030 cylinders are 16546950 sectors. An entry's size is its end minus its start, so "0,1023"
  // ends at 1023 * 16065 = 16434495 and, starting at sector 63, holds 16434432.
  const DriveGeometry drive = makeGeometry(255, 63, 1030ull * 16065 * 512);
  struct Case {
    const char* what;
    std::vector<const char*> lines;
    std::string script;
  } cases[] = {
      {"one partition, one track in from the first sector",
       {"0,1023,83,*"},
       "/dev/sda1 : start=63, size=16434432, type=83, bootable\n"},
      {"boot and root, then the old entries emptied",
       {"0,2,83,*", "2,1022,83,-", "0,0,0", "0,0,0"},
       "/dev/sda1 : start=63, size=32067, type=83, bootable\n"
       "/dev/sda2 : start=32130, size=16418430, type=83\n"},
      {"an empty slot keeps its number free",
       {"0,0,0", "1,4,83,-"},
       "/dev/sda2 : start=16065, size=64260, type=83\n"},
      {"empty slots behind the primary ones", {"0,1,83,-", "0,0,0", "0,0,0", "0,0,0", "0,0,0", "0,0,0"},
       "/dev/sda1 : start=63, size=16002, type=83\n"},
      {"the whole drive", {"0,1030,83,*"}, "/dev/sda1 : start=63, size=16546887, type=83, bootable\n"},
      {"nothing at all", {"0,0,0"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string script, error;
    ASSERT_TRUE(buildSectorScript(entriesOf(c.lines), drive, "/dev/sda", &script, &error)) << error;
    EXPECT_EQ(kHeader + c.script, script);
  }
}

// Past 2 TiB a DOS entry cannot reach the end of the drive: the installer's
// table is written all the same, its last partition ending on the last
// cylinder below 2^32 sectors (267,349 cylinders of 16065 sectors).
TEST(SfdiskTable, DrivesAboveTwoTebibytes) {
  // 3 TiB come to 401024 whole cylinders, so the first two tables fill the drive and must be cut.
  // The cut falls at 267349 * 16065 = 4294961685; less the start at 32130, that leaves 4294929555
  // sectors.
  const uint64_t threeTiB = 3ull << 40;
  struct Case {
    const char* what;
    uint64_t bytes;
    std::vector<const char*> lines;
    std::string script;
  } cases[] = {
      {"boot and the rest of 3 TiB", threeTiB, {"0,2,83,*", "2,401022,83,-"},
       "/dev/sda1 : start=63, size=32067, type=83, bootable\n"
       "/dev/sda2 : start=32130, size=4294929555, type=83\n"},
      {"one partition over all of it", threeTiB, {"0,401024,83,*"},
       "/dev/sda1 : start=63, size=4294961622, type=83, bootable\n"},
      {"ending exactly on the limit's cylinder", 267349ull * 16065 * 512, {"0,267349,83,*"},
       "/dev/sda1 : start=63, size=4294961622, type=83, bootable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string script, error;
    ASSERT_TRUE(buildSectorScript(entriesOf(c.lines), makeGeometry(255, 63, c.bytes), "/dev/sda", &script, &error))
        << error;
    EXPECT_EQ(kHeader + c.script, script);
  }
}

TEST(SfdiskTable, TablesThatCannotBeWritten) {
  // Cylinders count from 0, so the last one here is 1029 and an entry starting at 1030 is already
  // outside. In the overlap case, "0,10" covers cylinders 0 to 9 and the second entry begins in 9.
  const DriveGeometry drive = makeGeometry(255, 63, 1030ull * 16065 * 512);
  // 2 TiB and more: past the 32-bit sector fields of a DOS entry.
  const DriveGeometry huge = makeGeometry(255, 63, 300000ull * 16065 * 512);
  struct Case {
    const char* what;
    DriveGeometry geometry;
    std::vector<const char*> lines;
  } cases[] = {
      {"beyond the last cylinder", drive, {"0,1031,83,*"}},
      {"starting beyond it", drive, {"1030,1,83,-"}},
      {"overlapping", drive, {"0,10,83,*", "9,5,83,-"}},
      {"a fifth partition", drive, {"0,1,83,-", "0,0,0", "0,0,0", "0,0,0", "2,1,83,-"}},
      {"starting past 32-bit sectors", huge, {"0,2,83,*", "267350,10,83,-"}},
      {"a drive without cylinders", makeGeometry(255, 63, 1000), {"0,1,83,-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The marker shows that a refused table leaves the caller's script alone, with no half-built
    // text in it.
    std::string script = "untouched", error;
    EXPECT_FALSE(buildSectorScript(entriesOf(c.lines), c.geometry, "/dev/sda", &script, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ("untouched", script);
  }
}

// A sparse disk image in memory: sector number -> 512 bytes.
class FakeDisk {
 public:
  // Fills one 16-byte table record; slot counts from 0 to 3. Repeated calls on a sector add up,
  // because resize zero-fills it the first time and changes nothing after that.
  void entry(uint64_t sector, int slot, bool bootable, unsigned type, uint32_t start, uint32_t size) {
    std::vector<unsigned char>& bytes = sectors_[sector];
    bytes.resize(512);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    // Four records from byte 446 end at 510, just where the signature begins.
    unsigned char* e = bytes.data() + 446 + slot * 16;
    e[0] = bootable ? 0x80 : 0;
    e[4] = static_cast<unsigned char>(type);
    for (int i = 0; i < 4; ++i) {
      // Numbers are stored low byte first: 32130 is 0x7D82 and becomes 82 7D 00 00.
      e[8 + i] = static_cast<unsigned char>(start >> (8 * i));
      e[12 + i] = static_cast<unsigned char>(size >> (8 * i));
    }
  }
  // Needs an earlier entry() on the same sector, which gives it its 512 bytes.
  void signature(uint64_t sector, unsigned char value) { sectors_[sector][511] = value; }

  SectorReader reader() {
    // Captures the disk by pointer, so the reader must not outlive it. Sectors are looked up at
    // each call, so entries added later are seen too.
    return [this](uint64_t index, unsigned char* out) {
      auto found = sectors_.find(index);
      // From this index on, reads fail, as they would past the end of a drive.
      if (found == sectors_.end()) return index < 100000000;  // an empty sector
      memcpy(out, found->second.data(), 512);
      return true;
    };
  }

 private:
  std::map<uint64_t, std::vector<unsigned char>> sectors_;
};

TEST(SfdiskDump, OldDumpFormOfUsedEntries) {
  FakeDisk disk;
  disk.entry(0, 0, true, 0x83, 63, 32067);
  disk.entry(0, 2, false, 0x05, 32130, 100000);  // slot 2 empty, extended in 3
  disk.entry(32130, 0, false, 0x82, 63, 1000);
  // Links count from the start of the extended partition, so 2000 leads to sector 34130. A logical
  // partition's start counts from the sector that holds its entry: 32130 + 63 = 32193, then 34130
  // + 63 = 34193.
  disk.entry(32130, 1, false, 0x05, 2000, 5000);
  disk.entry(34130, 0, false, 0x83, 63, 4000);
  std::vector<DumpEntry> entries = readPartitionTable(disk.reader());
  // The extended partition is listed under its slot number 3, but the link inside the chain gets
  // no line. Logical numbers start at 5 although slots 2 and 4 are empty.
  EXPECT_EQ(
      "# partition table of /dev/sda\n"
      "unit: sectors\n"
      "\n"
      "/dev/sda1 : start=       63, size=    32067, Id=83, bootable\n"
      "/dev/sda3 : start=    32130, size=   100000, Id= 5\n"
      "/dev/sda5 : start=    32193, size=     1000, Id=82\n"
      "/dev/sda6 : start=    34193, size=     4000, Id=83\n",
      dumpTable("/dev/sda", entries));
}

TEST(SfdiskDump, DrivesWithoutATable) {
  FakeDisk blank;
  EXPECT_TRUE(readPartitionTable(blank.reader()).empty());
  FakeDisk unsigned_;
  unsigned_.entry(0, 0, true, 0x83, 63, 1000);
  // The record itself stays valid, so just the missing signature can make the table count as
  // absent.
  unsigned_.signature(0, 0);
  EXPECT_TRUE(readPartitionTable(unsigned_.reader()).empty());
  EXPECT_EQ("# partition table of /dev/hda\nunit: sectors\n\n", dumpTable("/dev/hda", {}));
}

TEST(SfdiskDump, ChainThatPointsBackEnds) {
  FakeDisk disk;
  disk.entry(0, 0, false, 0x0f, 2048, 100000);
  disk.entry(2048, 0, false, 0x83, 63, 100);
  // A link of 0 resolves to 2048 + 0, the sector being read.
  disk.entry(2048, 1, false, 0x05, 0, 100);  // links back to itself
  std::vector<DumpEntry> entries = readPartitionTable(disk.reader());
  // One primary entry for the extended partition and one logical; following the link again would
  // add the same partition as number 6.
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ(5, entries[1].number);
  EXPECT_EQ(2111u, entries[1].start);
}

}  // namespace
