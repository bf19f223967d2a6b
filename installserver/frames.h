// Replies in frames addressed to the client's card: the same UDP datagram
// to 255.255.255.255 port 5000 from port 5000 that the kernel would send
// as a broadcast, with the IPv4 and UDP headers made here, so that it can
// go out on a packet socket to one hardware address. Machines other than
// the addressee then never receive it; the addressee's kernel delivers it
// to its port 5000 sockets as it does a broadcast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace installserver {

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

// The Internet checksum of `length` bytes.
uint16_t internetChecksum(const uint8_t* data, size_t length);

}  // namespace installserver
