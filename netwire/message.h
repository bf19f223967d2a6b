// The datagram of the network installation protocol, as both of its ends
// write and read it: the installer's client (netinstall/) and the
// installation server (installserver/). Every datagram goes to
// 255.255.255.255:5000 and is a 20-byte header before the payload:
//
//   bytes  0-5   sender's hardware address
//   bytes  6-11  target's hardware address (zero: addressed to any server)
//   bytes 12-13  reserved, zero when written
//   bytes 14-15  dataLength, the payload's byte count (little-endian)
//   bytes 16-17  seq (little-endian)
//   bytes 18-19  ack (little-endian)
//
// The texts of the payloads are in netwire/payload.h. What each end accepts
// (the client's sequencing, the server's sessions) stays with that end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The protocol's UDP port: the port every socket binds and sends to.
constexpr uint16_t installPort = 5000;
constexpr size_t maxMessageBytes = 4096;
constexpr size_t headerBytes = 20;
constexpr size_t maxDataBytes = maxMessageBytes - headerBytes;  // 4076

// A hardware address in wire order; six zero bytes mean no address.
using MacAddress = std::array<uint8_t, 6>;

bool isZero(const MacAddress& mac);
// "0A:1B:2C:3D:4E:5F": upper-case hexadecimal.
std::string macText(const MacAddress& mac);
// Reads the text form (either case); false when it is not six pairs of
// hexadecimal digits separated by colons.
bool parseMac(const std::string& text, MacAddress* mac);

// The header's fields.
struct MessageHeader {
  MacAddress senderMac{};
  MacAddress targetMac{};
  uint16_t dataLength = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
};

// Reads the fields from the first headerBytes bytes of `data`; nothing is
// checked.
MessageHeader readHeader(const uint8_t* data);
// Writes the fields into the first headerBytes bytes of `data`; the reserved
// bytes 12 and 13 are left as they are.
void writeHeader(uint8_t* data, const MessageHeader& header);
// Reads the header of a received datagram of `length` bytes. False when the
// datagram is shorter than the header or its length is not exactly the
// header plus dataLength: such a datagram is no message.
bool parseHeader(const uint8_t* data, size_t length, MessageHeader* header);

// One datagram in a fixed buffer, zeroed before a message is composed in it
// (the installer's form: no allocation per message).
struct NetMessage {
  uint8_t bytes[maxMessageBytes];

  void clear();
  uint8_t* payload() { return bytes + headerBytes; }
  const uint8_t* payload() const { return bytes + headerBytes; }
};

MessageHeader readHeader(const NetMessage& message);
void writeHeader(NetMessage& message, const MessageHeader& header);

// One whole datagram (the server's form): the header with dataLength set
// from the payload and zero reserved bytes, then the payload (at most
// maxDataBytes; the caller keeps to that).
std::vector<uint8_t> composeMessage(const MessageHeader& header, const uint8_t* payload,
                                    size_t payloadLength);
std::vector<uint8_t> composeMessage(const MessageHeader& header, const std::string& text);
