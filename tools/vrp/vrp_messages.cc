// vrp's messages on standard error.
#include "tools/vrp/vrp_messages.h"

#include <iostream>

#include "posix/io.h"

int failure(const std::string& what, const std::string& message) {
  std::cerr << "vrp: " << what << ": " << message << "\n";
  return kExitFailed;
}

// Call it straight after the failed step, before another call can change errno.
int systemFailure(const std::string& what) { return failure(what, errnoText()); }
