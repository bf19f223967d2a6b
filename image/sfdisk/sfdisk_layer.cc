// The pure logic of the cylinder-unit sfdisk: geometry lines, cylinder
// tables turned into sector scripts, and the dump of a DOS table.
#include "image/sfdisk/sfdisk_layer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kPrimarySlots = 4;
constexpr size_t kSectorSize = 512;
constexpr size_t kTableOffset = 446;  // four 16-byte entries, then 0x55 0xAA
constexpr size_t kEntrySize = 16;
// Logical partitions followed at most; a longer chain is taken as broken.
constexpr int kMaxLogical = 60;
// A DOS entry counts sectors in 32 bits: no partition can reach past
// sector 2^32 - 1, the 2 TiB of 512-byte sectors.
constexpr uint64_t kDosSectorLimit = uint64_t(1) << 32;

uint32_t little32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool isExtendedType(unsigned type) { return type == 0x05 || type == 0x0f || type == 0x85; }

struct RawEntry {
  bool bootable;
  unsigned type;
  uint32_t start;  // relative, as stored
  uint32_t size;
};

// The four entries of a table sector; false without the signature.
bool readTableSector(const SectorReader& readSector, uint64_t index, RawEntry out[kPrimarySlots]) {
  unsigned char sector[kSectorSize];
  if (!readSector(index, sector) || sector[510] != 0x55 || sector[511] != 0xAA) return false;
  for (int i = 0; i < kPrimarySlots; ++i) {
    const unsigned char* e = sector + kTableOffset + i * kEntrySize;
    out[i] = {e[0] == 0x80, e[4], little32(e + 8), little32(e + 12)};
  }
  return true;
}

// A number of digits in `base` only (no sign, no spaces inside).
bool parseNumber(const std::string& text, int base, uint32_t* value) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(base == 16 ? isxdigit(static_cast<unsigned char>(c)) : isdigit(static_cast<unsigned char>(c))))
      return false;
  errno = 0;
  unsigned long long parsed = strtoull(text.c_str(), nullptr, base);
  if (errno != 0 || parsed > UINT32_MAX) return false;
  *value = uint32_t(parsed);
  return true;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

uint32_t DriveGeometry::cylinders() const {
  uint64_t count = sectorsPerCylinder() ? totalSectors / sectorsPerCylinder() : 0;
  return count > UINT32_MAX ? UINT32_MAX : uint32_t(count);
}

DriveGeometry makeGeometry(unsigned heads, unsigned sectors, uint64_t sizeBytes) {
  DriveGeometry geometry;
  if (heads != 0 && sectors != 0) {
    geometry.heads = heads;
    geometry.sectors = sectors;
  }
  geometry.totalSectors = sizeBytes / kSectorSize;
  return geometry;
}

std::string geometryLine(const std::string& device, const DriveGeometry& geometry) {
  char line[160];
  snprintf(line, sizeof line, "%s: %" PRIu32 " cylinders, %u heads, %u sectors/track", device.c_str(),
           geometry.cylinders(), geometry.heads, geometry.sectors);
  return line;
}

bool isHardDriveName(const std::string& name) {
  static const char* const kNotDrives[] = {"sr", "loop", "ram", "zram", "fd", "nbd", "md", "dm-"};
  for (const char* prefix : kNotDrives)
    if (name.compare(0, strlen(prefix), prefix) == 0) return false;
  return !name.empty() && name[0] != '.';
}

