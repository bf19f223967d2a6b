// IPv4 packets (and fragments) of one UDP broadcast datagram.
#include "installserver/frames.h"

#include <cstring>

#include "netwire/message.h"

namespace installserver {

namespace {

constexpr size_t ipHeaderBytes = 20;
constexpr size_t udpHeaderBytes = 8;

void put16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value & 0xff);
}

void put32(uint8_t* p, uint32_t value) {
  put16(p, static_cast<uint16_t>(value >> 16));
  put16(p + 2, static_cast<uint16_t>(value & 0xffff));
}

}  // namespace

uint16_t internetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

std::vector<std::vector<uint8_t>> ipv4Packets(const uint8_t* payload, size_t length,
                                              uint32_t source, uint16_t id, size_t mtu) {
  // The UDP datagram: header, then the payload.
  std::vector<uint8_t> udp(udpHeaderBytes + length);
  put16(&udp[0], installPort);
  put16(&udp[2], installPort);
  put16(&udp[4], static_cast<uint16_t>(udp.size()));
  if (length > 0) std::memcpy(&udp[udpHeaderBytes], payload, length);
  // The checksum covers a pseudo-header of the addresses, the protocol and
  // the length, then the datagram; 0 would mean none, so it is sent as
  // 0xffff.
  std::vector<uint8_t> summed(12 + udp.size());
  put32(&summed[0], source);
  put32(&summed[4], 0xffffffff);
  summed[9] = 17;
  put16(&summed[10], static_cast<uint16_t>(udp.size()));
  std::memcpy(&summed[12], udp.data(), udp.size());
  uint16_t checksum = internetChecksum(summed.data(), summed.size());
  put16(&udp[6], checksum == 0 ? 0xffff : checksum);
  // Fragments carry multiples of 8 bytes, but for the last.
  size_t room = (mtu - ipHeaderBytes) / 8 * 8;
  std::vector<std::vector<uint8_t>> packets;
  for (size_t offset = 0; offset < udp.size(); offset += room) {
    size_t part = udp.size() - offset < room ? udp.size() - offset : room;
    bool more = offset + part < udp.size();
    std::vector<uint8_t> packet(ipHeaderBytes + part, 0);
    packet[0] = 0x45;  // version 4, 5 words of header
    put16(&packet[2], static_cast<uint16_t>(packet.size()));
    put16(&packet[4], id);
    put16(&packet[6], static_cast<uint16_t>((more ? 0x2000 : 0) | offset / 8));
    packet[8] = 64;  // time to live
    packet[9] = 17;  // UDP
    put32(&packet[12], source);
    put32(&packet[16], 0xffffffff);
    put16(&packet[10], internetChecksum(packet.data(), ipHeaderBytes));
    std::memcpy(&packet[ipHeaderBytes], &udp[offset], part);
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace installserver
