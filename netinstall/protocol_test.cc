// Which file names from the server the installer may write.
#include "netinstall/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Runs a table of names through isAcceptableFileName and compares each verdict with the expected
// one.
TEST(ProtocolTest, FileNamesThatMayBeWritten) {
  // "..scr" passes because only the whole names "." and ".." are refused; "\x1b[2J" fails at its
  // first byte, 27, which is below 32.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"autorun.scr", true}, {"system.vrp", true}, {"..scr", true}, {"a b.scr", true},
      {"", false},           {".", false},         {"..", false},   {"../x.scr", false},
      {"/etc", false},       {"a/b", false},       {"a\nb", false}, {"a\tb", false},
      {"\x1b[2J", false},    {"a\x7f", false},
  };
  for (const auto& [name, acceptable] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(acceptable, isAcceptableFileName(name.c_str()));
  }
}

}  // namespace