bool driveNameBefore(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::string driveDevicePath(const std::string& name) {
  std::string path = "/dev/" + name;
  for (char& c : path)
    if (c == '!') c = '/';
  return path;
}

std::vector<std::string> wholeDrives(const std::vector<std::string>& names) {
  std::vector<std::string> drives;
  for (const std::string& name : names) {
    bool partition = false;
    for (const std::string& drive : names) {
      if (drive.size() >= name.size() || name.compare(0, drive.size(), drive) != 0) continue;
      // What partitionPath appends: the number, behind a "p" after a digit.
      std::string rest = name.substr(drive.size());
      if (isdigit(static_cast<unsigned char>(drive.back()))) rest = rest[0] == 'p' ? rest.substr(1) : "";
      partition = partition || (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos);
    }
    if (!partition) drives.push_back(name);
  }
  return drives;
}

bool parseCylinderLine(const std::string& line, CylinderEntry* entry, std::string* error) {
  std::vector<std::string> fields;
  size_t from = 0;
  for (;;) {
    size_t comma = line.find(',', from);
    fields.push_back(trimmed(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (fields.size() < 3 || fields.size() > 4) {
    *error = "expected start,size,type[,flag]";
    return false;
  }
  CylinderEntry parsed;
  uint32_t type = 0;
  if (!parseNumber(fields[0], 10, &parsed.start) || !parseNumber(fields[1], 10, &parsed.size) ||
      !parseNumber(fields[2], 16, &type) || type > 0xff) {
    *error = "start and size must be cylinder numbers, type a hex byte";
    return false;
  }
  parsed.type = type;
  std::string flag = fields.size() == 4 ? fields[3] : "-";
  if (flag != "*" && flag != "-") {
    *error = "flag must be \"*\" or \"-\"";
    return false;
  }
  parsed.bootable = flag == "*";
  if (!parsed.empty() && parsed.type == 0) {
    *error = "type 0 marks an empty entry";
    return false;
  }
  *entry = parsed;
  return true;
}

bool buildSectorScript(const std::vector<CylinderEntry>& entries, const DriveGeometry& geometry,
                       const std::string& device, std::string* script, std::string* error) {
  const uint64_t perCylinder = geometry.sectorsPerCylinder();
  std::string text = "label: dos\nunit: sectors\n\n";
  uint64_t lastEnd[kPrimarySlots][2];  // [start, end) of each slot written
  int written = 0;
  for (size_t slot = 0; slot < entries.size(); ++slot) {
    const CylinderEntry& entry = entries[slot];
    if (entry.empty()) continue;
    std::string name = partitionPath(device, int(slot) + 1);
    if (slot >= kPrimarySlots) {
      *error = name + ": only the four primary slots can be written";
      return false;
    }
    if (perCylinder == 0 || uint64_t(entry.start) + entry.size > geometry.cylinders()) {
      *error = name + ": beyond the drive's " + std::to_string(geometry.cylinders()) + " cylinders";
      return false;
    }
    // Cylinder 0 begins with the first sector: a partition there starts one
    // track in, as cylinder-based tools always placed it.
    uint64_t start = entry.start == 0 ? geometry.sectors : entry.start * perCylinder;
    uint64_t end = (uint64_t(entry.start) + entry.size) * perCylinder;
    // On a drive of more than 2 TiB the installer gives the rest of the
    // drive to its last partition. Refusing that table would leave the old
    // one in place, under the file systems made next; the partition ends
    // at the last cylinder boundary the entry can reach instead, and the
    // space behind it stays unused.
    end = std::min(end, kDosSectorLimit / perCylinder * perCylinder);
    if (end <= start) {
      *error = name + ": does not fit a DOS partition entry";
      return false;
    }
    for (int i = 0; i < written; ++i)
      if (start < lastEnd[i][1] && lastEnd[i][0] < end) {
        *error = name + ": overlaps an earlier partition";
        return false;
      }
    lastEnd[written][0] = start;
    lastEnd[written][1] = end;
    ++written;
    char line[200];
    snprintf(line, sizeof line, "%s : start=%" PRIu64 ", size=%" PRIu64 ", type=%x%s\n", name.c_str(), start,
             end - start, entry.type, entry.bootable ? ", bootable" : "");
    text += line;
  }
  *script = text;
  return true;
}

std::vector<DumpEntry> readPartitionTable(const SectorReader& readSector) {
  std::vector<DumpEntry> entries;
  RawEntry primary[kPrimarySlots];
  if (!readTableSector(readSector, 0, primary)) return entries;
  const RawEntry* extended = nullptr;
  for (int i = 0; i < kPrimarySlots; ++i) {
    if (primary[i].size == 0) continue;
    entries.push_back({i + 1, primary[i].start, primary[i].size, primary[i].type, primary[i].bootable});
    if (!extended && isExtendedType(primary[i].type)) extended = &primary[i];
  }
  if (!extended) return entries;
  // Each link in the chain: a logical partition relative to its own table
  // sector, and the next table sector relative to the extended partition.
  uint64_t base = extended->start, table = base;
  for (int number = 5; number < 5 + kMaxLogical; ++number) {
    RawEntry links[kPrimarySlots];
    if (!readTableSector(readSector, table, links)) break;
    if (links[0].size != 0)
      entries.push_back({number, uint32_t(table + links[0].start), links[0].size, links[0].type, links[0].bootable});
    if (links[1].size == 0 || !isExtendedType(links[1].type)) break;
    uint64_t next = base + links[1].start;
    if (next <= table) break;  // the chain runs forward; anything else is a loop
    table = next;
  }
  return entries;
}

std::string dumpTable(const std::string& device, const std::vector<DumpEntry>& entries) {
  std::string text = "# partition table of " + device + "\nunit: sectors\n\n";
  for (const DumpEntry& entry : entries) {
    char line[200];
    snprintf(line, sizeof line, "%s : start=%9" PRIu32 ", size=%9" PRIu32 ", Id=%2x%s\n",
             partitionPath(device, entry.number).c_str(), entry.start, entry.size, entry.type,
             entry.bootable ? ", bootable" : "");
    text += line;
  }
  return text;
}
