// Tests of the IPv4 packets made for datagrams in frames to one card.
#include "netwire/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint16_t get16(const std::vector<uint8_t>& p, size_t at) {
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

TEST(FramesTest, OneDatagramInPacketsThatReassembleToIt) {
  std::vector<uint8_t> payload(4096);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  struct Case {
    size_t length, mtu, packets;
  } cases[] = {{0, 1500, 1}, {20, 1500, 1}, {1472, 1500, 1}, {1473, 1500, 2},
               {4096, 1500, 3}, {4096, 9000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes, mtu " + std::to_string(c.mtu));
    auto packets = ipv4Packets(payload.data(), c.length, 0x0a000001, 77, c.mtu);
    ASSERT_EQ(packets.size(), c.packets);
    // The unfragmented packet in a fixed buffer is the one packet, byte for
    // byte, or nothing when it does not fit.
    uint8_t fixed[9000];
    size_t room = c.packets == 1 ? packets[0].size() : c.mtu;
    size_t made = ipv4Packet(payload.data(), c.length, 0x0a000001, 77, fixed, room);
    if (c.packets == 1) {
      EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + made), packets[0]);
      EXPECT_EQ(0u, ipv4Packet(payload.data(), c.length, 0x0a000001, 77, fixed, room - 1));
    } else {
      EXPECT_EQ(0u, made);
    }
    std::vector<uint8_t> udp;
    for (size_t n = 0; n < packets.size(); ++n) {
      const std::vector<uint8_t>& p = packets[n];
      EXPECT_LE(p.size(), c.mtu);
      EXPECT_EQ(p[0], 0x45);
      EXPECT_EQ(get16(p, 2), p.size());
      EXPECT_EQ(get16(p, 4), 77);
      EXPECT_EQ(p[9], 17);
      EXPECT_EQ(internetChecksum(p.data(), 20), 0) << "header checksum";
      EXPECT_EQ(get16(p, 12), 0x0a00);
      EXPECT_EQ(get16(p, 16), 0xffff);
      uint16_t fragment = get16(p, 6);
      EXPECT_EQ((fragment & 0x1fff) * 8u, udp.size());
      EXPECT_EQ((fragment & 0x2000) != 0, n + 1 < packets.size()) << "more fragments";
      udp.insert(udp.end(), p.begin() + 20, p.end());
    }
    ASSERT_EQ(udp.size(), 8 + c.length);
    // The UDP checksum over the pseudo-header and the datagram comes out 0.
    std::vector<uint8_t> summed = {0x0a, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0, 17,
                                   static_cast<uint8_t>(udp.size() >> 8),
                                   static_cast<uint8_t>(udp.size() & 0xff)};
    summed.insert(summed.end(), udp.begin(), udp.end());
    EXPECT_NE(get16(udp, 6), 0) << "a checksum is sent";
    EXPECT_EQ(internetChecksum(summed.data(), summed.size()), 0) << "UDP checksum";
    EXPECT_EQ(get16(udp, 0), 5000);
    EXPECT_EQ(get16(udp, 2), 5000);
    EXPECT_EQ(get16(udp, 4), udp.size());
    EXPECT_EQ(std::vector<uint8_t>(udp.begin() + 8, udp.end()),
              std::vector<uint8_t>(payload.begin(), payload.begin() + c.length));
  }
}

// The checksum word by word, as RFC 1071 writes it.
uint16_t plainChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

TEST(FramesTest, ChecksumEightBytesAtATimeIsTheWordByWordOne) {
  std::vector<uint8_t> bytes(4200);
  uint32_t state = 12345;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 16);
  // Every length up to a few words past the eight-byte steps, at every
  // alignment; all 0xff bytes (where carries pile up) and all zero.
  for (size_t start = 0; start < 8; ++start)
    for (size_t length = 0; length < 40; ++length)
      ASSERT_EQ(plainChecksum(&bytes[start], length), internetChecksum(&bytes[start], length))
          << start << " " << length;
  for (size_t length : {1471, 1472, 4084, 4104}) {
    EXPECT_EQ(plainChecksum(bytes.data(), length), internetChecksum(bytes.data(), length));
    std::vector<uint8_t> ones(length, 0xff), zeros(length, 0);
    EXPECT_EQ(plainChecksum(ones.data(), length), internetChecksum(ones.data(), length));
    EXPECT_EQ(plainChecksum(zeros.data(), length), internetChecksum(zeros.data(), length));
  }
}

TEST(FramesTest, ChecksumOfAKnownHeader) {
  // A header from RFC 1071's usual worked example.
  std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(internetChecksum(header.data(), header.size()), 0xb861);
}

}  // namespace
