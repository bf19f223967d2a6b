// The cylinder-unit sfdisk of the installation system: the old command forms
// the installer speaks ("-g", "-d -uC", "-q -uC"), carried out with today's
// util-linux sfdisk, which knows only sectors.
//
// Pure logic here (geometry lines, the cylinder table turned into a sector
// script, the dump of a first sector); the device work is in sfdisk_main.cc.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "disk/partition_name.h"

// Heads and sectors per track as the kernel reports them (HDIO_GETGEO),
// with the drive's size; cylinders follow from the size.
struct DriveGeometry {
  // When the kernel gives no geometry: the usual translation of large drives.
  static constexpr unsigned kFallbackHeads = 255;
  static constexpr unsigned kFallbackSectors = 63;

  unsigned heads = kFallbackHeads;
  unsigned sectors = kFallbackSectors;  // per track
  uint64_t totalSectors = 0;            // 512-byte sectors

  // HDIO_GETGEO's cylinder count is 16 bits wide and cut off on large
  // drives, so the cylinders are counted from the size, as old tools did.
  uint32_t cylinders() const;
  uint64_t sectorsPerCylinder() const { return uint64_t(heads) * sectors; }
};

// The geometry from the kernel's heads and sectors (0 when it gave none:
// the fallback) and the size in bytes.
DriveGeometry makeGeometry(unsigned heads, unsigned sectors, uint64_t sizeBytes);

// "/dev/sda: 1044 cylinders, 255 heads, 63 sectors/track"
std::string geometryLine(const std::string& device, const DriveGeometry& geometry);

// Whether a name in /sys/block is a hard drive: not a CD-ROM, floppy, loop,
// RAM, compressed-RAM, network, RAID or device-mapper device.
bool isHardDriveName(const std::string& name);
// The order in which drives are listed (the installer takes the first):
// shorter names first, then alphabetical, so sdb < sdz < sdaa.
bool driveNameBefore(const std::string& a, const std::string& b);
// "/dev/<name>", with sysfs's "!" standing for "/" ("cciss!c0d0").
std::string driveDevicePath(const std::string& name);
// The whole drives among the names of /proc/partitions (for when sysfs is
// not mounted): a name that continues another listed name is a partition.
std::vector<std::string> wholeDrives(const std::vector<std::string>& names);

// One line of the installer's table: "start,size,type[,flag]" in cylinders,
// type in hex, flag "*" (bootable) or "-"; size 0 is an empty slot
// ("0,0,0").
struct CylinderEntry {
  uint32_t start = 0;
  uint32_t size = 0;
  unsigned type = 0;
  bool bootable = false;
  bool empty() const { return size == 0; }
};

// Parses one line (without its newline); false with a reason in *error.
bool parseCylinderLine(const std::string& line, CylinderEntry* entry, std::string* error);

// The sfdisk sector script for the entries, slot by slot ("label: dos",
// then "<partition path> : start=..., size=..., type=83, bootable"). Empty
// slots get no line and stay empty; so do the slots behind the last entry.
// A partition at cylinder 0 starts one track in (sector `sectors`), clear of
// the first sector; every partition ends on a cylinder boundary. A partition
// that reaches past the 32-bit sector numbers of a DOS entry (drives above
// 2 TiB) ends at the last cylinder boundary below 2^32 sectors. False with a
// reason when an entry lies beyond the drive, overlaps another, is not a
// primary slot (5 and up) or starts past that limit.
bool buildSectorScript(const std::vector<CylinderEntry>& entries, const DriveGeometry& geometry,
                       const std::string& device, std::string* script, std::string* error);

// One entry of a DOS partition table as dumped: primary slots 1 to 4,
// logical partitions from 5 on, in the order of the extended chain.
struct DumpEntry {
  int number = 0;
  uint32_t start = 0;  // absolute, in sectors
  uint32_t size = 0;
  unsigned type = 0;
  bool bootable = false;
};

// Reads sector `index` (512 bytes) into `out`; false when it cannot.
using SectorReader = std::function<bool(uint64_t index, unsigned char* out)>;

// The used entries (size not 0) of the table in sector 0 and of the chain
// of the first extended partition. A sector 0 without the 0x55AA signature
// holds no table; a broken or looping chain ends the logical partitions.
std::vector<DumpEntry> readPartitionTable(const SectorReader& readSector);

// The old dump, in sectors: a heading, then one line per entry,
// "/dev/sda1 : start=       63, size=  8385867, Id=83, bootable".
std::string dumpTable(const std::string& device, const std::vector<DumpEntry>& entries);
