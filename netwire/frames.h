// Datagrams of the protocol in frames addressed to one card: the same UDP
// datagram to 255.255.255.255 port 5000 from port 5000 that the kernel
// sends as a broadcast, with the IPv4 and UDP headers made here, so that it
// can go out on a packet socket to one hardware address. Machines other
// than the addressee then never receive it; the addressee's kernel
// delivers it to its port 5000 sockets as it does a broadcast. The server
// answers in such frames, and the installer sends its requests to a server
// it has found in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The IPv4 header and the UDP header in front of the datagram.
constexpr size_t ipv4HeaderBytes = 20;
constexpr size_t udpHeaderBytes = 8;

// The IPv4 packets that carry `payload` as one UDP datagram from
// `source` (host order; 0 for an interface without an address), port
// 5000, to 255.255.255.255 port 5000: one packet, or fragments of at most
// `mtu` bytes when it does not fit. The UDP checksum is filled in: the
// chunks are taken as file content without a test of their own, so a
// datagram reassembled from fragments of two (the same `id` coming round
// again while a lost datagram's fragments still wait at the client) must
// be dropped by the client's kernel, not delivered.
std::vector<std::vector<uint8_t>> ipv4Packets(const uint8_t* payload, size_t length,
                                              uint32_t source, uint16_t id, size_t mtu);

// The packets of the same datagram described without copying its payload:
// the UDP header (into `udp`), and for each packet its IPv4 header and the
// part of the UDP datagram (header, then payload) that it carries. The
// number of packets, at most `room` of them written; 0 when there would be
// more.
struct Ipv4Fragment {
  uint8_t header[ipv4HeaderBytes];
  size_t offset;  // into the UDP datagram: the header's 8 bytes, then the payload
  size_t length;
};
size_t ipv4Fragments(const uint8_t* payload, size_t length, uint32_t source, uint16_t id,
                     size_t mtu, uint8_t (&udp)[udpHeaderBytes], Ipv4Fragment* fragments,
                     size_t room);

// The same as one packet, unfragmented, written into `packet` (no
// allocation, for the installer): its length, or 0 when it would be longer
// than `capacity`.
size_t ipv4Packet(const uint8_t* payload, size_t length, uint32_t source, uint16_t id,
                  uint8_t* packet, size_t capacity);

// The Internet checksum of `length` bytes.
uint16_t internetChecksum(const uint8_t* data, size_t length);
