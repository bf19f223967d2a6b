// The datagrams of the network installation as the server sees them: the
// 20-byte header (little-endian numbers), hardware addresses and their text
// form. Plain functions over plain buffers, shared by the server's request
// handling and its socket loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace installserver {

constexpr int installPort = 5000;
constexpr size_t headerBytes = 20;
constexpr size_t maxMessageBytes = 4096;
constexpr size_t maxDataBytes = maxMessageBytes - headerBytes;  // 4076

using MacAddress = std::array<uint8_t, 6>;

bool isZero(const MacAddress& mac);
// "0A:1B:2C:3D:4E:5F": upper-case hexadecimal, as the installer prints it.
std::string macText(const MacAddress& mac);
// Reads the text form (either case); false when it is not six pairs of
// hexadecimal digits separated by colons.
bool parseMac(const std::string& text, MacAddress* mac);

struct Header {
  MacAddress senderMac{};
  MacAddress targetMac{};
  uint16_t dataLength = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
};

// Reads the header of a received datagram of `length` bytes. False when the
// datagram is shorter than the header or its length is not exactly the
// header plus `dataLength`: such a datagram is dropped.
bool parseHeader(const uint8_t* data, size_t length, Header* header);

// One whole datagram: the header with `dataLength` set from the payload,
// then the payload (at most maxDataBytes; the caller keeps to that).
std::vector<uint8_t> composeMessage(const Header& header, const uint8_t* payload,
                                    size_t payloadLength);
std::vector<uint8_t> composeMessage(const Header& header, const std::string& text);

// True when the payload has at least four bytes and they are `tag`.
bool hasTag(const uint8_t* payload, size_t length, const char* tag);

// The payload as text: up to its first NUL byte, within its length.
std::string payloadText(const uint8_t* payload, size_t length);

// Text from outside fit for a log line: printable ASCII stays, everything
// else (line ends included) becomes \xNN; cut to `limit` characters.
std::string printable(const std::string& text, size_t limit = 80);

}  // namespace installserver
