// The disk label's filter: what a floppy's first line becomes.
#include "sources/disk_label.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(DiskLabelTest, KeepsVisibleCharactersOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Router\n", "MyRouter"},
      {"  \t \n", ""},
      {"", ""},
      {"lab-3/rack_7!\r\n", "lab-3/rack_7!"},
      // Terminal controls, DEL and bytes above 127 (the C locale's ctype
      // knows none of them) go; what they carried of text stays.
      {"a\x1b[2Jb\x7f\xe9", "a[2Jb"},
      {"\x01\x02\x80\xff", ""},
      // A line end in the middle would start another field of the server
      // search's message.
      {"one\ntwo\x0bthree\x0c", "onetwothree"},
  };
  for (const auto& [line, label] : cases) {
    std::vector<char> text(line.begin(), line.end());
    text.push_back('\0');
    keepLabelCharacters(text.data());
    EXPECT_EQ(label, std::string(text.data())) << line;
  }
}

}  // namespace
