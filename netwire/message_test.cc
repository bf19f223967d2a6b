// The datagram's header and the hardware addresses, as both ends write
// and read them.
#include "netwire/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The wire layout is pinned with literal bytes, so a mistake made alike in reading and writing
// cannot cancel itself out. Headers are read from and written to a NetMessage, a composed datagram
// is compared with a golden one and then parsed at right and wrong lengths, and hardware addresses
// are converted to and from text.
TEST(MessageTest, HeaderIsLittleEndianAndKeepsTheReservedBytes) {
  NetMessage message;
  message.clear();
  const uint8_t header[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE,
                            0x34, 0x12, 0xCD, 0xAB, 0x01, 0x80};
  memcpy(message.bytes, header, sizeof header);
  MessageHeader read = readHeader(message);
  EXPECT_EQ(1, read.senderMac[0]);
  EXPECT_EQ(12, read.targetMac[5]);
  EXPECT_EQ(0x1234, read.dataLength);
  EXPECT_EQ(0xABCD, read.seq);
  EXPECT_EQ(0x8001, read.ack);
  NetMessage written;
  written.clear();
  // writeHeader leaves these two bytes alone, so they are set by hand for the comparison of all 20
  // bytes to hold; it would fail if writeHeader cleared them.
  written.bytes[12] = 0xEE;
  written.bytes[13] = 0xEE;
  writeHeader(written, read);
  EXPECT_EQ(0, memcmp(header, written.bytes, sizeof header));
}

// What the server composes is what the installer's buffer reads, and the
// length check is the datagram's own.
TEST(MessageTest, ComposedDatagramsAndTheirLengths) {
  const MessageHeader header{{0x02, 0, 0, 0, 0, 0x01}, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, 99,
                             0x0200, 0x0307};
  const std::vector<uint8_t> datagram = composeMessage(header, "OKAY\n");
  const std::vector<uint8_t> golden = {
      0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  // senderMac
      0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F,  // targetMac
      0x00, 0x00,                          // reserved
      0x05, 0x00,                          // dataLength from the payload, not the 99 given
      0x00, 0x02,                          // seq
      0x07, 0x03,                          // ack
      'O',  'K',  'A',  'Y',  '\n'};
  EXPECT_EQ(golden, datagram);
  NetMessage message;
  message.clear();
  memcpy(message.bytes, datagram.data(), datagram.size());
  MessageHeader read = readHeader(message);
  EXPECT_EQ(header.senderMac, read.senderMac);
  EXPECT_EQ(header.targetMac, read.targetMac);
  EXPECT_EQ(5, read.dataLength);

  struct Case {
    size_t length;
    bool message;
  };
  // The golden datagram has 25 bytes, 20 of header and 5 of payload. Lengths 24 and 26 disagree
  // with its dataLength, while 19 and 0 are too short to hold a header.
  for (const Case& c : {Case{golden.size(), true}, Case{golden.size() - 1, false},
                        Case{golden.size() + 1, false}, Case{headerBytes - 1, false}, Case{0, false}}) {
    SCOPED_TRACE(c.length);
    std::vector<uint8_t> bytes = golden;
    // The buffer never shrinks below the golden size, so the short cases change only the length
    // passed to parseHeader, and its bytes still hold a valid header.
    bytes.resize(c.length < golden.size() ? golden.size() : c.length, 0);
    MessageHeader parsed;
    EXPECT_EQ(c.message, parseHeader(bytes.data(), c.length, &parsed));
    if (c.message) {
      EXPECT_EQ(0x0307, parsed.ack);
    }
  }
  // An empty text gives a bare header, with dataLength 0.
  EXPECT_EQ(std::vector<uint8_t>(headerBytes, 0), composeMessage(MessageHeader{}, ""));
}

TEST(MessageTest, HardwareAddressText) {
  const MacAddress server = {{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
  EXPECT_EQ("0A:1B:2C:3D:4E:5F", macText(server));
  EXPECT_EQ("00:00:00:00:00:00", macText(MacAddress{}));
  EXPECT_TRUE(isZero(MacAddress{}));
  EXPECT_FALSE(isZero(MacAddress{{0, 0, 0, 0, 0, 1}}));
  struct Case {
    const char* text;
    bool valid;
  };
  // Both letter cases must give the same six bytes. Five pairs and a trailing colon fail on
  // length; the dashes and the G have the right 17 characters, so they reach the separator and
  // digit tests.
  for (const Case& c : {Case{"0A:1B:2C:3D:4E:5F", true}, Case{"0a:1b:2c:3d:4e:5f", true},
                        Case{"0A:1B:2C:3D:4E", false}, Case{"0A:1B:2C:3D:4E:5F:", false},
                        Case{"0A-1B-2C-3D-4E-5F", false}, Case{"0G:1B:2C:3D:4E:5F", false},
                        Case{"", false}}) {
    SCOPED_TRACE(c.text);
    MacAddress mac{};
    EXPECT_EQ(c.valid, parseMac(c.text, &mac));
    if (c.valid) {
      EXPECT_EQ(server, mac);
    }
  }
}

}  // namespace
