// libFuzzer target for everything that reads untrusted package bytes: the
// leading metadata (as the catalogue reads it), metadata text, pax records,
// and the whole stream with its entry checks (as `vrp verify` reads it).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "libinstall/metadata.h"
#include "libinstall/tar.h"
#include "libinstall/vrp_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  PackageInfo info;
  std::string text, error;
  size_t needed = 0;
  vrp::parseLeadingMetadata(bytes, &info, &text, &needed, &error);
  vrp::parseMetadata(bytes, &info, &error);
  tar::Header header;
  tar::applyPaxRecords(bytes, &header, &error);

  std::stringbuf in(bytes);
  vrp::VrpReader reader(&in);
  if (!reader.readMetadata(&info, &text)) return 0;
  for (int i = 0; i < 10000; ++i) {
    vrp::Entry entry;
    vrp::VrpReader::Next next = reader.next(&entry);
    if (next != vrp::VrpReader::Next::kEntry) break;
    if (entry.type == vrp::Entry::kFile && (i & 1))
      reader.readData([](const char* p, size_t n) { return n == 0 || p != nullptr; });
  }
  return 0;
}
