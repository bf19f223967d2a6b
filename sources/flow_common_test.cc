// The flows' last lines, with and without refused packages.
#include "sources/flow_common.h"

#include <gtest/gtest.h>

namespace {

TEST(ReportInstalled, LastLinesOfAFlow) {
  struct Case {
    std::vector<std::string> refused;
    RefusedLine line;
    bool result;
    std::string output;
  } cases[] = {
      {{}, RefusedLine::kFatal, true, "\nSoftware installed.\n"},
      {{}, RefusedLine::kError, true, "\nSoftware installed.\n"},
      {{"base-1.0"}, RefusedLine::kFatal, false,
       "\nFATAL ERROR: these packages were not installed: base-1.0\n"},
      {{"base-1.0", "dhcp-2.1", "ssh"}, RefusedLine::kFatal, false,
       "\nFATAL ERROR: these packages were not installed: base-1.0, dhcp-2.1, ssh\n"},
      {{"base-1.0", "ssh"}, RefusedLine::kError, false,
       "\nERROR: these packages were not installed: base-1.0, ssh\nSoftware installed.\n"},
  };
  for (const Case& c : cases) {
    std::string refused;
    for (const std::string& name : c.refused) addRefused(refused, name);
    testing::internal::CaptureStdout();
    bool result = reportInstalled(refused, c.line);
    fflush(stdout);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout()) << refused;
    EXPECT_EQ(c.result, result) << refused;
  }
}

}  // namespace
