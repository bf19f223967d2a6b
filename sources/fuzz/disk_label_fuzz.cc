// libFuzzer target for the disk label: the first line of a floppy's
// "label.txt", read as the network flow reads it (fgets into its 32-byte
// buffer), filtered, and put into the server search's message. The floppy
// is the machine owner's, so every byte is possible. What must hold: the
// label is exactly the visible characters of the line read, in order; it
// has no byte that could end a field of the message; and the message has
// its five fields whatever the label was.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netinstall/net_message.h"
#include "netinstall/protocol.h"
#include "sources/disk_label.h"

namespace {

// The network flow's label buffer (kLabelSize in sources/net_install.cc).
constexpr size_t kLabelSize = 32;

std::string visibleOf(const char* text) {
  std::string kept;
  for (const char* p = text; *p != '\0'; ++p)
    if (isalnum(static_cast<unsigned char>(*p)) || ispunct(static_cast<unsigned char>(*p))) kept += *p;
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen refuses an empty buffer
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  char label[kLabelSize];
  if (fgets(label, int(sizeof label), file) == nullptr) label[0] = '\0';
  fclose(file);
  const std::string expected = visibleOf(label);
  keepLabelCharacters(label);
  if (expected != label) abort();
  for (const char* p = label; *p != '\0'; ++p)
    if (*p == '\n' || *p == '\r' || static_cast<unsigned char>(*p) < 32 || *p == 127) abort();

  NetMessage message;
  message.clear();
  uint16_t length = composeDiscover(message, "1.0", "cpu unknown, 0 MiB, 1 network card", label);
  if (length == 0 || message.payload()[length - 1] != '\0') abort();
  const std::string payload(reinterpret_cast<const char*>(message.payload()), length - 1);
  const std::string wanted = "DSCV\n1.0\ncpu unknown, 0 MiB, 1 network card\n" + expected + "\ni386\n";
  if (payload != wanted) abort();
  return 0;
}
