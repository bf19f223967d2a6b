// The installation flows that are not built yet end with a plain fatal line.
#include "sources/flows.h"

#include <cstdio>

bool hddInstall(TargetDisk&) {
  puts("\nFATAL ERROR: hard disk installation is not built yet");
  return false;
}
