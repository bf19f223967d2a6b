// IPv4 packets (and fragments) of one UDP broadcast datagram.
#include "netwire/frames.h"

#include <cstring>

#include "netwire/message.h"

namespace {

void put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value & 0xff);
}

void put32(uint8_t* p, uint32_t value) {
  put16(p, static_cast<uint16_t>(value >> 16));
  put16(p + 2, static_cast<uint16_t>(value & 0xffff));
}

// The one's-complement sum of `length` bytes (big-endian 16-bit words, an
// odd length padded with a zero byte) added to `sum`, folded to 32 bits.
// Eight bytes at a time: a sum of 32-bit halves carries into the high bits
// like one of 16-bit words, and folds to the same value (the sum is the
// same in either byte order, so the words are read in the machine's order
// and swapped once at the end when it is little-endian). Every reply's
// checksum is taken over its whole chunk.
uint32_t addWords(uint32_t sum, const uint8_t* data, size_t length) {
  uint64_t wide = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    wide += (word & 0xffffffff) + (word >> 32);
  }
  while (wide >> 32) wide = (wide & 0xffffffff) + (wide >> 32);
  while (wide >> 16) wide = (wide & 0xffff) + (wide >> 16);
  uint16_t machine = static_cast<uint16_t>(wide);
  const uint16_t probe = 1;
  bool little = *reinterpret_cast<const uint8_t*>(&probe) == 1;
  uint32_t total = sum + (little ? static_cast<uint16_t>(machine << 8 | machine >> 8) : machine);
  for (; i + 1 < length; i += 2) total += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < length) total += static_cast<uint32_t>(data[i] << 8);
  while (total >> 16) total = (total & 0xffff) + (total >> 16);
  return total;
}

uint16_t folded(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

// The UDP header of the datagram carrying `length` payload bytes, with its
// checksum over the pseudo-header of the addresses, the protocol and the
// length, the header and the payload; 0 would mean none, so it is sent as
// 0xffff.
void writeUdpHeader(uint8_t* udp, const uint8_t* payload, size_t length, uint32_t source) {
  uint16_t udpLength = static_cast<uint16_t>(udpHeaderBytes + length);
  put16(&udp[0], installPort);
  put16(&udp[2], installPort);
  put16(&udp[4], udpLength);
  put16(&udp[6], 0);
  uint8_t pseudo[12] = {};
  put32(&pseudo[0], source);
  put32(&pseudo[4], 0xffffffff);
  pseudo[9] = 17;
  put16(&pseudo[10], udpLength);
  uint32_t sum = addWords(addWords(0, pseudo, sizeof pseudo), udp, udpHeaderBytes);
  uint16_t checksum = folded(addWords(sum, payload, length));
  put16(&udp[6], checksum == 0 ? 0xffff : checksum);
}

// The IPv4 header of a packet of `total` bytes: fragment `offset` (in
// bytes of the UDP datagram), more to come or not.
void writeIpv4Header(uint8_t* packet, size_t total, uint32_t source, uint16_t id, size_t offset,
                     bool more) {
  std::memset(packet, 0, ipv4HeaderBytes);
  packet[0] = 0x45;  // version 4, 5 words of header
  put16(&packet[2], static_cast<uint16_t>(total));
  put16(&packet[4], id);
  put16(&packet[6], static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
  packet[8] = 64;  // time to live
  packet[9] = 17;  // UDP
  put32(&packet[12], source);
  put32(&packet[16], 0xffffffff);
  put16(&packet[10], internetChecksum(packet, ipv4HeaderBytes));
}

}  // namespace

uint16_t internetChecksum(const uint8_t* data, size_t length) {
  return folded(addWords(0, data, length));
}

size_t ipv4Fragments(const uint8_t* payload, size_t length, uint32_t source, uint16_t id,
                     size_t mtu, uint8_t (&udp)[udpHeaderBytes], Ipv4Fragment* fragments,
                     size_t room) {
  writeUdpHeader(udp, payload, length, source);
  size_t total = udpHeaderBytes + length;
  // Fragments carry multiples of 8 bytes, but for the last.
  size_t share = mtu > ipv4HeaderBytes ? (mtu - ipv4HeaderBytes) / 8 * 8 : 0;
  if (share == 0) return 0;
  size_t count = 0;
  for (size_t offset = 0; offset < total; offset += share, ++count) {
    if (count == room) return 0;
    size_t part = total - offset < share ? total - offset : share;
    Ipv4Fragment& fragment = fragments[count];
    writeIpv4Header(fragment.header, ipv4HeaderBytes + part, source, id, offset,
                    offset + part < total);
    fragment.offset = offset;
    fragment.length = part;
  }
  return count;
}

std::vector<std::vector<uint8_t>> ipv4Packets(const uint8_t* payload, size_t length,
                                              uint32_t source, uint16_t id, size_t mtu) {
  uint8_t udp[udpHeaderBytes];
  std::vector<Ipv4Fragment> fragments((udpHeaderBytes + length) / 8 + 1);
  fragments.resize(
      ipv4Fragments(payload, length, source, id, mtu, udp, fragments.data(), fragments.size()));
  std::vector<std::vector<uint8_t>> packets;
  for (const Ipv4Fragment& fragment : fragments) {
    std::vector<uint8_t> packet(fragment.header, fragment.header + ipv4HeaderBytes);
    // The fragment's part of the UDP header, then of the payload.
    for (size_t at = fragment.offset; at < fragment.offset + fragment.length; ++at)
      packet.push_back(at < udpHeaderBytes ? udp[at] : payload[at - udpHeaderBytes]);
    packets.push_back(std::move(packet));
  }
  return packets;
}

size_t ipv4Packet(const uint8_t* payload, size_t length, uint32_t source, uint16_t id,
                  uint8_t* packet, size_t capacity) {
  size_t total = ipv4HeaderBytes + udpHeaderBytes + length;
  if (total > capacity || total > 0xffff) return 0;
  writeIpv4Header(packet, total, source, id, 0, false);
  writeUdpHeader(packet + ipv4HeaderBytes, payload, length, source);
  if (length > 0) std::memcpy(packet + ipv4HeaderBytes + udpHeaderBytes, payload, length);
  return total;
}
