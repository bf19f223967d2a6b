// The flows' shared steps.
#include "sources/flow_common.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "sources/flows.h"

volatile sig_atomic_t installFinished = 0;

namespace {

constexpr mode_t kMarkerMode = 0600;

}  // namespace

void createMarker(const char* path) {
  int fd = creat(path, kMarkerMode);
  if (fd >= 0) close(fd);
}

void addRefused(std::string& refused, const std::string& name) {
  refused += (refused.empty() ? "" : ", ") + name;
}

bool reportInstalled(const std::string& refused, RefusedLine line) {
  puts("");
  if (!refused.empty()) {
    if (line == RefusedLine::kFatal) {
      printf("FATAL ERROR: these packages were not installed: %s\n", refused.c_str());
      return false;
    }
    printf("ERROR: these packages were not installed: %s\n", refused.c_str());
  }
  puts("Software installed.");
  return refused.empty();
}
