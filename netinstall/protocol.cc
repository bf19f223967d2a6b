// Which file names from the server the installer may write.
#include "netinstall/protocol.h"

#include <cstring>

bool isAcceptableFileName(const char* name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != 0; ++c) {
    if (*c == '/' || *c < 32 || *c == 127) return false;
  }
  return true;
}
