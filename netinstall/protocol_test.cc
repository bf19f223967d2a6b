// Offer and file-header parsing, request texts and file-name checks.
#include "netinstall/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A received message with this payload (dataLength = its size).
NetMessage withPayload(const std::string& payload) {
  NetMessage message;
  message.clear();
  MessageHeader header = {};
  header.dataLength = uint16_t(payload.size());
  writeHeader(message, header);
  memcpy(message.payload(), payload.data(), payload.size());
  return message;
}

TEST(ProtocolTest, PayloadTextEndsAtDataLengthOrAnEarlierNul) {
  NetMessage message = withPayload(std::string("OFFR\nab\0keep\n", 13));
  PayloadText text = payloadText(message);
  EXPECT_EQ("OFFR\nab", std::string(text.text, text.length));
  // Bytes behind dataLength are not part of it, whatever the buffer holds.
  message = withPayload("TER");
  message.payload()[3] = 'M';
  EXPECT_FALSE(beginsWithTag(payloadText(message), "TERM"));
  EXPECT_TRUE(beginsWithTag(payloadText(withPayload("TERMinated")), "TERM"));
}

struct OfferCase {
  std::string payload;
  size_t capacity;
  bool usable;
  std::string field;
  bool keep;
};

TEST(ProtocolTest, OfferVariants) {
  const std::string longest(511, 'x');
  const std::vector<OfferCase> cases = {
      {"OFFR\nrouter one\n", 512, true, "router one", false},
      {"OFFR\nrouter one\nkeep\n", 512, true, "router one", true},
      {"OFFR and more\n\nkeep\nmore lines\n", 512, true, "", true},
      {"OFFR\nx\nkeep", 512, true, "x", false},       // no line end after keep
      {"OFFR\nx\nkeep \n", 512, true, "x", false},    // a blank behind it
      {"OFFR\nx\nKEEP\n", 512, true, "x", false},     // capitals
      {"OFFR\nx\nkeeps\n", 512, true, "x", false},
      {"OFFR\nx\n\n", 512, true, "x", false},
      {"OFFR\n" + longest + "\n", 512, true, longest, false},
      {"OFFR\n" + longest + "x\nkeep\n", 512, false, "", false},  // 512 characters
      {"OFFR\nonly one line end", 512, false, "", false},
      {"OFFR", 512, false, "", false},
      {std::string("OFFR\nx\0\nkeep\n", 12), 512, false, "", false},  // NUL cuts the text
      {"OFFR\nabc\n", 3, false, "", false},
      {"OFFR\nabc\n", 4, true, "abc", false},
  };
  for (const OfferCase& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    NetMessage message = withPayload(c.payload);
    std::vector<char> field(c.capacity, '#');
    bool keep = !c.keep;
    ASSERT_EQ(c.usable, parseOffer(payloadText(message), field.data(), c.capacity, &keep));
    if (c.usable) {
      EXPECT_EQ(c.field, std::string(field.data()));
      EXPECT_EQ(c.keep, keep);
    } else {
      EXPECT_EQ('#', field[0]) << "an ignored offer writes nothing";
    }
  }
}

struct HeaderCase {
  std::string payload;
  FileHeaderResult result;
  std::string name;
  int32_t size;
};

TEST(ProtocolTest, FileHeaderVariants) {
  const std::string name79(79, 'n');
  const std::vector<HeaderCase> cases = {
      {"FILE\nsystem.vrp\n1234\n", FileHeaderResult::kUsable, "system.vrp", 1234},
      {"FILE and more\nautorun.scr\n0\n", FileHeaderResult::kUsable, "autorun.scr", 0},
      {"FILE\na\n  +17 bytes\n", FileHeaderResult::kUsable, "a", 17},
      {"FILE\na\nno digits\n", FileHeaderResult::kUsable, "a", 0},
      {"FILE\na\n2147483647\n", FileHeaderResult::kUsable, "a", 2147483647},
      {"FILE\na\n2147483648\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n99999999999999999999\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n-1\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n-2147483648\n", FileHeaderResult::kBadSize, "a", 0},
      {"FILE\na\n12", FileHeaderResult::kLinesMissing, "", 0},
      {"FILE\na", FileHeaderResult::kLinesMissing, "", 0},
      {"FILE", FileHeaderResult::kLinesMissing, "", 0},
      {std::string("FILE\na\n1\0\n", 10), FileHeaderResult::kLinesMissing, "", 0},
      {"FILE\n" + name79 + "xyz\n5\n", FileHeaderResult::kUsable, name79, 5},
      {"\n\n\n", FileHeaderResult::kNotAHeader, "", 0},
      {"FIL", FileHeaderResult::kNotAHeader, "", 0},
      {"TERM\na\n1\n", FileHeaderResult::kNotAHeader, "", 0},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 40));
    NetMessage message = withPayload(c.payload);
    char name[kHeaderNameSize];
    memset(name, '#', sizeof name);
    int32_t size = -99;
    EXPECT_EQ(c.result, parseFileHeader(payloadText(message), name, &size));
    if (c.result == FileHeaderResult::kUsable || c.result == FileHeaderResult::kBadSize) {
      EXPECT_EQ(c.name, std::string(name));
    }
    if (c.result == FileHeaderResult::kUsable) {
      EXPECT_EQ(c.size, size);
    }
  }
}

TEST(ProtocolTest, FileNamesThatMayBeWritten) {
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

std::string payloadOf(const NetMessage& message, uint16_t length) {
  return std::string(reinterpret_cast<const char*>(message.payload()), length);
}

TEST(ProtocolTest, RequestTexts) {
  NetMessage message;
  message.clear();
  uint16_t length = composeDiscover(message, "v1.0", "cpu x", "MyRouter");
  EXPECT_EQ(std::string("DSCV\nv1.0\ncpu x\nMyRouter\ni386\n\0", 31), payloadOf(message, length));
  message.clear();
  length = composeDiscover(message, "", "", "delvarin");
  EXPECT_EQ(std::string("DSCV\n\n\ndelvarin\ni386\n\0", 22), payloadOf(message, length));
  message.clear();
  length = composeDriverRequest(message, "6.1.0-27-686");
  EXPECT_EQ(std::string("DRVR\n6.1.0-27-686\0", 18), payloadOf(message, length));
  message.clear();
  EXPECT_EQ("YACK\n", payloadOf(message, composeText(message, "YACK\n")));
  // A text too long for one datagram is cut, its NUL still inside.
  std::string huge(5000, 'h');
  message.clear();
  length = composeDiscover(message, "", huge.c_str(), "");
  EXPECT_EQ(maxDataBytes, length);
  EXPECT_EQ('\0', message.payload()[maxDataBytes - 1]);
}

}  // namespace
