// Mode selection's guard around a flow: a throw from the standard library
// becomes a fatal message and a failed flow instead of the end of process 1.
#include "core/startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <string>

#include "disk/target_disk.h"

namespace {

bool succeeds(TargetDisk&) { return true; }
bool fails(TargetDisk&) { return false; }
bool runsOutOfMemory(TargetDisk&) { throw std::bad_alloc(); }
bool readsPastTheEnd(TargetDisk&) {
  std::string text = "cdrom";
  return text.at(text.size() + 1) == 'x';  // std::out_of_range
}

TEST(RunFlow, ResultOrFatalMessage) {
  const struct {
    const char* name;
    bool (*flow)(TargetDisk&);
    bool result;
    std::string output;
  } cases[] = {
      {"success", succeeds, true, ""},
      {"failure", fails, false, ""},
      {"memory exhausted", runsOutOfMemory, false, "\nFATAL ERROR: not enough memory\n"},
      {"other library error", readsPastTheEnd, false, "\nFATAL ERROR: internal error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetDisk disk;
    fflush(stdout);
    testing::internal::CaptureStdout();
    bool result = runFlow(c.flow, disk);
    fflush(stdout);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
  }
}

}  // namespace
