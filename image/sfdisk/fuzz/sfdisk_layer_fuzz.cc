// libFuzzer target for what the cylinder-unit sfdisk reads: the table lines
// on its input (parseCylinderLine, then buildSectorScript for a drive whose
// geometry the input also chooses), the partition table and extended chain
// of a drive's sectors (readPartitionTable, dumpTable), and the names of
// /proc/partitions (wholeDrives).
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/sfdisk/sfdisk_layer.h"

namespace {

uint64_t takeNumber(const uint8_t*& data, size_t& size, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value = value << 8 | *data;
  return value;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Every "start=..., size=..." of a script lies on the drive, inside the
// 32-bit sectors of a DOS entry, and after the first track.
void checkScript(const std::string& script, const DriveGeometry& geometry) {
  for (const std::string& line : linesOf(script)) {
    uint64_t start, size;
    const char* at = strstr(line.c_str(), "start=");
    if (at == nullptr) continue;
    if (sscanf(at, "start=%" SCNu64 ", size=%" SCNu64, &start, &size) != 2) abort();
    if (size == 0 || start < geometry.sectors || start + size > (uint64_t(1) << 32) ||
        start + size > geometry.totalSectors)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* whole = data;
  size_t wholeSize = size;
  unsigned heads = unsigned(takeNumber(data, size, 1));
  unsigned sectors = unsigned(takeNumber(data, size, 1));
  uint64_t bytes = takeNumber(data, size, 6) << 9;  // up to 2^57 bytes
  DriveGeometry geometry = makeGeometry(heads, sectors, bytes);
  geometryLine("/dev/sda", geometry);

  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<CylinderEntry> entries;
  std::vector<std::string> lines = linesOf(text);
  // The layer refuses a table of more than 64 lines before it parses further.
  if (lines.size() > 65) lines.resize(65);
  for (const std::string& line : lines) {
    CylinderEntry entry;
    std::string error;
    if (parseCylinderLine(line, &entry, &error)) {
      entries.push_back(entry);
    } else if (error.empty()) {
      abort();  // a refusal always says why
    }
    if (entries.size() > 64) break;
  }
  std::string script, error;
  if (buildSectorScript(entries, geometry, "/dev/sda", &script, &error)) {
    checkScript(script, geometry);
  } else if (error.empty()) {
    abort();
  }
  wholeDrives(lines);

  // The same bytes as a drive: sector n is bytes 512n to 512n + 511.
  SectorReader reader = [whole, wholeSize](uint64_t index, unsigned char* out) {
    if (index > wholeSize / 512) return false;
    size_t from = size_t(index) * 512;
    size_t n = wholeSize - from < 512 ? wholeSize - from : 512;
    memset(out, 0, 512);
    memcpy(out, whole + from, n);
    return true;
  };
  std::vector<DumpEntry> table = readPartitionTable(reader);
  if (table.size() > 4 + 60) abort();
  dumpTable("/dev/sda", table);
  return 0;
}
